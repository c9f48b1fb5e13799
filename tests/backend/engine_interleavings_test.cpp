// The connection engine driven into the moments between its steps, end to end: the loopback
// mirror publishes the core test double, the real core manager supervises it, the system proxy
// lives in an isolated GSettings keyfile. A connect is held at the moment it switches the proxy on
// by blocking the one thread that owns GSettings; the core is killed or stopped from outside.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "../proxycore/core_test_util.h"
#include "backend/backend.h"
#include "backend/vpn_service.h"
#include "desktop_sandbox.h"
#include "engine_rig.h"
#include "engine_test_util.h"
#include "platform/linux/gsettings_owner.h"
#include "proxy_settings_util.h"
#include "testmirror/test_mirror.h"

namespace lodestel::backend {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using namespace std::chrono_literals;

const std::string kOurs = "manual 127.0.0.1:13808";
const std::string kUsers = "manual proxy.corp.example:3128";
const std::string kHolds(kMsgKillSwitchHolds);

[[maybe_unused]] ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new DesktopSandbox);

bool IsStatus(const ordered_json& d, const char* status) { return d.value("status", "") == status; }
bool Settled(const ordered_json& d) { return IsStatus(d, "connected") || IsStatus(d, "error"); }
// Gone, or a zombie not reaped yet.
bool Ended(std::uint32_t pid) {
  const std::string stat =
      lodestel::testing::ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  const auto paren = stat.rfind(')');
  return stat.empty() || paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
}
bool StartsWithText(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Holds the GSettings owner thread (the same one the backend's proxy manager uses) until
// released, so a proxy change asked for meanwhile waits exactly there.
class OwnerBlock {
 public:
  OwnerBlock() : owner_(platform::GSettingsOwner::Acquire()) {
    std::promise<void> entered;
    auto in = entered.get_future();
    thread_ = std::jthread([this, &entered] {
      owner_->Run([&] {
        entered.set_value();
        release_.get_future().wait();
      });
    });
    in.wait();
  }
  ~OwnerBlock() { Release(); }
  void Release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
    thread_.join();
  }

 private:
  std::shared_ptr<platform::GSettingsOwner> owner_;
  std::promise<void> release_;
  bool released_ = false;
  std::jthread thread_;
};

class EngineInterleavingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Publish(testing::TestProfile());
    web_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("through the core", "text/plain");
    });
    web_port_ = web_.bind_to_any_port("127.0.0.1");
    web_thread_ = std::jthread([this] { web_.listen_after_bind(); });
    SetUserProxy("proxy.corp.example", 3128);
    ASSERT_EQ(ProxyModeAndHost(), kUsers);
  }
  void TearDown() override {
    Drop();
    web_.stop();
  }
  void Publish(const json& profile) { ASSERT_TRUE(PublishProfileAndCore(mirror_, profile)); }
  // Ends the backend (call it once no watcher of its hub is left); the next one gets a runtime
  // directory (and so settings) of its own.
  void Drop() {
    if (!b_) return;
    b_->Shutdown();
    b_.reset();
    runtime_ = root_.path() / ("runtime" + std::to_string(++runs_));
  }
  // Builds the backend (after any knob the core must inherit is in the environment) with short
  // liveness checks and the kill switch as given.
  void Make(bool kill_switch, int max_restarts = 3) {
    b_ = NormalModeBackend(runtime_.string(), mirror_);
    RecoveryTimings& rt = b_->VPN().recovery_timings;
    rt.max_restarts = max_restarts;
    rt.liveness_interval = 300ms;
    rt.liveness_deadline = 300ms;
    b_->VPN().connect_timings.api_round_pause = 100ms;
    SetKillSwitch(kill_switch);
  }
  void SetKillSwitch(bool on) {
    DesktopOptions o;
    o.KillSwitch = on;
    b_->VPN().SetDesktopOptions(o);
  }
  // Connects and waits for the end of it: the final state event.
  ordered_json ConnectToEnd() {
    EventWatcher w(b_->Events());
    b_->VPN().Connect();
    auto end = w.WaitFor(kEventState, Settled, 60s);
    return end ? end->data : ordered_json{{"status", "timeout"}};
  }
  void Connect(bool kill_switch, int max_restarts = 3) {
    Make(kill_switch, max_restarts);
    ordered_json end = ConnectToEnd();
    ASSERT_EQ(end["status"], "connected") << end["selectionReason"];
    ASSERT_EQ(ProxyModeAndHost(), kOurs);
  }
  // The kill switch holds the proxy: connected with it on, the only core died for good.
  void HoldTheProxy() {
    {
      ScopedEnv exit_after("LODESTEL_FAKECORE_EXIT_AFTER", "1");
      Connect(/*kill_switch=*/true, /*max_restarts=*/0);
    }
    EventWatcher w(b_->Events());
    ASSERT_TRUE(w.WaitForStatus(kStatusError, 20s));
    ASSERT_NE(b_->VPN().GetState().selectionReason.find(kHolds), std::string::npos);
    ASSERT_EQ(ProxyModeAndHost(), kOurs);
  }
  std::uint32_t CorePid() {
    auto c = b_->Core()->Children();
    return c.empty() ? 0 : c.back();
  }
  // Until the background tasks are down to `n` (the traffic loop counts while connected).
  void WaitForTasks(size_t n) {
    for (int i = 0; i < 10000 && b_->Tasks().Running() > n; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_LE(b_->Tasks().Running(), n);
  }
  bool ThroughTheCore() {
    httplib::Client client("127.0.0.1", web_port_);
    client.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
    client.set_connection_timeout(2);
    auto res = client.Get("/hello");
    return res && res->body == "through the core";
  }
  // The core's control API, with the secret of the configuration the backend wrote.
  httplib::Client CoreApi() {
    const json config = json::parse(
        lodestel::testing::ReadTextFile(runtime_ / std::string(kCoreConfigFileName)));
    httplib::Client c("127.0.0.1", proxycore::kClashAPIPort);
    c.set_bearer_token_auth(config["experimental"]["clash_api"].value("secret", ""));
    c.set_connection_timeout(1);
    c.set_read_timeout(1);
    return c;
  }
  bool CoreAnswers() {
    auto res = CoreApi().Get("/version");
    return res && res->status == 200;
  }
  // The member the core's "vpn-auto" selector uses now.
  std::string CoreRoute() {
    auto res = CoreApi().Get("/proxies/" + std::string(proxycore::kVPNGroupTag));
    if (!res || res->status != 200) return "?";
    return json::parse(res->body).value("now", "?");
  }
  // Blocks the owner thread, connects, and waits until the connect is queued behind the block
  // to switch the proxy on: the core answers, and the route switch (one request) is long done.
  std::unique_ptr<OwnerBlock> ConnectUpToTheProxyStep() {
    auto block = std::make_unique<OwnerBlock>();
    b_->VPN().Connect();
    bool answered = false;
    for (int i = 0; i < 2000 && !answered; ++i) {
      answered = CorePid() != 0 && CoreAnswers();
      if (!answered) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(answered);
    std::this_thread::sleep_for(2s);
    return block;
  }
  // What must hold whatever the interleaving: "connected" only over a core that carries traffic.
  void ExpectTruthful() {
    const AppState s = b_->VPN().GetState();
    if (s.status == kStatusConnected) {
      EXPECT_TRUE(ThroughTheCore()) << s.selectionReason;
      EXPECT_EQ(ProxyModeAndHost(), kOurs);
    }
  }

  testmirror::TestMirror mirror_;
  httplib::Server web_;
  int web_port_ = 0;
  std::jthread web_thread_;
  TempDir root_;
  int runs_ = 0;
  fs::path runtime_ = root_.path() / "runtime";
  std::unique_ptr<Backend> b_;
};

// The core ends while the connect waits to switch the proxy on: the connect fails and says why,
// never "connected" over no core.
TEST_F(EngineInterleavingsTest, CoreEndingWhileTheProxyIsSwitchedOnFailsTheConnect) {
  Make(/*kill_switch=*/false);
  EventWatcher w(b_->Events());
  auto block = ConnectUpToTheProxyStep();
  const std::uint32_t pid = CorePid();
  ASSERT_NE(pid, 0u);
  ASSERT_TRUE(KillCoreFromOutside(pid));
  // Ended, and so reported, before the proxy step goes on.
  for (int i = 0; i < 2000 && !Ended(pid); ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);
  block->Release();
  auto end = w.WaitFor(kEventState, Settled, 30s);
  ASSERT_TRUE(end);
  EXPECT_EQ(end->data["status"], "error");
  const std::string reason = end->data["selectionReason"];
  EXPECT_TRUE(StartsWithText(reason, "Ядро остановилось во время подключения (")) << reason;
  EXPECT_NE(reason.find(kKilledCoreExit), std::string::npos) << reason;
  EXPECT_EQ(ProxyModeAndHost(), kUsers);
  EXPECT_TRUE(b_->Core()->Children().empty());
  ExpectTruthful();
}

// From the hold, a reconnect that fails keeps the proxy on our listener and says so; only the
// documented ways out (here Disconnect) give the user's settings back.
TEST_F(EngineInterleavingsTest, FailedReconnectFromTheHoldKeepsHolding) {
  struct Case {
    const char* name;
    const char* knob;
    const char* value;
    std::string_view message;
  };
  const Case cases[] = {
      {"route switch refused", "LODESTEL_FAKECORE_REFUSE_SELECT", "*", kMsgRouteSwitchFailed},
      {"core never answers", "LODESTEL_FAKECORE_NO_API", "1", kMsgCoreNoAnswer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drop();  // the previous case's backend, after its watchers are gone
    HoldTheProxy();
    ordered_json end;
    {
      ScopedEnv fault(c.knob, c.value);
      end = ConnectToEnd();
    }
    EXPECT_EQ(end["status"], "error");
    EXPECT_EQ(end["selectionReason"], std::string(c.message) + kHolds);
    EXPECT_EQ(end["killSwitch"], true);
    EXPECT_EQ(ProxyModeAndHost(), kOurs);
    EXPECT_TRUE(b_->Core()->Children().empty());
    EXPECT_EQ(b_->VPN().Disconnect().status, "disconnected");
    EXPECT_EQ(ProxyModeAndHost(), kUsers);
  }
}

// The switch turned off while a reconnect from the hold is switching the proxy on: the hold ends,
// and the proxy follows the reconnect's outcome, never the user's settings under a live
// connection.
TEST_F(EngineInterleavingsTest, KillSwitchOffDuringAReconnectFromTheHold) {
  struct Case {
    const char* name;
    bool reconnect_fails;
    const char* status;
    std::string proxy;
  };
  const Case cases[] = {
      {"reconnect succeeds", false, "connected", kOurs},
      {"reconnect fails", true, "error", kUsers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drop();  // the previous case's backend, after its watchers are gone
    HoldTheProxy();
    EventWatcher w(b_->Events());
    std::optional<ScopedEnv> fault;
    // The core dies while the proxy step waits: the reconnect fails there.
    if (c.reconnect_fails) fault.emplace("LODESTEL_FAKECORE_EXIT_AFTER", "1");
    auto block = ConnectUpToTheProxyStep();
    fault.reset();
    std::jthread toggle([this] { SetKillSwitch(false); });
    block->Release();
    toggle.join();
    auto end = w.WaitFor(kEventState, Settled, 30s);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->data["status"], c.status) << end->data["selectionReason"];
    WaitForTasks(1);  // the traffic loop of the first connection; a release has run
    EXPECT_EQ(ProxyModeAndHost(), c.proxy);
    EXPECT_EQ(b_->VPN().GetState().killSwitch, false);
    EXPECT_EQ(b_->VPN().GetState().selectionReason.find(kHolds), std::string::npos);
    ExpectTruthful();
  }
}

// The emergency reset goes through the engine: whatever the state, it ends "disconnected" with
// the user's proxy back and no hold claimed, and the kill switch keeps the user's choice.
TEST_F(EngineInterleavingsTest, EmergencyResetEndsTheConnectionAndTheHold) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"connected", [this] { Connect(/*kill_switch=*/true); }},
      {"held by the kill switch", [this] { HoldTheProxy(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drop();  // the previous case's backend, after its watchers are gone
    c.setup();
    if (HasFatalFailure()) return;
    ordered_json reply = b_->Diag().EmergencyResetNetwork();
    EXPECT_EQ(reply["ok"], true);
    const AppState s = b_->VPN().GetState();
    EXPECT_EQ(s.status, "disconnected");
    EXPECT_EQ(s.selectionReason.find(kHolds), std::string::npos) << s.selectionReason;
    EXPECT_TRUE(s.killSwitch);
    EXPECT_EQ(ProxyModeAndHost(), kUsers);
    EXPECT_TRUE(b_->Core()->Children().empty());
  }
}

// Two reports of one loss (the hung core found twice, or found hung and then ending): one
// restart, and the replacement is left alone.
TEST_F(EngineInterleavingsTest, OneLossOneRestart) {
  struct Case {
    const char* name;
    std::function<void(VPNService&, std::uint32_t pid)> report;
  };
  const Case cases[] = {
      {"hung twice",
       [](VPNService& v, std::uint32_t) {
         v.CoreUnresponsive();
         v.CoreUnresponsive();
       }},
      {"hung, then ended",
       [](VPNService& v, std::uint32_t pid) {
         const std::uint64_t id = v.CoreId();
         v.CoreUnresponsive(id);
         (void)KillCoreFromOutside(pid);
         v.CoreUnresponsive(id);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drop();  // the previous case's backend, after its watchers are gone
    Connect(/*kill_switch=*/false);
    EventWatcher w(b_->Events());
    c.report(b_->VPN(), CorePid());
    ASSERT_TRUE(w.WaitForStatus(kStatusConnected, 30s));
    WaitForTasks(1);  // every restart asked for has run
    int restarts = 0;
    w.Drain();
    for (const auto& e : w.Named(kEventState)) {
      restarts += IsStatus(e.data, "connecting");
    }
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(b_->VPN().GetState().status, "connected");
    EXPECT_EQ(b_->Core()->Children().size(), 1u);
    ExpectTruthful();
  }
}

// The liveness check: a stopped core is noticed and restarted with the window hidden; a core
// whose traffic readings fail while it answers is not called hung.
TEST_F(EngineInterleavingsTest, LivenessCheckDecidesWhatIsHung) {
  {
    SCOPED_TRACE("stopped while hidden");
    Connect(/*kill_switch=*/true);
    b_->SetWindowHidden(true);
    const std::uint32_t first = CorePid();
    EventWatcher w(b_->Events());
    ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGSTOP), 0);
    auto restarting = w.WaitForStatus(kStatusConnecting, 30s);
    ASSERT_TRUE(restarting);
    EXPECT_EQ(restarting->data["selectionReason"],
              "Ядро остановилось (контроллер ядра не отвечает) — перезапуск…");
    ASSERT_TRUE(w.WaitForStatus(kStatusConnected, 30s));
    EXPECT_NE(CorePid(), first);
    EXPECT_TRUE(Ended(first));  // the stopped one was ended
    ExpectTruthful();
  }
  {
    SCOPED_TRACE("readings fail, the core answers");
    Drop();
    ScopedEnv oversize("LODESTEL_FAKECORE_WRONG_ANSWERS", "oversize");
    Connect(/*kill_switch=*/false);
    const std::uint32_t first = CorePid();
    EventWatcher w(b_->Events());
    // Six readings (each failing: the answer is cut at its limit) and about twenty liveness
    // checks.
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(w.WaitFor(kEventTraffic));
    w.Drain();
    for (const auto& e : w.Named(kEventState)) EXPECT_FALSE(IsStatus(e.data, "connecting"));
    EXPECT_EQ(CorePid(), first);
    ExpectTruthful();
  }
}

// A core that dies every so often, never often enough for the short window: the longer window
// ends it in "error", and the kill switch holds the proxy.
TEST_F(EngineInterleavingsTest, SlowCrashLoopEndsInError) {
  ScopedEnv exit_after("LODESTEL_FAKECORE_EXIT_AFTER", "1");
  Make(/*kill_switch=*/true);
  RecoveryTimings& rt = b_->VPN().recovery_timings;
  rt.window = 200ms;  // each crash comes after the short window has emptied
  rt.max_restarts_long = 3;
  EventWatcher w(b_->Events());
  b_->VPN().Connect();
  auto end = w.WaitForStatus(kStatusError, 60s);
  ASSERT_TRUE(end);
  const std::string reason = end->data["selectionReason"];
  EXPECT_TRUE(StartsWithText(reason, "Ядро не удалось перезапустить после сбоя")) << reason;
  EXPECT_NE(reason.find(kHolds), std::string::npos) << reason;
  int restarted = 0;
  for (const auto& e : w.Named(kEventState)) {
    restarted += IsStatus(e.data, "connected") &&
                 StartsWithText(e.data["selectionReason"], "Ядро перезапущено");
  }
  EXPECT_EQ(restarted, 3);
  EXPECT_EQ(ProxyModeAndHost(), kOurs);
  EXPECT_TRUE(b_->Core()->Children().empty());
}

// The dial names the route the core uses: a choice the core refuses, or one the running
// configuration does not carry, leaves both on the route in use and says why; recovery restarts
// on a carried route.
TEST_F(EngineInterleavingsTest, DialNamesTheRouteTheCoreUses) {
  struct Case {
    const char* name;
    std::function<void(VPNService&)> choose;
    std::string_view why;  // start of the message under the dial
  };
  const Case cases[] = {
      {"pin of a route left out", [](VPNService& v) { v.SetPinnedServer("exit-tuic"); },
       "Маршрута Финляндия-1 (TUIC) нет в конфигурации ядра"},
      {"pin refused", [](VPNService& v) { v.SetPinnedServer("exit-hy2"); },
       "Ядро не переключилось на Финляндия-1 (Hy2) ("},
      {"force switch refused", [](VPNService& v) { v.ForceSwitch(); }, "Ядро не переключилось на "},
      {"exit preference refused", [](VPNService& v) { v.SetExitPreference("ru"); },
       "Ядро не переключилось на "},
  };
  json profile = testing::TestProfile();
  profile["exit"].erase("tuic");  // exit-tuic is left out of the core configuration
  Publish(profile);
  // The core takes only the route the connect starts on.
  ScopedEnv refuse("LODESTEL_FAKECORE_REFUSE_SELECT",
                   "exit-hy2,exit-reality-max,msk-bridge,yc-xhttp-max,yc-vision-ozon");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drop();  // the previous case's backend, after its watchers are gone
    Connect(/*kill_switch=*/true);
    ASSERT_EQ(b_->VPN().GetState().activeTag, "prg-reality");
    EventWatcher w(b_->Events());
    c.choose(b_->VPN());
    auto told = w.WaitFor(kEventState, [&](const ordered_json& d) {
      return StartsWithText(d.value("selectionReason", ""), c.why);
    });
    ASSERT_TRUE(told) << b_->VPN().GetState().selectionReason;
    EXPECT_EQ(told->data["activeTag"], "prg-reality");
    EXPECT_EQ(CoreRoute(), "prg-reality");

    // One crash: the restart comes back on the route in use.
    ASSERT_TRUE(KillCoreFromOutside(CorePid()));
    auto back = w.WaitFor(kEventState, [](const ordered_json& d) {
      return IsStatus(d, "error") ||
             (IsStatus(d, "connected") &&
              StartsWithText(d.value("selectionReason", ""), "Ядро перезапущено"));
    });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data["status"], "connected") << back->data["selectionReason"];
    EXPECT_EQ(back->data["activeTag"], "prg-reality");
    EXPECT_EQ(CoreRoute(), "prg-reality");
    ExpectTruthful();
  }
}

// A route chosen while the core is being restarted is the one the restart selects; one the new
// core refuses gives way to the connect order, and the dial follows the core either way.
TEST_F(EngineInterleavingsTest, ChoiceDuringARestartIsKept) {
  struct Case {
    const char* name;
    std::string pin;
    bool taken;
  };
  const Case cases[] = {
      {"taken", "exit-reality-max", true},
      {"refused", "exit-hy2", false},
  };
  ScopedEnv refuse("LODESTEL_FAKECORE_REFUSE_SELECT", "exit-hy2");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drop();  // the previous case's backend, after its watchers are gone
    Connect(/*kill_switch=*/false);
    // Slow readiness rounds: the restart is still waiting for the new core when the pin comes.
    b_->VPN().connect_timings.api_round_pause = 1500ms;
    b_->VPN().connect_timings.api_first_pause = 1500ms;
    EventWatcher w(b_->Events());
    ASSERT_TRUE(KillCoreFromOutside(CorePid()));
    ASSERT_TRUE(w.WaitForStatus(kStatusConnecting));
    b_->VPN().SetPinnedServer(c.pin);
    auto back = w.WaitFor(kEventState, Settled, 30s);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->data["status"], "connected") << back->data["selectionReason"];
    const std::string shown = back->data["activeTag"];
    EXPECT_EQ(shown == c.pin, c.taken) << shown;
    EXPECT_EQ(CoreRoute(), shown);
    ExpectTruthful();
  }
}

}  // namespace
}  // namespace lodestel::backend
