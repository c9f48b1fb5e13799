// TUN mode with the real core, end to end: the engine connects through the privileged helper (on
// a private system bus, polkit deciding) which runs the pinned core from its store; every
// program's traffic then goes through the tunnel without any proxy setting. In network
// namespaces (uplink_rig.h): the web server answers only the proxy server's side.
#include <gtest/gtest.h>

#include <functional>

#include "../backend/engine_rig.h"
#include "../backend/engine_test_util.h"
#include "../helper/helper_bus_rig.h"
#include "backend/vpn_service.h"
#include "helper/firewall.h"
#include "uplink_rig.h"

namespace lodestel::realcore {
namespace {

using backend::EventWatcher;
using backend::kEventState;
using testing::TempDir;
using namespace std::chrono_literals;


class Lane : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("LODESTEL_IN_NETNS"), nullptr)
        << "run through scripts/netns-run.sh: the rig changes this namespace's links";
    ASSERT_EQ(geteuid(), 0u) << "the helper needs root";
    // The mount namespace and the bus first: the rig's servers inherit neither.
    bus = std::make_unique<helper::testing::BusRig>(CorePath(), std::vector<std::string>{"root"});
    ASSERT_TRUE(bus->ready()) << "private system bus, polkitd or the helper's store";
    home = std::make_unique<TempDir>();
    session = std::make_unique<backend::DesktopSession>(home->path());
    rig = std::make_unique<UplinkRig>(home->path() / "rig");
    auto st = rig->Start();
    ASSERT_TRUE(st) << st.error().message();
    cert_env = std::make_unique<testing::ScopedEnv>("SSL_CERT_FILE", rig->CertBundle().string());
    mirror = std::make_unique<testmirror::TestMirror>();
    ASSERT_TRUE(backend::PublishProfileAndCore(*mirror, UplinkRig::Profile(), CorePath()));
  }
  void TearDown() override {
    mirror.reset();
    cert_env.reset();
    rig.reset();
    session.reset();
    home.reset();
    bus.reset();
  }

  std::unique_ptr<helper::testing::BusRig> bus;
  std::unique_ptr<TempDir> home;
  std::unique_ptr<backend::DesktopSession> session;
  std::unique_ptr<UplinkRig> rig;
  std::unique_ptr<testing::ScopedEnv> cert_env;
  std::unique_ptr<testmirror::TestMirror> mirror;
};

Lane* const kLane = static_cast<Lane*>(::testing::AddGlobalTestEnvironment(new Lane));

// A plain request, no proxy: in TUN mode it goes through the tunnel or nowhere.
std::string Plain(const char* host, int port) { return UplinkRig::Get(host, port, false); }

// The first answer within `tries` requests (each up to 1 s, 100 ms apart).
std::string FirstAnswer(const char* host, int port, int tries = 30) {
  for (int i = 0; i < tries; ++i) {
    std::string body = Plain(host, port);
    if (!body.empty()) return body;
    std::this_thread::sleep_for(100ms);
  }
  return "";
}

std::unique_ptr<backend::Backend> TunBackend(const std::filesystem::path& runtime, bool kill_switch) {
  return backend::TunModeBackend(runtime.string(), *kLane->mirror, kLane->bus->address(), kill_switch);
}

std::optional<ordered_json> ConnectAndWait(backend::Backend& b) {
  EventWatcher w(b.Events());
  b.VPN().Connect();
  auto end = w.WaitFor(
      kEventState,
      [](const ordered_json& d) { return IsStatus(d, "connected") || IsStatus(d, "error"); }, 60s);
  if (!end) return std::nullopt;
  return end->data;
}

class RealCoreTun : public ::testing::Test {
 protected:
  void SetUp() override {
    helper_ = kLane->bus->StartHelper();
    ASSERT_TRUE(helper_) << "the helper did not take its name";
  }
  void TearDown() override { helper_.reset(); }
  std::unique_ptr<helper::testing::Proc> helper_;
};

TEST_F(RealCoreTun, EveryProgramsTrafficGoesThroughTheTunnel) {
  // Before: the web server is the tunnel's alone.
  ASSERT_EQ(Plain(kTunnelOnlyHost, 80), "");
  TempDir root;
  auto b = TunBackend(root.path() / "runtime", /*kill_switch=*/true);
  auto state = ConnectAndWait(*b);
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)["status"], "connected") << Reason(*state) << "\n"
                                             << testing::ReadTextFile(b->Log().Path());
  EXPECT_EQ((*state)["tunnelEngaged"], "tun");
  EXPECT_EQ((*state)["tunAvailable"], true);
  // No proxy setting anywhere: a plain request reaches the tunnel-only server.
  EXPECT_EQ(FirstAnswer(kTunnelOnlyHost, 80), "tunnel") << kLane->rig->ServerOutput();
  // The proxy server's own address stays outside the tunnel (or the tunnel would carry itself),
  // and the kill switch lets out only the server's port there: anything else to it is refused.
  EXPECT_EQ(Plain(kDirectHost, kDirectPort), "");
  EXPECT_TRUE(helper::KillSwitchPresent().value_or(false));

  // The core killed: the kill switch holds while the engine restarts it through the helper,
  // then traffic is back.
  const auto status = kLane->bus->Status();
  ASSERT_EQ(status.at("core_running"), "true");
  {
    EventWatcher w(b->Events());
    kill(std::stoi(status.at("core_pid")), SIGKILL);
    auto back = w.WaitFor(
        kEventState,
        [](const ordered_json& d) { return IsStatus(d, "connected") || IsStatus(d, "error"); },
        60s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data["status"], "connected") << Reason(back->data);
  }
  EXPECT_EQ(FirstAnswer(kTunnelOnlyHost, 80), "tunnel");

  // Disconnect gives the network back: no tunnel, no table, nothing of ours in the routing.
  b->VPN().Disconnect();
  EXPECT_FALSE(helper::KillSwitchPresent().value_or(true));
  EXPECT_EQ(Plain(kTunnelOnlyHost, 80), "");
  EXPECT_EQ(Plain(kDirectHost, kDirectPort), "direct");
  const std::string rules = helper::testing::RunCommand({"ip", "rule"}).output +
                            helper::testing::RunCommand({"ip", "-6", "rule"}).output;
  EXPECT_EQ(rules.find("9300:"), std::string::npos) << rules;
  EXPECT_EQ(kLane->bus->Status().at("owned"), "false");
}

TEST_F(RealCoreTun, AfterANetworkChangeTrafficComesBackAndNothingLeaksMeanwhile) {
  // The watcher listens on the same private system bus (NetworkManager and logind absent).
  testing::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", kLane->bus->address());
  TempDir root;
  auto b = TunBackend(root.path() / "runtime", /*kill_switch=*/true);
  ASSERT_TRUE(b->StartNetworkWatch());
  auto state = ConnectAndWait(*b);
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)["status"], "connected") << Reason(*state);
  ASSERT_EQ(FirstAnswer(kTunnelOnlyHost, 80), "tunnel");
  struct Case {
    const char* name;
    std::function<bool()> cut;
    std::function<bool()> restore;
  };
  const Case cases[] = {
      {"same uplink flapped", UplinkRig::Uplink0Down, UplinkRig::Uplink0Back},
      {"default route moved to the other uplink", [] { return true; },
       [] {
         return UplinkRig::Sh("ip route replace default via " + std::string(kUplink1Gateway) +
                              " dev cli1");
       }},
      {"back to the first uplink", [] { return true; }, UplinkRig::BaseState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.cut());
    // Meanwhile nothing goes around the tunnel: the kill switch holds whatever the routing does.
    EXPECT_EQ(Plain(kDirectHost, kDirectPort), "");
    ASSERT_TRUE(c.restore());
    EXPECT_EQ(FirstAnswer(kTunnelOnlyHost, 80, 50), "tunnel")
        << testing::ReadTextFile(b->Log().Path());
    EXPECT_EQ(Plain(kDirectHost, kDirectPort), "");
  }
  b->VPN().Disconnect();
  EXPECT_FALSE(helper::KillSwitchPresent().value_or(true));
}

TEST_F(RealCoreTun, WithoutTheHelperTheConnectFailsPlainlyAndChangesNothing) {
  helper_.reset();  // stopped, and the private bus cannot start it again
  TempDir root;
  auto b = TunBackend(root.path() / "runtime", /*kill_switch=*/true);
  auto state = ConnectAndWait(*b);
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["status"], "error");
  EXPECT_EQ(Reason(*state), std::string(backend::kMsgTunNotInstalled));
  EXPECT_EQ((*state)["tunAvailable"], false);
  EXPECT_FALSE(helper::KillSwitchPresent().value_or(true));
  EXPECT_EQ(Plain(kDirectHost, kDirectPort), "direct");
}

}  // namespace
}  // namespace lodestel::realcore
