// Per-call cost of the state snapshot with its JSON encoding, and of a settings save.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "backend/backend.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;

// Makes a fresh directory under the system temp dir; mkdtemp fills in the XXXXXX inside the
// string's own buffer, and any failure aborts the whole run.
fs::path MakeTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "lodestel-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

void BM_SnapshotStateJSON(benchmark::State& state) {
  fs::path dir = MakeTempDir();
  lodestel::backend::BackendOptions opts;
  // A fixed Ethernet answer replaces the network detector for the snapshots.
  opts.network_detector = [] { return std::pair<std::string, std::string>{"ethernet", "Ethernet"}; };
  auto b = lodestel::backend::Backend::NewBackend(dir.string(), true, opts);
  // Each iteration both snapshots and encodes, so the timing covers the two steps together.
  for (auto _ : state) {
    std::string text = lodestel::backend::EncodeAppState(b->snapshotState());
    benchmark::DoNotOptimize(text);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SnapshotStateJSON);

void BM_SaveSettingsAtomic(benchmark::State& state) {
  fs::path dir = MakeTempDir();
  lodestel::settings::Settings s;
  s.split_processes = {"telegram.exe", "chrome.exe", "steam.exe"};
  for (auto _ : state) {
    // Every iteration saves the same settings into the same directory; a failed save stops the
    // benchmark with its message.
    auto st = lodestel::settings::SaveSettingsAtomic(dir.string(), s);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_SaveSettingsAtomic)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
