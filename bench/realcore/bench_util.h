// What the real-core benchmarks share: durations, medians and the wait for the dial's outcome.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "../../tests/backend/engine_test_util.h"

namespace lodestel::realcore {

using BenchClock = std::chrono::steady_clock;

inline double Ms(BenchClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "connected" after `start`, in milliseconds; -1 (the reason on standard error) when "error" or
// nothing came within a minute.
inline double UntilConnected(backend::EventWatcher& w, BenchClock::time_point start) {
  auto e = w.WaitFor(
      backend::kEventState,
      [](const ordered_json& d) {
        return d.value("status", "") == "connected" || d.value("status", "") == "error";
      },
      std::chrono::seconds(60));
  if (!e || e->data["status"] != "connected") {
    std::fprintf(stderr, "not connected: %s\n",
                 e ? e->data.value("selectionReason", "").c_str() : "no state");
    return -1;
  }
  return Ms(BenchClock::now() - start);
}

}  // namespace lodestel::realcore
