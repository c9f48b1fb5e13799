// Core provisioning costs: a 30 MiB core archive downloaded over loopback, hashed, checked and
// unpacked (throughput, and peak RSS against the archive's size: nothing may be held whole), and
// the start-time integrity check of a 30 MiB binary against the system's sha256sum.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/file_util.h"
#include "crypto/crypto.h"
#include "proxycore/integrity.h"
#include "proxycore/provisioning.h"

extern char** environ;

namespace {

using namespace lodestel;
namespace fs = std::filesystem;

constexpr size_t kPayload = 30u << 20;

// VmRSS / VmHWM of this process in KiB.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  }
  return -1;
}

// Resets VmHWM to the current RSS, so the next reading is the peak of what follows.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Incompressible bytes (a real core binary packs to about half; random data is the worst case
// for the archive size the client has to stream).
void WriteRandomFile(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  std::string block(1 << 16, '\0');
  for (size_t done = 0; done < size; done += block.size()) {
    for (size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - done)));
  }
}

struct Fixture {
  fs::path dir;
  fs::path payload;   // the 30 MiB "binary"
  fs::path manifest;  // its hash manifest
  fs::path archive;   // bin/sing-box + bin/xray (1 MiB) in a ZIP
  std::string archive_sha;
  std::uint64_t archive_size = 0;

  Fixture() {
    char tmpl[] = "/tmp/lodestel-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    payload = dir / "sing-box";
    WriteRandomFile(payload, kPayload);
    WriteRandomFile(dir / "xray", 1u << 20);
    manifest = dir / "bin_hashes.json";
    std::ofstream(manifest) << "{\"sing-box\": \"" << *proxycore::FileSHA256Hex(payload) << "\"}";

    archive = dir / "core.zip";
    int err = 0;
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_file_add(za, "bin/sing-box", zip_source_file(za, payload.c_str(), 0, -1), 0);
    zip_file_add(za, "bin/xray", zip_source_file(za, (dir / "xray").c_str(), 0, -1), 0);
    zip_close(za);
    archive_sha = *proxycore::FileSHA256Hex(archive);
    archive_size = fs::file_size(archive);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// The archive served from disk in 64 KiB reads, so the server holds no copy of it.
class ArchiveServer {
 public:
  explicit ArchiveServer(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    const std::uint64_t size = fs::file_size(file);
    server_.Get("/core.zip", [this, size](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          size, "application/zip", [this](size_t offset, size_t length, httplib::DataSink& sink) {
            char buf[65536];
            ssize_t n = ::pread(fd_, buf, std::min(length, sizeof buf), static_cast<off_t>(offset));
            return n > 0 && sink.write(buf, static_cast<size_t>(n));
          });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
  }
  ~ArchiveServer() {
    server_.stop();
    thread_.join();
    ::close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/core.zip"; }

 private:
  int fd_;
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
};

void BM_DownloadAndExtract30MiB(benchmark::State& state) {
  Fixture& f = Shared();
  ArchiveServer server(f.archive);
  net::ClientOptions options;
  options.timeout = std::chrono::seconds(60);
  net::HttpClient client(options);
  const fs::path runtime = f.dir / "runtime";

  const long baseline = StatusKiB("VmRSS:");
  ResetPeakRss();
  for (auto _ : state) {
    auto st = proxycore::downloadAndExtractZip(net::Context::Background(), client, server.Url(),
                                               f.archive_sha, runtime, runtime / "bin");
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  const long peak = StatusKiB("VmHWM:");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.archive_size));
  state.counters["archive_MiB"] = static_cast<double>(f.archive_size) / (1 << 20);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak - baseline) / 1024.0;
}
BENCHMARK(BM_DownloadAndExtract30MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_VerifyBinarySHA256_30MiB(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    auto st = proxycore::VerifyBinarySHA256(f.payload, f.manifest);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_VerifyBinarySHA256_30MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same file through the system tool, process start included, for scale.
void BM_Sha256sumTool_30MiB(benchmark::State& state) {
  Fixture& f = Shared();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string tool = "/usr/bin/sha256sum";
  std::string file = f.payload.string();
  char* argv[] = {tool.data(), file.data(), nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    int status = 0;
    if (::posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv, environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sha256sum failed");
    }
  }
  posix_spawn_file_actions_destroy(&fa);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_Sha256sumTool_30MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
