// TUN mode with the real core, measured in one run (medians of 7): connect → "connected" through
// the privileged helper against the core's own start of the same TUN configuration until its API
// answers; a download through the tunnel (no proxy setting) against the same download through the
// core's HTTP listener; the helper's RSS and CPU while connected and idle. Root, in a network
// namespace of its own (the two-uplink rig of the realcore lane and a private system bus):
//   LODESTEL_REAL_CORE=/path/to/sing-box scripts/netns-run.sh build/release/bin/tun_bench [MiB]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "../../tests/backend/engine_rig.h"
#include "bench_util.h"
#include "../../tests/backend/engine_test_util.h"
#include "../../tests/helper/helper_bus_rig.h"
#include "../../tests/realcore/uplink_rig.h"
#include "backend/vpn_service.h"
#include "helper/leftovers.h"
#include "net/context.h"
#include "proxycore/clash_client.h"

namespace lodestel::realcore {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::map<std::string, std::string> ProcStatus(int pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    const auto c = line.find(':');
    if (c != std::string::npos) out[line.substr(0, c)] = line.substr(c + 1);
  }
  return out;
}

// User plus system CPU of a process, in milliseconds.
double CpuMs(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  const auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string f;
  std::vector<std::string> fields;
  while (rest >> f) fields.push_back(f);
  if (fields.size() < 13) return -1;
  const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The core's own start of `config_path` as root (the helper's drop of privileges left out) until
// GET /version answers, tried every 2 ms; the routing it made removed afterwards.
double CoreStartToReady(const std::string& config_path, const std::string& secret) {
  proxycore::ClashClient client("http://127.0.0.1:19091", secret);
  const auto t0 = Clock::now();
  auto core = Child::Start({CorePath(), "run", "-c", config_path});
  if (!core) return -1;
  double out = -1;
  while (Clock::now() - t0 < 10s) {
    if (client.IsReady(net::Context::WithTimeout(net::Context::Background(), 50ms))) {
      out = Ms(Clock::now() - t0);
      break;
    }
    if ((*core)->Wait(2ms)) break;
  }
  core->reset();
  (void)helper::RemoveCoreLeftovers();
  return out;
}

// Seconds to fetch `bytes` from the tunnel-only web server's /blob, plainly (through the tun) or
// through the core's HTTP listener.
double Download(bool via_listener, size_t bytes) {
  httplib::Client c(kTunnelOnlyHost, 80);
  if (via_listener) c.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
  c.set_read_timeout(120);
  size_t got = 0;
  const auto t0 = Clock::now();
  auto res = c.Get("/blob?size=" + std::to_string(bytes), [&](const char*, size_t n) {
    got += n;
    return true;
  });
  if (!res || got != bytes) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

int Main(int argc, char** argv) {
  if (CorePath().empty() || !std::getenv("LODESTEL_IN_NETNS") || geteuid() != 0) {
    std::fprintf(stderr, "usage (root): LODESTEL_REAL_CORE=<sing-box> scripts/netns-run.sh tun_bench [MiB]\n");
    return 2;
  }
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  constexpr int kRounds = 7;
  helper::testing::BusRig bus(CorePath(), {"root"});
  if (!bus.ready()) {
    std::fprintf(stderr, "private system bus, polkitd or the helper's store\n");
    return 1;
  }
  testing::TempDir home;
  backend::DesktopSession session(home.path());
  UplinkRig rig(home.path() / "rig");
  if (auto st = rig.Start(); !st) {
    std::fprintf(stderr, "rig: %s\n", st.error().message().c_str());
    return 1;
  }
  testing::ScopedEnv certs("SSL_CERT_FILE", rig.CertBundle().string());
  testmirror::TestMirror mirror;
  if (!backend::PublishProfileAndCore(mirror, UplinkRig::Profile(), CorePath())) return 1;
  // Started by hand, so it must not end between rounds as an idle helper does.
  auto helper = bus.StartHelper(3600);
  if (!helper) return 1;
  const std::string runtime = (home.path() / "runtime").string();
  auto b = backend::TunModeBackend(runtime, mirror, bus.address(), /*kill_switch=*/true);

  std::vector<double> connect_ms, ready_ms;
  for (int i = 0; i < kRounds; ++i) {
    backend::EventWatcher w(b->Events());
    const auto t0 = Clock::now();
    b->VPN().Connect();
    connect_ms.push_back(UntilConnected(w, t0));
    b->VPN().Disconnect();
    const json doc = json::parse(testing::ReadTextFile(fs::path(runtime) / "sing-box.json"));
    ready_ms.push_back(CoreStartToReady(runtime + "/sing-box.json",
                                        doc["experimental"]["clash_api"]["secret"]));
  }
  const double ready = Median(ready_ms);
  std::printf("TUN core start to API ready     median %8.1f ms\n", ready);
  std::printf("TUN connect to \"connected\"      median %8.1f ms  ratio %.2f (aim <= 1.3)\n",
              Median(connect_ms), Median(connect_ms) / ready);

  backend::EventWatcher w(b->Events());
  b->VPN().Connect();
  if (UntilConnected(w, Clock::now()) < 0) return 1;
  const auto st = bus.Status();
  const int helper_pid = helper->pid();
  const size_t bytes = mib * 1024 * 1024;
  std::vector<double> tun_s, listener_s;
  for (int i = 0; i < 3; ++i) {
    tun_s.push_back(Download(false, bytes));
    listener_s.push_back(Download(true, bytes));
  }
  const double tun = Median(tun_s), listener = Median(listener_s);
  std::printf("%zu MiB through the tun          median %8.2f s (%.1f MiB/s)\n", mib, tun, mib / tun);
  std::printf("%zu MiB through the listener     median %8.2f s (%.1f MiB/s)  tun/listener time %.2f\n",
              mib, listener, mib / listener, tun / listener);
  // The helper while connected and idle: nothing but waiting on its bus and the core's pidfd.
  const double cpu0 = CpuMs(helper_pid);
  std::this_thread::sleep_for(30s);
  const double cpu1 = CpuMs(helper_pid);
  auto hs = ProcStatus(helper_pid);
  std::printf("helper RSS %s, CPU %.1f ms per 60 s connected and idle (core pid %s)\n",
              hs["VmRSS"].c_str(), (cpu1 - cpu0) * 2, st.count("core_pid") ? st.at("core_pid").c_str() : "?");
  b->VPN().Disconnect();
  return 0;
}

}  // namespace
}  // namespace lodestel::realcore

int main(int argc, char** argv) { return lodestel::realcore::Main(argc, argv); }
