// Routing hot paths: candidate selection, a score update that prunes a full map, and the
// scheduling overhead of a parallel probe run with instant probes.
#include <benchmark/benchmark.h>

#include "routing/smart_router.h"

namespace lodestel::routing {
namespace {

const WallTime kT0 = WallTime(std::chrono::seconds(1'700'000'000));

void BM_EligibleCandidates(benchmark::State& state) {
  SmartRouter r("", kT0);
  r.ApplyAutoSwitch("exit-hy2", "", kT0);
  r.UndoLastAutoSwitch(kT0);  // one route in cooldown
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.EligibleCandidates(" auto", "yc-xhttp-max", kT0));
  }
}
BENCHMARK(BM_EligibleCandidates);

void BM_RecordEWMA_FullMapPrune(benchmark::State& state) {
  SmartRouter r("", kT0);
  for (int i = 0; i < 256; ++i) {
    r.RecordEWMA("wifi", "as1", "route-" + std::to_string(i), 40, true, kT0);
  }
  // Every iteration adds a new key one second later, so each update prunes the oldest entry.
  std::int64_t n = 0;
  for (auto _ : state) {
    ++n;
    r.RecordEWMA("wifi", "as1", "new-" + std::to_string(n), 40, true,
                 kT0 + std::chrono::seconds(n));
  }
  if (r.EWMAScores().size() != kEWMAMaxEntries) state.SkipWithError("map not bounded");
}
BENCHMARK(BM_RecordEWMA_FullMapPrune);

void BM_ProbeAllParallel_SevenInstantProbes(benchmark::State& state) {
  SmartRouter r("", kT0);
  const ProbeFunc probe = [](const net::ContextPtr&, const std::string&) -> Result<int> {
    return 25;
  };
  const auto ctx = net::Context::Background();
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.ProbeAllParallel(ctx, 12, std::chrono::milliseconds(1500), probe));
  }
}
BENCHMARK(BM_ProbeAllParallel_SevenInstantProbes)->UseRealTime();

}  // namespace
}  // namespace lodestel::routing

BENCHMARK_MAIN();
