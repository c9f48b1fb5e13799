// "Network back → traffic through the tunnel", measured in the two-uplink rig (uplink_rig.h) with
// the real core: t0 = the link is up with its default route back, t1 = the completion of the first
// request that can only succeed through the proxy (one every 100 ms, 1 s limit each). p50 and p95
// over N flaps of the same uplink and N switches to the other uplink, connected in proxy mode,
// against the same measure for a direct request without the VPN (the floor). Then the process's
// CPU time while connected and idle (window hidden) over 60 s, with and without the network
// watcher. Then the same flaps connected in TUN mode through the helper (kill switch on), where a
// plain request with no proxy setting goes through the tunnel or nowhere. Needs root and a
// network namespace of its own:
//   LODESTEL_REAL_CORE=/path/to/sing-box scripts/netns-run.sh \
//       build/release/bin/network_back_bench [N]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "../../tests/backend/engine_rig.h"
#include "../../tests/backend/engine_test_util.h"
#include "../../tests/helper/helper_bus_rig.h"
#include "../../tests/realcore/uplink_rig.h"
#include "backend/vpn_service.h"

namespace lodestel::realcore {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  return v[i];
}

// Requests every 100 ms from t0 until one succeeds; its completion after t0, or -1 after 30 s.
double FirstSuccessAfter(Clock::time_point t0, const std::function<std::string()>& request) {
  auto next = t0;
  while (Clock::now() - t0 < 30s) {
    if (!request().empty()) return Ms(Clock::now() - t0);
    next += 100ms;
    if (next > Clock::now()) std::this_thread::sleep_until(next);
  }
  return -1;
}

// One flap: the uplink goes away for `down`, comes back (t0), and the first success is timed.
// `same`: the same uplink down and up again; otherwise the current uplink drops and the other one
// takes the default route.
double Flap(bool same, int i, const std::function<std::string()>& request) {
  const bool on0 = same || i % 2 == 0;
  const char* dev = on0 ? "cli0" : "cli1";
  (void)UplinkRig::Sh(std::string("ip link set ") + dev + " down");
  std::this_thread::sleep_for(1s);
  Clock::time_point t0;
  if (same) {
    (void)UplinkRig::Sh("ip link set cli0 up");
    (void)UplinkRig::Sh("ip route add default via " + std::string(kUplink0Gateway) + " dev cli0");
    t0 = Clock::now();
  } else {
    const std::string gw = on0 ? kUplink1Gateway : kUplink0Gateway;
    const std::string other = on0 ? "cli1" : "cli0";
    (void)UplinkRig::Sh("ip route add default via " + gw + " dev " + other);
    t0 = Clock::now();
    (void)UplinkRig::Sh(std::string("ip link set ") + dev + " up");  // ready for the next switch
  }
  const double ms = FirstSuccessAfter(t0, request);
  std::this_thread::sleep_for(1500ms);  // the engine and the core settle before the next flap
  return ms;
}

struct Row {
  const char* name;
  std::vector<double> ms;
};

void Print(const Row& r) {
  int failed = 0;
  std::vector<double> ok;
  for (double v : r.ms) (v < 0 ? ++failed : (ok.push_back(v), 0));
  std::printf("%-34s n=%zu p50=%7.0f ms  p95=%7.0f ms  failed=%d\n", r.name, ok.size(),
              Quantile(ok, 0.5), Quantile(ok, 0.95), failed);
}

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3 + u.ru_stime.tv_sec * 1e3 +
         u.ru_stime.tv_usec / 1e3;
}

int Main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  if (std::getenv("LODESTEL_IN_NETNS") == nullptr || CorePath().empty()) {
    std::fprintf(stderr, "run through scripts/netns-run.sh with LODESTEL_REAL_CORE set\n");
    return 2;
  }
  // The helper's bus and mount namespace first: a process with threads cannot get one.
  helper::testing::BusRig bus(CorePath(), {"root"});
  if (!bus.ready()) {
    std::fprintf(stderr, "private system bus, polkitd or the helper's store\n");
    return 1;
  }
  testing::TempDir home;
  backend::DesktopSession session(home.path());
  UplinkRig rig(home.path() / "rig");
  if (auto st = rig.Start(); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  testing::ScopedEnv cert("SSL_CERT_FILE", rig.CertBundle().string());
  testing::ScopedEnv no_bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bench-bus");
  testmirror::TestMirror mirror;
  if (!backend::PublishProfileAndCore(mirror, UplinkRig::Profile(), CorePath())) return 1;

  std::vector<Row> rows;
  // The floor: direct requests, no VPN.
  for (bool same : {true, false}) {
    Row r{same ? "direct, same uplink (floor)" : "direct, switch of uplink (floor)", {}};
    for (int i = 0; i < n; ++i) r.ms.push_back(Flap(same, i, UplinkRig::Direct));
    (void)UplinkRig::BaseState();
    rows.push_back(std::move(r));
  }

  auto connect = [&](backend::Backend& b) {
    backend::EventWatcher w(b.Events());
    b.VPN().Connect();
    auto e = w.WaitFor(
        backend::kEventState,
        [](const ordered_json& d) {
          return d.value("status", "") == "connected" || d.value("status", "") == "error";
        },
        60s);
    return e && e->data["status"] == "connected";
  };
  for (bool watch : {true, false}) {
    testing::TempDir root;
    auto b = backend::NormalModeBackend((root.path() / "runtime").string(), mirror);
    if (watch && !b->StartNetworkWatch()) return 1;
    if (!connect(*b)) {
      std::fprintf(stderr, "not connected\n");
      return 1;
    }
    for (bool same : {true, false}) {
      Row r{same ? (watch ? "proxy, same uplink" : "proxy, same uplink, no watcher")
                 : (watch ? "proxy, switch of uplink" : "proxy, switch of uplink, no watcher"),
            {}};
      for (int i = 0; i < n; ++i) r.ms.push_back(Flap(same, i, UplinkRig::ThroughTunnel));
      (void)UplinkRig::BaseState();
      std::this_thread::sleep_for(2s);
      rows.push_back(std::move(r));
    }
    // Idle and hidden: what the process spends with and without the watcher.
    b->SetWindowHidden(true);
    std::this_thread::sleep_for(5s);
    const double before = CpuMs();
    std::this_thread::sleep_for(60s);
    std::printf("cpu, connected, hidden, idle 60 s, %s: %.1f ms\n",
                watch ? "watcher on" : "watcher off", CpuMs() - before);
    b->Shutdown();
  }
  {
    // TUN mode: the watcher on the helper's bus (no logind or NetworkManager there).
    auto helper = bus.StartHelper(3600);
    if (!helper) return 1;
    testing::ScopedEnv tun_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    testing::TempDir root;
    auto b = backend::TunModeBackend((root.path() / "runtime").string(), mirror, bus.address(),
                                     /*kill_switch=*/true);
    if (!b->StartNetworkWatch() || !connect(*b)) {
      std::fprintf(stderr, "TUN: not connected\n");
      return 1;
    }
    const auto plain = [] { return UplinkRig::Get(kTunnelOnlyHost, 80, /*proxied=*/false); };
    for (bool same : {true, false}) {
      Row r{same ? "TUN, same uplink" : "TUN, switch of uplink", {}};
      for (int i = 0; i < n; ++i) r.ms.push_back(Flap(same, i, plain));
      (void)UplinkRig::BaseState();
      std::this_thread::sleep_for(2s);
      rows.push_back(std::move(r));
    }
    b->VPN().Disconnect();
    b->Shutdown();
  }
  for (const Row& r : rows) Print(r);
  return 0;
}

}  // namespace
}  // namespace lodestel::realcore

int main(int argc, char** argv) { return lodestel::realcore::Main(argc, argv); }
