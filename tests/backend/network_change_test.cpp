// Network changes while connected, end to end: the loopback mirror publishes the core test double,
// the real core manager supervises it, the system proxy lives in an isolated GSettings keyfile,
// and the network watcher hears real sources — scripted logind and NetworkManager peers on a
// private system bus, and a dummy uplink whose links and routes the test changes in its own
// network namespace. The double's delay answers are scripted per route (LODESTEL_FAKECORE_DELAYS).
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../platform/bus_daemon.h"
#include "../platform/scripted_system_services.h"
#include "../proxycore/core_test_util.h"
#include "backend/backend.h"
#include "backend/notifications.h"
#include "backend/vpn_service.h"
#include "desktop_sandbox.h"
#include "engine_rig.h"
#include "engine_test_util.h"
#include "proxy_settings_util.h"
#include "testmirror/test_mirror.h"

namespace lodestel::backend {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using platform::Ip;
using namespace std::chrono_literals;

const std::string kOurs = "manual 127.0.0.1:13808";
const std::string kUsers = "manual proxy.corp.example:3128";

[[maybe_unused]] ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new DesktopSandbox);

bool IsStatus(const ordered_json& d, const char* status) { return d.value("status", "") == status; }
std::string Reason(const ordered_json& d) { return d.value("selectionReason", ""); }

struct Notice {
  std::string title, body;
};

class NetworkChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start";
    bus_env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_.address());
    ASSERT_TRUE(PublishProfileAndCore(mirror_, testing::TestProfile()));
    web_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("through the core", "text/plain");
    });
    web_port_ = web_.bind_to_any_port("127.0.0.1");
    web_thread_ = std::jthread([this] { web_.listen_after_bind(); });
    SetUserProxy("proxy.corp.example", 3128);
    in_netns_ = std::getenv("LODESTEL_IN_NETNS") != nullptr;
    if (in_netns_) {
      // A dummy uplink: a veth whose far end stands for the router.
      for (const char* cmd : {"link add up0 type veth peer name up0p",
                              "addr add 10.50.0.2/24 dev up0", "addr add 10.51.0.2/24 dev up0",
                              "link set up0p up", "link set up0 up",
                              "route add default via 10.50.0.1 dev up0"}) {
        ASSERT_TRUE(Ip(cmd)) << cmd;
      }
    }
  }
  void TearDown() override {
    if (b_) b_->Shutdown();
    web_.stop();
    if (in_netns_) (void)Ip("link del up0");
  }

  // The routes of the test profile, in the order the dial lists them.
  static std::vector<routing::RouteInfo> ProfileRoutes() {
    TempDir d;
    return routing::NewSmartRouter(d.str())->Routes();
  }
  // Delay answers of the double: `answering` (tag → ms) answer, every other route fails.
  static std::string Delays(const std::vector<std::pair<std::string, int>>& answering) {
    std::string out;
    for (const auto& r : ProfileRoutes()) {
      std::string v = "fail";
      for (const auto& [tag, ms] : answering) {
        if (tag == r.Tag) v = std::to_string(ms);
      }
      out += (out.empty() ? "" : ",") + r.Tag + "=" + v;
    }
    return out;
  }

  // Builds the backend (the double inherits `delays`), starts the watcher, sets the kill switch
  // and connects.
  void Connect(const std::string& delays, bool kill_switch = false) {
    ScopedEnv knob("LODESTEL_FAKECORE_DELAYS", delays);
    fs::create_directories(root_.path() / "runtime");
    BackendOptions o;
    o.provisioning.mirrors = {mirror_.BaseUrl()};
    o.provisioning.public_key = mirror_.PublicKeySpkiB64();
    o.network_detector = [this] {
      std::lock_guard lock(net_mu_);
      return net_;
    };
    b_ = Backend::NewBackend((root_.path() / "runtime").string(), false, std::move(o));
    b_->Profiles().Mirrors = {mirror_.BaseUrl()};
    b_->Profiles().PubKeySPKIB64 = mirror_.PublicKeySpkiB64();
    b_->Notices().SetSink([this](const std::string& title, const std::string& body) {
      std::lock_guard lock(notices_mu_);
      notices_.push_back({title, body});
    });
    b_->VPN().network_timings.verify_deadline = 3s;
    ASSERT_TRUE(b_->StartNetworkWatch());
    DesktopOptions ks;
    ks.KillSwitch = kill_switch;
    b_->VPN().SetDesktopOptions(ks);
    EventWatcher w(b_->Events());
    b_->VPN().Connect();
    auto end = w.WaitFor(
        kEventState,
        [](const ordered_json& d) { return IsStatus(d, "connected") || IsStatus(d, "error"); },
        40s);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->data["status"], "connected") << Reason(end->data);
    ASSERT_EQ(ProxyModeAndHost(), kOurs);
  }
  void SetNetwork(std::string type, std::string label) {
    std::lock_guard lock(net_mu_);
    net_ = {std::move(type), std::move(label)};
  }
  std::vector<Notice> Notices() {
    std::lock_guard lock(notices_mu_);
    return notices_;
  }
  // The double's control API, as the running configuration names it.
  httplib::Result CoreApi(const std::string& path) {
    const json doc = json::parse(testing::ReadTextFile(root_.path() / "runtime/sing-box.json"));
    const std::string ctl = doc["experimental"]["clash_api"]["external_controller"];
    httplib::Client api("127.0.0.1", std::stoi(ctl.substr(ctl.rfind(':') + 1)));
    api.set_bearer_token_auth(doc["experimental"]["clash_api"]["secret"].get<std::string>());
    return api.Get(path);
  }
  size_t OpenCoreConnections() {
    auto r = CoreApi("/connections");
    if (!r) return static_cast<size_t>(-1);
    return json::parse(r->body).value("connections", json::array()).size();
  }
  bool ThroughTheCore() {
    httplib::Client client("127.0.0.1", web_port_);
    client.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
    client.set_connection_timeout(2);
    auto res = client.Get("/hello");
    return res && res->body == "through the core";
  }
  // A connection through the core's listener that stays open until someone closes it.
  std::unique_ptr<testing::RawConn> OpenTunnel() {
    auto c = std::make_unique<testing::RawConn>(proxycore::kHTTPInboundPort);
    const std::string target = "127.0.0.1:" + std::to_string(web_port_);
    c->Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    return c->ReadHead().find(" 200 ") == std::string::npos ? nullptr : std::move(c);
  }

  platform::BusDaemon bus_;
  std::optional<ScopedEnv> bus_env_;
  bool in_netns_ = false;
  testmirror::TestMirror mirror_;
  httplib::Server web_;
  int web_port_ = 0;
  std::jthread web_thread_;
  TempDir root_;
  std::mutex net_mu_;
  std::pair<std::string, std::string> net_{"wifi", "Wi-Fi: Home"};
  std::mutex notices_mu_;
  std::vector<Notice> notices_;
  std::unique_ptr<Backend> b_;
};

// Wake-up: the core's connections are closed, the active route answers through the core, the
// dial stays green and says so, and the network pill follows the network the machine woke on.
TEST_F(NetworkChangeTest, WakeUpClosesConnectionsAndChecksTheRoute) {
  Connect(Delays({{"prg-reality", 40}}));
  platform::ScriptedLogind logind(bus_.address());
  ASSERT_EQ(logind.error(), "");
  auto tunnel = OpenTunnel();
  ASSERT_TRUE(tunnel);
  ASSERT_GE(OpenCoreConnections(), 1u);

  EventWatcher w(b_->Events());
  logind.PrepareForSleep(true);
  SetNetwork("tethered", "Телефон (USB)");
  logind.PrepareForSleep(false);
  auto checked = w.WaitFor(kEventState, [](const ordered_json& d) {
    return Reason(d).rfind("Канал работает в новой сети", 0) == 0;
  });
  ASSERT_TRUE(checked) << b_->VPN().GetState().selectionReason;
  EXPECT_EQ(checked->data["status"], "connected");
  EXPECT_EQ(Reason(checked->data), "Канал работает в новой сети: Прага (40 мс)");
  EXPECT_EQ(checked->data["activeTag"], "prg-reality");
  EXPECT_EQ(checked->data["networkType"], "tethered");
  EXPECT_EQ(checked->data["networkLabel"], "Телефон (USB)");
  for (const auto& e : w.Named(kEventState)) {
    EXPECT_EQ(e.data["status"], "connected") << "the route answered at once: " << Reason(e.data);
  }
  EXPECT_EQ(OpenCoreConnections(), 0u);
  EXPECT_EQ(tunnel->ReadAll(), "");  // closed by the core, not left hanging on the old uplink
  EXPECT_TRUE(ThroughTheCore());
  EXPECT_TRUE(Notices().empty());
}

// A new uplink on which the active route does not answer: "connecting" with the change named,
// then the next route the connect order gives, taken in the core, and one notification.
TEST_F(NetworkChangeTest, SilentRouteAfterAChangeMovesToTheNextOne) {
  if (!in_netns_) GTEST_SKIP() << "needs a network namespace of its own (scripts/netns-run.sh)";
  const auto routes = ProfileRoutes();
  // The next after the active one in the dial's list: whatever the connect order, every other
  // route fails, so this is the one to move to.
  const routing::RouteInfo next = routes[1];
  Connect(Delays({{next.Tag, 55}}));
  ASSERT_EQ(b_->VPN().GetState().activeTag, "prg-reality");

  EventWatcher w(b_->Events());
  ASSERT_TRUE(Ip("route replace default via 10.51.0.1 dev up0"));
  auto checking = w.WaitForStatus(kStatusConnecting);
  ASSERT_TRUE(checking);
  EXPECT_EQ(Reason(checking->data), "Сеть сменилась (новое подключение) — проверка канала…");
  auto moved = w.WaitFor(kEventState, [](const ordered_json& d) {
    return IsStatus(d, "connected") || IsStatus(d, "error");
  });
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->data["status"], "connected") << Reason(moved->data);
  EXPECT_EQ(moved->data["activeTag"], next.Tag);
  EXPECT_EQ(Reason(moved->data), "Сеть сменилась — переход на " + next.Name + " (55 мс)");
  auto group = CoreApi("/proxies/vpn-auto");
  ASSERT_TRUE(group);
  EXPECT_EQ(json::parse(group->body).value("now", ""), next.Tag);
  EXPECT_EQ(ProxyModeAndHost(), kOurs);
  EXPECT_TRUE(ThroughTheCore());
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].title, "Сеть сменилась");
  EXPECT_EQ(notices[0].body, "Подключение перешло на " + next.Name + ".");
}

// No route answers after a wake-up: "connecting", then "error" with the change named; the kill
// switch decides whether the system proxy keeps pointing at our listener.
TEST_F(NetworkChangeTest, NoRouteAnsweringEndsInErrorAndTheKillSwitchDecides) {
  struct Case {
    bool kill_switch;
    std::string proxy_after;
    const char* tail;
  };
  const Case cases[] = {
      {true, kOurs,
       "Kill switch удерживает системный прокси: трафик остановлен, пока вы не отключитесь."},
      {false, kUsers, "Системный прокси возвращён к вашим настройкам."},
  };
  platform::ScriptedLogind logind(bus_.address());
  ASSERT_EQ(logind.error(), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill_switch ? "kill switch on" : "kill switch off");
    Connect(Delays({}), c.kill_switch);
    // Ends before the backend it watches, which the case takes down at its end.
    auto w_owner = std::make_unique<EventWatcher>(b_->Events());
    EventWatcher& w = *w_owner;
    logind.PrepareForSleep(false);
    auto checking = w.WaitForStatus(kStatusConnecting);
    ASSERT_TRUE(checking);
    EXPECT_EQ(Reason(checking->data), "Сеть сменилась (выход из сна) — проверка канала…");
    auto end = w.WaitForStatus(kStatusError);
    ASSERT_TRUE(end);
    EXPECT_EQ(Reason(end->data),
              std::string("Сеть сменилась (выход из сна), но ни один маршрут не ответил за 3 с. ") +
                  c.tail);
    EXPECT_TRUE(b_->Core()->Children().empty());
    EXPECT_EQ(ProxyModeAndHost(), c.proxy_after);
    EXPECT_EQ(b_->VPN().Disconnect().status, "disconnected");
    EXPECT_EQ(ProxyModeAndHost(), kUsers);
    w_owner.reset();
    b_->Shutdown();
    b_.reset();
  }
}

// The default route removed: the dial says the network is gone while the core keeps running and
// the proxy stays ours; the route back starts the check by itself.
TEST_F(NetworkChangeTest, NetworkGoneThenBack) {
  if (!in_netns_) GTEST_SKIP() << "needs a network namespace of its own (scripts/netns-run.sh)";
  Connect(Delays({{"prg-reality", 40}}), /*kill_switch=*/true);
  const auto core = b_->Core()->Children();
  EventWatcher w(b_->Events());
  ASSERT_TRUE(Ip("route del default"));
  auto gone = w.WaitForStatus(kStatusConnecting);
  ASSERT_TRUE(gone);
  EXPECT_EQ(Reason(gone->data), "Нет сети — подключение восстановится, когда она появится");
  EXPECT_EQ(b_->Core()->Children(), core);
  EXPECT_EQ(ProxyModeAndHost(), kOurs);

  ASSERT_TRUE(Ip("route add default via 10.50.0.1 dev up0"));
  auto back = w.WaitFor(kEventState, [](const ordered_json& d) {
    return IsStatus(d, "connected") || IsStatus(d, "error");
  });
  ASSERT_TRUE(back);
  ASSERT_EQ(back->data["status"], "connected") << Reason(back->data);
  EXPECT_EQ(Reason(back->data), "Канал работает в новой сети: Прага (40 мс)");
  EXPECT_EQ(b_->Core()->Children(), core);  // the same core throughout
  EXPECT_TRUE(ThroughTheCore());
}

// A Disconnect while the network is gone ends the wait; the network coming back afterwards
// starts nothing.
TEST_F(NetworkChangeTest, DisconnectWhileTheNetworkIsGone) {
  if (!in_netns_) GTEST_SKIP() << "needs a network namespace of its own (scripts/netns-run.sh)";
  Connect(Delays({{"prg-reality", 40}}));
  EventWatcher w(b_->Events());
  ASSERT_TRUE(Ip("link set up0 down"));
  ASSERT_TRUE(w.WaitForStatus(kStatusConnecting));
  EXPECT_EQ(b_->VPN().Disconnect().status, "disconnected");
  EXPECT_TRUE(b_->Core()->Children().empty());
  EXPECT_EQ(ProxyModeAndHost(), kUsers);
  // The pill still follows the network while disconnected; nothing else moves.
  SetNetwork("ethernet", "Кабель (Ethernet)");
  ASSERT_TRUE(Ip("link set up0 up"));
  ASSERT_TRUE(Ip("route add default via 10.50.0.1 dev up0"));
  auto pill = w.WaitFor(kEventState, [](const ordered_json& d) {
    return d.value("networkType", "") == "ethernet";
  });
  ASSERT_TRUE(pill);
  EXPECT_EQ(pill->data["status"], "disconnected");
  EXPECT_EQ(b_->VPN().GetState().status, "disconnected");
  EXPECT_TRUE(b_->Core()->Children().empty());
}

// A captive portal reported by NetworkManager is in the state (the page offers to open it) until
// the portal is passed, which also checks the connection.
TEST_F(NetworkChangeTest, CaptivePortalIsShownUntilPassed) {
  platform::ScriptedNetworkManager nm(bus_.address(), {});
  ASSERT_EQ(nm.error(), "");
  Connect(Delays({{"prg-reality", 40}}));
  EXPECT_EQ(b_->VPN().GetState().captivePortalUrl, "");
  EventWatcher w(b_->Events());
  nm.Connectivity(2);
  auto portal = w.WaitFor(kEventState, [](const ordered_json& d) {
    return !d.value("captivePortalUrl", "").empty();
  });
  ASSERT_TRUE(portal);
  EXPECT_EQ(portal->data["captivePortalUrl"], "http://portal-check.test/check_network_status.txt");
  nm.Connectivity(4);
  auto passed = w.WaitFor(kEventState, [](const ordered_json& d) {
    return Reason(d).rfind("Канал работает в новой сети", 0) == 0;
  });
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->data["captivePortalUrl"], "");
  EXPECT_EQ(passed->data["status"], "connected");
}

}  // namespace
}  // namespace lodestel::backend
