// Peak resident memory of a whole process that downloads and applies an update of 10 to 100 MiB:
// the mirror runs in this process, each apply in a child process of its own (this same program
// with --probe) that reports its peak RSS (VmHWM) at the end. VmHWM starts afresh at exec, unlike
// the rusage figure, which would still count this large parent the child was spawned from. The
// streamed download should keep the peak flat whatever the size.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "ota/ota_manager.h"
#include "testmirror/test_mirror.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace lodestel;

// The client alone, every chunk dropped: what the transfer itself costs.
// The peak resident set of this process image, in KiB.
long PeakRssKiB() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

int ProbeStream(const std::string& url) {
  net::HttpClient client(ota::OTAClientOptions());
  net::StreamHandler h;
  h.chunk_size = ota::kDownloadChunkBytes;
  h.on_chunk = [](std::string_view) { return Ok(); };
  auto resp = client.Stream(net::Context::Background(), net::Request::Get(url), h);
  if (!resp) {
    std::fprintf(stderr, "stream: %s\n", resp.error().message().c_str());
    return 1;
  }
  std::printf("%ld\n", PeakRssKiB());
  return 0;
}

int Probe(const std::string& url, const std::string& sha, const std::string& exe) {
  ota::OTAManager m({});
  Status st = m.DownloadAndApply(net::Context::Background(), url, sha, exe, {});
  if (!st) {
    std::fprintf(stderr, "apply: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%ld\n", PeakRssKiB());
  return 0;
}

std::string Body(std::size_t mib) {
  std::string body(mib * 1024 * 1024, '\0');
  std::mt19937_64 gen(mib);
  for (std::size_t i = 0; i + 8 <= body.size(); i += 8) {
    std::uint64_t v = gen();
    std::memcpy(body.data() + i, &v, 8);
  }
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--probe") return Probe(argv[2], argv[3], argv[4]);
  if (argc == 5 && std::string(argv[1]) == "--probe-stream") return ProbeStream(argv[2]);

  const fs::path dir = fs::temp_directory_path() / ("ota-rss-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int failures = 0;
  std::printf("%-14s %10s %14s %10s\n", "mode", "size_mib", "peak_rss_kib", "seconds");
  {
    testmirror::TestMirror mirror;
    for (std::size_t mib : {10, 25, 50, 100}) {
      std::string body = Body(mib);
      const std::string sha = crypto::Sha256Hex(body);
      const std::string path = "/releases/build-" + std::to_string(mib);
      testmirror::Reply r;
      r.body = std::move(body);
      r.content_type = "application/octet-stream";
      r.signature = testmirror::SignatureMode::kMissing;
      mirror.Set(path, std::move(r));

      const std::string url = mirror.BaseUrl() + path;
      const std::string exe = (dir / "app" / "lodestel").string();
      for (const char* mode : {"--probe-stream", "--probe"}) {
        const char* args[] = {self.c_str(), mode, url.c_str(), sha.c_str(), exe.c_str(), nullptr};
        int fds[2];
        if (pipe(fds) != 0) return 1;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        pid_t pid = 0;
        const auto start = std::chrono::steady_clock::now();
        const int rc =
            posix_spawn(&pid, self.c_str(), &fa, nullptr, const_cast<char**>(args), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
          std::perror("posix_spawn");
          return 1;
        }
        std::string out;
        char buf[64];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!ok) ++failures;
        const long peak = ok ? std::strtol(out.c_str(), nullptr, 10) : -1;
        std::printf("%-14s %10zu %14ld %10.2f%s\n", mode + 2, mib, peak, secs,
                    ok ? "" : "  FAILED");
      }
      mirror.Remove(path);
    }
  }
  fs::remove_all(dir);
  return failures == 0 ? 0 : 1;
}
