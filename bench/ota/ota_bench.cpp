// Download-and-apply throughput from a loopback mirror, against a plain `curl -o` of the same file
// from the same mirror in the same run.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>

#include "crypto/crypto.h"
#include "ota/ota_manager.h"
#include "testmirror/test_mirror.h"

// environ is handed to posix_spawnp below, so curl runs with this process's environment.
extern char** environ;

namespace lodestel::ota {
namespace {

namespace fs = std::filesystem;

// One published build: the URL the mirror serves it at, the SHA-256 hex of its body (passed to
// DownloadAndApply as the expected hash), and its byte count, used for the throughput figure.
struct Published {
  std::string url;
  std::string sha;
  std::size_t size = 0;
};

// One mirror for the whole run; each size is published once.
class Fixture {
 public:
  // A function-local static, built on the first call and destroyed at exit, so both benchmarks
  // share one mirror and the temp directory is removed once at the end.
  static Fixture& Get() {
    static Fixture f;
    return f;
  }

  // Memoised per size: the first call for a size generates and publishes the body, and later calls
  // return the stored record. The generator is seeded with the size, so a given size always yields
  // the same bytes and hash. For example, 32 gives 33554432 bytes, filled as 4194304 64-bit words.
  Published Build(std::size_t mib) {
    auto it = builds_.find(mib);
    if (it != builds_.end()) return it->second;
    std::string body(mib * 1024 * 1024, '\0');
    std::mt19937_64 gen(mib);
    // The size is always a multiple of 8 (a whole number of MiB), so this loop fills every byte.
    for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
      std::uint64_t v = gen();
      std::memcpy(body.data() + i, &v, 8);
    }
    const std::string path = "/releases/build-" + std::to_string(mib);
    Published p{mirror_.BaseUrl() + path, crypto::Sha256Hex(body), body.size()};
    testmirror::Reply r;
    r.body = std::move(body);
    r.content_type = "application/octet-stream";
    r.signature = testmirror::SignatureMode::kMissing;
    mirror_.Set(path, std::move(r));
    return builds_[mib] = p;
  }

  fs::path Dir() const { return dir_; }

  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

 private:
  // The process id in the directory name keeps concurrent runs apart.
  Fixture() {
    dir_ = fs::temp_directory_path() / ("ota-bench-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  testmirror::TestMirror mirror_;
  std::map<std::size_t, Published> builds_;
  fs::path dir_;
};

void BM_DownloadAndApply(benchmark::State& state) {
  const Published p = Fixture::Get().Build(static_cast<std::size_t>(state.range(0)));
  // The path the apply writes to, inside the fixture's directory.
  const fs::path exe = Fixture::Get().Dir() / "app" / "lodestel";
  OTAManagerOptions o;
  OTAManager m(std::move(o));
  for (auto _ : state) {
    Status st = m.DownloadAndApply(net::Context::Background(), p.url, p.sha, exe.string(), {});
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  // Each iteration counts the whole body; with Arg(32) that is 32 MiB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size));
}

void BM_CurlDownload(benchmark::State& state) {
  const Published p = Fixture::Get().Build(static_cast<std::size_t>(state.range(0)));
  const std::string out = (Fixture::Get().Dir() / "curl-out").string();
  for (auto _ : state) {
    // -f makes curl exit non-zero on an HTTP error status, which the status check below catches.
    // -s silences its progress output.
    const char* argv[] = {"curl", "-s", "-f", "-o", out.c_str(), p.url.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("cannot start curl");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A failed start, an abnormal exit or a non-zero status stops the loop.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.size));
}

// Same mirror, same file, same process: the two differ only in the client side.
BENCHMARK(BM_CurlDownload)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);
// The same 32 MiB argument as the curl run, so the two figures compare directly.
BENCHMARK(BM_DownloadAndApply)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace
}  // namespace lodestel::ota

BENCHMARK_MAIN();
