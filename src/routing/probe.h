// routing: the types of route probing — the injected probe function, its results and progress.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/context.h"

namespace lodestel::routing {

// Measures one route; must honour `ctx` (deadline and cancellation) and be safe to call from
// several threads at once. Returns the round-trip time in milliseconds.
using ProbeFunc = std::function<Result<int>(const net::ContextPtr& ctx, const std::string& tag)>;

// Called on the thread that runs ProbeAllParallel, once per result as it arrives.
using ProbeProgressFunc = std::function<void(int done, int total, const std::string& tag,
                                             std::chrono::steady_clock::duration elapsed)>;

struct ProbeResult {
  std::string Tag;
  int RTTMs = 0;
  bool OK = false;           // no error and a time above 0
  std::optional<Error> Err;  // the probe's error, none on success
};

// The winner of HappyEyeballsRace.
struct RaceWinner {
  std::string Tag;
  int RTTMs = 0;
};

inline constexpr int kDefaultProbeWorkers = 12;
inline constexpr std::chrono::milliseconds kMaxProbeTimeout{1500};
inline constexpr std::chrono::milliseconds kDefaultRaceStagger{150};

}  // namespace lodestel::routing
