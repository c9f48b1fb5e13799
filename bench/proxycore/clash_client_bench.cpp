// GetTrafficTotals round trips to the core test double over the client's kept-alive loopback
// connection: the traffic loop's once-a-second call.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file_util.h"
#include "fakecore_process.h"
#include "proxycore/clash_client.h"
#include "proxycore/config_gen.h"

namespace {

using namespace lodestel;

int FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

void BM_GetTrafficTotals(benchmark::State& state) {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "clash-bench-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::filesystem::path dir(dir_template);
  int api_port = FreeLoopbackPort();
  std::string secret = proxycore::RotateClashSecret();
  auto text =
      proxycore::GenerateSingBoxConfig(api_port, secret, FreeLoopbackPort(), FreeLoopbackPort(), "",
                                       false, false, {}, json::object());
  std::string path = (dir / "sing-box.json").string();
  if (!text || !AtomicWriteFile(path, *text, kPermFile)) {
    state.SkipWithError("cannot write the configuration");
    return;
  }
  auto core = fakecore::FakeCoreProcess::Start(path);
  if (!core) {
    state.SkipWithError(core.error().message().c_str());
    return;
  }
  auto clash = proxycore::NewClashClient("http://127.0.0.1:" + std::to_string(api_port), secret);
  auto ctx = net::Context::Background();
  if (!clash->GetTrafficTotals(ctx)) {  // opens the connection that the loop then reuses
    state.SkipWithError("first request failed");
    return;
  }
  for (auto _ : state) {
    auto totals =
        clash->GetTrafficTotals(net::Context::WithTimeout(ctx, std::chrono::milliseconds(800)));
    if (!totals) {
      state.SkipWithError(totals.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(totals);
  }
  (*core)->Terminate();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GetTrafficTotals)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
