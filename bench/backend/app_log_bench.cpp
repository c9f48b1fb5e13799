// The application log's cost per line: what the caller pays in the hot path (Write: a copy into
// the bounded queue), and the whole cost with the writer thread's masking and file write.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "backend/app_log.h"
#include "backend/log_masking.h"
#include "test_support.h"

namespace lodestel::backend {
namespace {

// A typical engine line, and the secrets a connect adds to the masking.
constexpr const char* kLine =
    "+812 ms route prg-reality selected in the core; switch taken after 14 ms (auto, ping 38)";

void AddTypicalSecrets(AppLog& log) {
  log.AddSecrets({"3f1c2a7e-9b4d-4c11-8e2f-0a1b2c3d4e5f", "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ",
                  "hy2-Passw0rd-Long", "clashSecret0123456789abcdef", "0123abcd",
                  "22222222-2222-4222-8222-222222222222"});
}

// The caller's side: one Write. Every 1,000 lines the queue is drained outside the timing, so
// the measure is of accepted lines, never of dropped ones.
void BM_LogWriteHotPath(benchmark::State& state) {
  lodestel::testing::TempDir dir;
  AppLog log(dir.path());
  AddTypicalSecrets(log);
  int n = 0;
  for (auto _ : state) {
    log.Write("connect", kLine);
    if (++n % 1000 == 0) {
      state.PauseTiming();
      log.Flush();
      state.ResumeTiming();
    }
  }
  log.Flush();
  state.counters["dropped"] = static_cast<double>(log.Dropped());
}
BENCHMARK(BM_LogWriteHotPath)->Repetitions(5)->ReportAggregatesOnly(true);

// Everything a line costs: the Write, the writer's masking, formatting and file write, the
// per-batch flush to the system. Batches of 100 lines, timed to the end of their Flush; the CPU
// column counts the whole process, the writer thread included.
void BM_LogLineWritten(benchmark::State& state) {
  lodestel::testing::TempDir dir;
  AppLog log(dir.path());
  AddTypicalSecrets(log);
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) log.Write("connect", kLine);
    log.Flush();
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["dropped"] = static_cast<double>(log.Dropped());
}
BENCHMARK(BM_LogLineWritten)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The writer's masking of one line alone, for the split of the cost above.
void BM_MaskLine(benchmark::State& state) {
  const std::vector<std::string> secrets = {
      "3f1c2a7e-9b4d-4c11-8e2f-0a1b2c3d4e5f", "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ",
      "hy2-Passw0rd-Long", "clashSecret0123456789abcdef", "0123abcd",
      "22222222-2222-4222-8222-222222222222"};
  for (auto _ : state) benchmark::DoNotOptimize(MaskSecrets(kLine, secrets));
}
BENCHMARK(BM_MaskLine)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace lodestel::backend

BENCHMARK_MAIN();
