// backend: the arithmetic of the live traffic readings — rates from the core's byte totals, the
// simulated wave, and the "zelq:traffic" event data.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/json_util.h"

namespace lodestel::backend {

inline constexpr std::chrono::seconds kTrafficTick{1};
inline constexpr std::chrono::milliseconds kTrafficReadDeadline{800};
inline constexpr int kTrafficMinPingMs = 15;
inline constexpr double kBytesPerMbit = 125000;

struct TrafficRates {
  double rx_mbps = 0;
  double tx_mbps = 0;
};

// Half away from zero, to 2 decimals.
double RoundRate(double mbps);

// Turns successive byte totals into rates. The first reading of a run gives 0/0. Normally the
// increase since the previous reading is one tick's traffic; when ticks were skipped (hidden
// window) or readings failed in between, the increase is averaged over the real time since the
// previous successful reading, so one reading never reports a whole gap as a single second.
class TrafficMeter {
 public:
  // `seconds_since_previous`: 1 when the previous tick's reading succeeded, else the real time
  // since the previous successful reading (values below 1 count as 1).
  TrafficRates Observe(std::int64_t download_total, std::int64_t upload_total,
                       double seconds_since_previous);
  bool HasPrevious() const { return has_prev_; }

 private:
  bool has_prev_ = false;
  std::int64_t prev_down_ = 0;
  std::int64_t prev_up_ = 0;
};

// The simulated figures: a wave around a base rate that drops in low-data mode.
class SimulatedTraffic {
 public:
  TrafficRates Next(bool low_data);

 private:
  double phase_ = 0;
};

// {"rxMbps","txMbps","pingMs","rxBytesPerSec","txBytesPerSec","ts"}; pingMs is floored at 15.
ordered_json TrafficEventJson(const TrafficRates& r, int ping_ms, std::int64_t ts_unix_ms);

}  // namespace lodestel::backend
