// Network changes with the real core, in network namespaces (uplink_rig.h): the engine connected
// in proxy mode over a hysteria2 route while the client's uplink flaps, moves to the other
// uplink, or loses its default route, and while a scripted logind says the machine woke up. Each
// time the dial must say what happened and traffic must come back through the tunnel.
#include <gtest/gtest.h>

#include <functional>

#include "../backend/engine_rig.h"
#include "../backend/engine_test_util.h"
#include "../platform/bus_daemon.h"
#include "../platform/scripted_system_services.h"
#include "backend/vpn_service.h"
#include "uplink_rig.h"

namespace lodestel::realcore {
namespace {

using backend::EventWatcher;
using backend::kEventState;
using backend::kStatusConnecting;
using testing::TempDir;
using namespace std::chrono_literals;


class Lane : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("LODESTEL_IN_NETNS"), nullptr)
        << "run through scripts/netns-run.sh: the rig changes this namespace's links";
    home = std::make_unique<TempDir>();
    session = std::make_unique<backend::DesktopSession>(home->path());
    rig = std::make_unique<UplinkRig>(home->path() / "rig");
    auto st = rig->Start();
    ASSERT_TRUE(st) << st.error().message();
    cert_env = std::make_unique<testing::ScopedEnv>("SSL_CERT_FILE", rig->CertBundle().string());
    bus = std::make_unique<platform::BusDaemon>();
    ASSERT_FALSE(bus->address().empty());
    bus_env = std::make_unique<testing::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus->address());
    mirror = std::make_unique<testmirror::TestMirror>();
    ASSERT_TRUE(backend::PublishProfileAndCore(*mirror, UplinkRig::Profile(), CorePath()));
  }
  void TearDown() override {
    mirror.reset();
    bus_env.reset();
    bus.reset();
    cert_env.reset();
    rig.reset();
    session.reset();
    home.reset();
  }

  std::unique_ptr<TempDir> home;
  std::unique_ptr<backend::DesktopSession> session;
  std::unique_ptr<UplinkRig> rig;
  std::unique_ptr<testing::ScopedEnv> cert_env;
  std::unique_ptr<platform::BusDaemon> bus;
  std::unique_ptr<testing::ScopedEnv> bus_env;
  std::unique_ptr<testmirror::TestMirror> mirror;
};

Lane* const kLane = static_cast<Lane*>(::testing::AddGlobalTestEnvironment(new Lane));

// The first answer through the tunnel within `tries` requests (each up to 1 s, 100 ms apart).
std::string TunnelAnswer(int tries = 30) {
  for (int i = 0; i < tries; ++i) {
    std::string body = UplinkRig::ThroughTunnel();
    if (!body.empty()) return body;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

TEST(RealCoreNetwork, TrafficComesBackThroughTheTunnelAfterEachChange) {
  TempDir root;
  auto b = backend::NormalModeBackend((root.path() / "runtime").string(), *kLane->mirror);
  ASSERT_TRUE(b->StartNetworkWatch());
  {
    EventWatcher w(b->Events());
    b->VPN().Connect();
    auto end = w.WaitFor(
        kEventState,
        [](const ordered_json& d) { return IsStatus(d, "connected") || IsStatus(d, "error"); },
        60s);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->data["status"], "connected") << Reason(end->data);
  }
  ASSERT_EQ(TunnelAnswer(), "tunnel") << kLane->rig->ServerOutput();
  // The rig's own check that the web server is the tunnel's alone.
  ASSERT_EQ(UplinkRig::Get(kTunnelOnlyHost, 80, /*proxied=*/false), "");
  platform::ScriptedLogind logind(kLane->bus->address());
  ASSERT_EQ(logind.error(), "");

  struct Case {
    const char* name;
    std::function<bool()> cut;      // leaves no default route (null: none)
    std::function<bool()> restore;  // a usable default route again
  };
  const Case cases[] = {
      {"same uplink flapped", UplinkRig::Uplink0Down, UplinkRig::Uplink0Back},
      {"default route removed and restored", UplinkRig::DefaultRouteRemoved,
       UplinkRig::DefaultRouteRestored},
      {"default route moved to the other uplink", nullptr,
       [] {
         return UplinkRig::Sh("ip route replace default via " + std::string(kUplink1Gateway) +
                              " dev cli1");
       }},
      {"that uplink lost, the first one back",
       [] { return UplinkRig::Sh("ip link set cli1 down"); },
       [] {
         return UplinkRig::DefaultRouteRestored() && UplinkRig::Sh("ip link set cli1 up");
       }},
      {"woke up from sleep", nullptr,
       [&] {
         logind.PrepareForSleep(true);
         logind.PrepareForSleep(false);
         return true;
       }},
  };
  // What the engine logged, for a failure's message.
  auto log = [&] { return testing::ReadTextFile(b->Log().Path()); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventWatcher w(b->Events());
    if (c.cut) {
      ASSERT_TRUE(c.cut());
      auto gone = w.WaitForStatus(kStatusConnecting, 30s);
      ASSERT_TRUE(gone);
      EXPECT_EQ(Reason(gone->data), std::string(backend::kReasonNetworkGone)) << log();
      // Nothing gets anywhere meanwhile, and the core is still the one that was connected.
      EXPECT_EQ(UplinkRig::ThroughTunnel(), "");
      EXPECT_EQ(b->Core()->Children().size(), 1u);
    }
    ASSERT_TRUE(c.restore());
    auto back = w.WaitFor(
        kEventState,
        [](const ordered_json& d) {
          return IsStatus(d, "error") ||
                 (IsStatus(d, "connected") &&
                  Reason(d).rfind("Канал работает в новой сети", 0) == 0);
        },
        40s);
    ASSERT_TRUE(back) << b->VPN().GetState().selectionReason << "\n" << log();
    ASSERT_EQ(back->data["status"], "connected") << Reason(back->data) << "\n" << log();
    EXPECT_EQ(back->data["activeTag"], "exit-hy2");
    EXPECT_EQ(TunnelAnswer(), "tunnel") << kLane->rig->ServerOutput();
  }
  b->Shutdown();
}

}  // namespace
}  // namespace lodestel::realcore
