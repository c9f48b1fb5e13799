// A whole diagnostics run against loopback targets versus its slowest check run alone: the seven
// checks overlap, so the run should cost little more than that one check (plus the
// captive-portal probe that follows). Two scenarios: every target instant, and the web check's
// server answering after 100 ms. The ratios of the medians are printed at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>

#include "diag/diag.h"
#include "loopback_targets.h"

namespace lodestel::diag {
namespace {

using namespace std::chrono_literals;

constexpr int kSlowWebMs = 100;

const Options& TargetsFor(int web_delay_ms) {
  static auto* fast = new testing::LoopbackTargets();
  static auto* slow = [] {
    auto* t = new testing::LoopbackTargets();
    t->http.Set("/web", testing::Delayed(204, std::chrono::milliseconds(kSlowWebMs)));
    return t;
  }();
  static const Options fast_opts = fast->Opts();
  static const Options slow_opts = slow->Opts();
  return web_delay_ms > 0 ? slow_opts : fast_opts;
}

void BM_WholeRun(benchmark::State& state) {
  const Options& o = TargetsFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Report r = RunDiagnostics(net::Context::Background(), nullptr, o);
    if (!r.OK) state.SkipWithError("a loopback check failed");
    benchmark::DoNotOptimize(r);
  }
}

void BM_CheckAlone(benchmark::State& state) {
  const Options& o = TargetsFor(static_cast<int>(state.range(0)));
  const int index = static_cast<int>(state.range(1));
  for (auto _ : state) {
    StepResult s = RunCheck(net::Context::Background(), index, o);
    if (s.Status != "ok") state.SkipWithError("a loopback check failed");
    benchmark::DoNotOptimize(s);
  }
}

void Configure(benchmark::internal::Benchmark* b) {
  b->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)
      ->ReportAggregatesOnly(true);
}

BENCHMARK(BM_WholeRun)->ArgName("webDelayMs")->Arg(0)->Arg(kSlowWebMs)->Apply(Configure);
BENCHMARK(BM_CheckAlone)
    ->ArgNames({"webDelayMs", "check"})
    ->ArgsProduct({{0, kSlowWebMs}, {0, 1, 2, 3, 4, 5, 6}})
    ->Apply(Configure);

// Keeps the median of each benchmark and prints run / slowest-check ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.aggregate_name == "median") medians_[r.run_name.str()] = r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (int delay : {0, kSlowWebMs}) {
      const std::string d = std::to_string(delay);
      double slowest = 0;
      for (int i = 0; i < kStepCount; ++i) {
        auto it = medians_.find("BM_CheckAlone/webDelayMs:" + d + "/check:" + std::to_string(i) +
                                "/iterations:20/repeats:5/real_time");
        if (it != medians_.end()) slowest = std::max(slowest, it->second);
      }
      auto run = medians_.find("BM_WholeRun/webDelayMs:" + d + "/iterations:20/repeats:5/real_time");
      if (run == medians_.end() || slowest <= 0) continue;
      std::printf("webDelayMs=%d: whole run %.3f ms, slowest check alone %.3f ms, ratio %.3f\n",
                  delay, run->second, slowest, run->second / slowest);
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace lodestel::diag

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  lodestel::diag::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
