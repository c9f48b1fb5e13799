// The engine with the real core, measured in one run (medians): connect → "connected" against the
// core's own start-to-API-ready time; core killed → "connected" again against the same; a download
// through each route against the same download over loopback without a proxy; the core's RSS
// connected and idle, and at the end of each download. Needs the servers of the realcore lane, so
// it runs in a network namespace of its own:
//   LODESTEL_REAL_CORE=/path/to/sing-box scripts/netns-run.sh build/release/bin/realcore_bench [MiB]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>

#include "../../tests/backend/engine_rig.h"
#include "bench_util.h"
#include "../../tests/backend/engine_test_util.h"
#include "../../tests/realcore/server_rig.h"
#include "backend/vpn_service.h"
#include "net/context.h"
#include "proxycore/clash_client.h"

namespace lodestel::realcore {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long RssKiB(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The core's own start: `run` until GET /version answers (tried every 2 ms).
double CoreStartToReady(const std::string& config_path, const std::string& secret) {
  proxycore::ClashClient client("http://127.0.0.1:19091", secret);
  const auto t0 = Clock::now();
  auto core = Child::Start({CorePath(), "run", "-c", config_path});
  if (!core) return -1;
  while (Clock::now() - t0 < 10s) {
    if (client.IsReady(net::Context::WithTimeout(net::Context::Background(), 50ms))) {
      return Ms(Clock::now() - t0);
    }
    if ((*core)->Wait(2ms)) return -1;
  }
  return -1;
}

// Seconds to fetch `bytes` from /blob of the origin, through the proxy or straight.
double Download(const std::string& host, int port, bool via_proxy, size_t bytes,
                std::uint32_t core_pid, long* rss_at_end) {
  httplib::Client c(host, port);
  if (via_proxy) c.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
  c.set_read_timeout(120);
  size_t got = 0;
  const auto t0 = Clock::now();
  auto res = c.Get("/blob?size=" + std::to_string(bytes), [&](const char*, size_t n) {
    got += n;
    if (rss_at_end && got + n >= bytes) *rss_at_end = RssKiB(core_pid);
    return true;
  });
  if (!res || got != bytes) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int Main(int argc, char** argv) {
  if (CorePath().empty() || !std::getenv("LODESTEL_IN_NETNS")) {
    std::fprintf(stderr,
                 "usage: LODESTEL_REAL_CORE=<sing-box> scripts/netns-run.sh realcore_bench [MiB]\n");
    return 2;
  }
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  constexpr int kRounds = 7;
  testing::TempDir home;
  backend::DesktopSession session(home.path());
  ServerRig rig(home.path() / "servers");
  fs::create_directories(home.path() / "servers");
  if (auto st = rig.Start(); !st) {
    std::fprintf(stderr, "servers: %s\n", st.error().message().c_str());
    return 1;
  }
  testing::ScopedEnv certs("SSL_CERT_FILE", rig.CertBundle().string());
  testmirror::TestMirror mirror;
  if (!backend::PublishProfileAndCore(mirror, rig.Profile(), CorePath())) return 1;
  const std::string runtime = (home.path() / "runtime").string();
  auto b = backend::NormalModeBackend(runtime, mirror);
  b->VPN().SetPinnedServer("prg-reality");

  std::vector<double> connect_ms, ready_ms, recover_ms;
  for (int i = 0; i < kRounds; ++i) {
    backend::EventWatcher w(b->Events());
    auto t0 = Clock::now();
    b->VPN().Connect();
    connect_ms.push_back(UntilConnected(w, t0));
    // The core killed: back to "connected".
    backend::EventWatcher w2(b->Events());
    auto kids = b->Core()->Children();
    if (kids.empty()) return 1;
    t0 = Clock::now();
    ::kill(static_cast<pid_t>(kids.back()), SIGKILL);
    recover_ms.push_back(UntilConnected(w2, t0));
    b->VPN().Disconnect();
    const json doc = json::parse(testing::ReadTextFile(fs::path(runtime) / "sing-box.json"));
    ready_ms.push_back(CoreStartToReady(runtime + "/sing-box.json",
                                        doc["experimental"]["clash_api"]["secret"]));
  }
  const double ready = Median(ready_ms);
  std::printf("core start to API ready      median %8.1f ms\n", ready);
  std::printf("connect to \"connected\"        median %8.1f ms  ratio %.2f (aim <= 1.2)\n",
              Median(connect_ms), Median(connect_ms) / ready);
  std::printf("core killed to \"connected\"    median %8.1f ms  ratio %.2f (aim <= 1.3)\n",
              Median(recover_ms), Median(recover_ms) / ready);

  const size_t bytes = mib * 1024 * 1024;
  // Each route's download against the same one straight from that route's origin (the floor).
  for (const auto& tag : RouteTags()) {
    b->VPN().SetPinnedServer(tag);
    backend::EventWatcher w(b->Events());
    b->VPN().Connect();
    if (UntilConnected(w, Clock::now()) < 0) {
      std::printf("%-18s connect failed: %s\n", tag.c_str(),
                  b->VPN().GetState().selectionReason.c_str());
      continue;
    }
    const std::uint32_t pid = b->Core()->Children().back();
    std::this_thread::sleep_for(1s);
    const long idle_rss = RssKiB(pid);
    long busy_rss = -1;
    const double via = Download("origin.test", 80, true, bytes, pid, &busy_rss);
    const double straight = Download("127.0.0.1", rig.OriginPort(tag), false, bytes, 0, nullptr);
    std::printf("%-18s %zu MiB  proxied %6.2f s  direct %6.2f s  ratio %5.2f  core RSS idle %ld "
                "KiB, downloading %ld KiB\n",
                tag.c_str(), mib, via, straight, via / straight, idle_rss, busy_rss);
    b->VPN().Disconnect();
  }
  b->Shutdown();
  return 0;
}

}  // namespace
}  // namespace lodestel::realcore

int main(int argc, char** argv) { return lodestel::realcore::Main(argc, argv); }
