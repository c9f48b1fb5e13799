// A core that dies or hangs while connected, end to end: the loopback mirror publishes the core
// test double, the real core manager supervises it, the system proxy lives in an isolated
// GSettings keyfile (the registry on Windows), and a loopback web server is reached through the
// core's HTTP listener.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../proxycore/core_test_util.h"
#include "backend/backend.h"
#include "backend/log_masking.h"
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
using namespace std::chrono_literals;

const std::string kOurs = "manual 127.0.0.1:13808";
const std::string kUsers = "manual proxy.corp.example:3128";

[[maybe_unused]] ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new DesktopSandbox);

bool IsStatus(const ordered_json& d, const char* status) { return d.value("status", "") == status; }

class CoreRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PublishProfileAndCore(mirror_, testing::TestProfile()));
    web_.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("through the core", "text/plain");
    });
    web_port_ = web_.bind_to_any_port("127.0.0.1");
    web_thread_ = std::jthread([this] { web_.listen_after_bind(); });
    SetUserProxy("proxy.corp.example", 3128);
    ASSERT_EQ(ProxyModeAndHost(), kUsers);
  }
  void TearDown() override {
    if (b_) b_->Shutdown();
    web_.stop();
  }
  // Builds the backend (after any knob the core must inherit is in the environment), sets the
  // kill switch and connects.
  void Connect(bool kill_switch, int max_restarts = 3,
               std::chrono::milliseconds ready_pause = 150ms) {
    b_ = NormalModeBackend((root_.path() / "runtime").string(), mirror_);
    b_->VPN().recovery_timings.max_restarts = max_restarts;
    b_->VPN().connect_timings.api_round_pause = ready_pause;
    b_->VPN().connect_timings.api_first_pause = ready_pause;
    DesktopOptions o;
    o.KillSwitch = kill_switch;
    b_->VPN().SetDesktopOptions(o);
    EventWatcher w(b_->Events());
    b_->VPN().Connect();
    auto end = w.WaitFor(
        kEventState,
        [](const ordered_json& d) { return IsStatus(d, "connected") || IsStatus(d, "error"); },
        40s);
    ASSERT_TRUE(end);
    ASSERT_EQ(end->data["status"], "connected") << end->data["selectionReason"];
    ASSERT_EQ(ProxyModeAndHost(), kOurs);
    ASSERT_EQ(b_->Core()->Children().size(), 1u);
  }
  std::uint32_t CorePid() {
    auto c = b_->Core()->Children();
    return c.empty() ? 0 : c.back();
  }
  // A request through the system proxy's address reaches the web server.
  bool ThroughTheCore() {
    httplib::Client client("127.0.0.1", web_port_);
    client.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
    client.set_connection_timeout(2);
    auto res = client.Get("/hello");
    return res && res->body == "through the core";
  }

  testmirror::TestMirror mirror_;
  httplib::Server web_;
  int web_port_ = 0;
  std::jthread web_thread_;
  TempDir root_;
  std::unique_ptr<Backend> b_;
};

TEST_F(CoreRecoveryTest, KilledCoreIsRestartedAndTrafficFlowsAgain) {
  Connect(/*kill_switch=*/false);
  const std::uint32_t first = CorePid();
  ASSERT_TRUE(ThroughTheCore());

  EventWatcher w(b_->Events());
  ASSERT_TRUE(KillCoreFromOutside(first));
  auto restarting = w.WaitForStatus(kStatusConnecting);
  ASSERT_TRUE(restarting);
  EXPECT_EQ(restarting->data["selectionReason"],
            std::string("Ядро остановилось (") + kKilledCoreExit + ") — перезапуск…");
  auto back = w.WaitFor(kEventState, [](const ordered_json& d) {
    return IsStatus(d, "connected") || IsStatus(d, "error");
  });
  ASSERT_TRUE(back);
  ASSERT_EQ(back->data["status"], "connected") << back->data["selectionReason"];
  EXPECT_EQ(back->data["selectionReason"], "Ядро перезапущено после сбоя: Прага (38 мс)");
  EXPECT_EQ(back->data["activeTag"], "prg-reality");
  EXPECT_NE(CorePid(), first);
  EXPECT_EQ(b_->Core()->Children().size(), 1u);
  EXPECT_EQ(ProxyModeAndHost(), kOurs);  // untouched throughout
  EXPECT_TRUE(ThroughTheCore());

  // The traffic loop carries on with the new core.
  ASSERT_TRUE(w.WaitFor(kEventTraffic));
  b_->VPN().Disconnect();
  EXPECT_EQ(ProxyModeAndHost(), kUsers);
}

// A core that dies every time it starts: after the restart budget, "error"; the kill switch
// decides whether the system proxy keeps pointing at our (dead) listener.
TEST_F(CoreRecoveryTest, CoreThatKeepsDyingEndsInErrorAndTheKillSwitchDecidesTheProxy) {
  struct Case {
    bool kill_switch;
    std::string proxy_after;  // while in "error"
    const char* tail;         // end of the message under the dial
  };
  const Case cases[] = {
      {true, kOurs,
       "Kill switch удерживает системный прокси: трафик остановлен, пока вы не отключитесь."},
      {false, kUsers, "Системный прокси возвращён к вашим настройкам."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kill_switch ? "kill switch on" : "kill switch off");
    // Every core the backend starts exits with status 3 a second after it started.
    ScopedEnv exit_after("LODESTEL_FAKECORE_EXIT_AFTER", "1");
    ScopedEnv status("LODESTEL_FAKECORE_EXIT_STATUS", "3");
    Connect(c.kill_switch, /*max_restarts=*/2);
    auto w = std::make_unique<EventWatcher>(b_->Events());
    auto end = w->WaitForStatus(kStatusError, 40s);
    ASSERT_TRUE(end);
    const std::string reason = end->data["selectionReason"];
    EXPECT_EQ(reason.rfind("Ядро не удалось перезапустить после сбоя", 0), 0u) << reason;
    EXPECT_NE(reason.find(c.tail), std::string::npos) << reason;
    int restarts = 0;
    for (const auto& e : w->Named(kEventState)) {
      restarts += e.data["status"] == "connected" &&
                  e.data["selectionReason"].get<std::string>().rfind("Ядро перезапущено", 0) == 0;
    }
    EXPECT_EQ(restarts, 2);  // each restarted core came up, then died again
    EXPECT_TRUE(b_->Core()->Children().empty());
    EXPECT_EQ(ProxyModeAndHost(), c.proxy_after);
    EXPECT_FALSE(ThroughTheCore());

    // Disconnect gives the user's settings back in both cases.
    EXPECT_EQ(b_->VPN().Disconnect().status, "disconnected");
    EXPECT_EQ(ProxyModeAndHost(), kUsers);
    w.reset();  // unsubscribes from the hub before the backend goes
    b_->Shutdown();
    b_.reset();
  }
}

TEST_F(CoreRecoveryTest, TurningTheKillSwitchOffReleasesTheProxy) {
  ScopedEnv exit_after("LODESTEL_FAKECORE_EXIT_AFTER", "1");
  Connect(/*kill_switch=*/true, /*max_restarts=*/0);  // the first death is final
  EventWatcher w(b_->Events());
  ASSERT_TRUE(w.WaitForStatus(kStatusError, 20s));
  EXPECT_EQ(ProxyModeAndHost(), kOurs);
  DesktopOptions off;
  off.KillSwitch = false;
  b_->VPN().SetDesktopOptions(off);
  // The give-up may still be finishing when the switch goes off: then the toggle's release runs
  // right after it, not inside this call.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ProxyModeAndHost() != kUsers && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ProxyModeAndHost(), kUsers);
}

// After the kill switch held the proxy, a new connect owns it again: turning the switch off
// while connected must not hand the user's settings back under a working connection.
TEST_F(CoreRecoveryTest, ReconnectAfterTheKillSwitchHeldKeepsTheProxyWhenTheSwitchGoesOff) {
  {
    ScopedEnv exit_after("LODESTEL_FAKECORE_EXIT_AFTER", "1");
    ScopedEnv once("LODESTEL_FAKECORE_FAULT_ONCE", (root_.path() / "fault-once").string());
    Connect(/*kill_switch=*/true, /*max_restarts=*/0);
  }
  EventWatcher w(b_->Events());
  ASSERT_TRUE(w.WaitForStatus(kStatusError, 20s));
  ASSERT_EQ(ProxyModeAndHost(), kOurs);
  b_->VPN().Connect();  // the fault was once: this core runs
  ASSERT_TRUE(w.WaitForStatus(kStatusConnected, 40s));
  DesktopOptions off;
  off.KillSwitch = false;
  b_->VPN().SetDesktopOptions(off);
  EXPECT_EQ(ProxyModeAndHost(), kOurs);
  EXPECT_TRUE(ThroughTheCore());
}

// A core whose control API stops answering while its process runs is stopped and restarted.
TEST_F(CoreRecoveryTest, HungControlApiCountsAsADeadCore) {
  ScopedEnv stop_after("LODESTEL_FAKECORE_API_STOP_AFTER", "1");
  ScopedEnv once("LODESTEL_FAKECORE_FAULT_ONCE", (root_.path() / "fault-once").string());
  Connect(/*kill_switch=*/false);
  const std::uint32_t first = CorePid();
  EventWatcher w(b_->Events());
  auto restarting = w.WaitForStatus(kStatusConnecting, 30s);
  ASSERT_TRUE(restarting);
  EXPECT_EQ(restarting->data["selectionReason"],
            "Ядро остановилось (контроллер ядра не отвечает) — перезапуск…");
  auto back = w.WaitForStatus(kStatusConnected, 30s);
  ASSERT_TRUE(back) << b_->VPN().GetState().selectionReason;
  EXPECT_NE(CorePid(), first);
  EXPECT_EQ(b_->Core()->Children().size(), 1u);
  EXPECT_EQ(ProxyModeAndHost(), kOurs);
  EXPECT_TRUE(ThroughTheCore());
}

// A Disconnect while the restart waits for the new core wins: no core, the user's proxy back.
TEST_F(CoreRecoveryTest, DisconnectDuringRestartLeavesNothingBehind) {
  // Long pauses between readiness checks: the restart is still waiting when Disconnect comes.
  Connect(/*kill_switch=*/true, /*max_restarts=*/3, /*ready_pause=*/2s);
  EventWatcher w(b_->Events());
  ASSERT_TRUE(KillCoreFromOutside(CorePid()));
  ASSERT_TRUE(w.WaitForStatus(kStatusConnecting));
  EXPECT_EQ(b_->VPN().Disconnect().status, "disconnected");
  for (int i = 0; i < 5000 && b_->Tasks().Running() > 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(b_->Tasks().Running(), 0u);
  EXPECT_TRUE(b_->Core()->Children().empty());
  EXPECT_EQ(b_->VPN().GetState().status, "disconnected");
  EXPECT_EQ(ProxyModeAndHost(), kUsers);
}

// The log of a whole run (connect, a kill of the core and its recovery, a re-probe whose delay
// tests the core refuses on its standard error, disconnect) names each step, holds the core's
// own words, and carries no secret of the profile or the generated configuration; nor does the
// support report. The hidden window hears of the loss once and of the restore once.
TEST_F(CoreRecoveryTest, LogOfAWholeRunNamesEveryStepAndNoSecret) {
  json profile = testing::TestProfile();
  // Secrets long enough to be told apart from ordinary text.
  profile["exit"]["hy2"]["password"] = "hy2-Passw0rd-Long";
  profile["exit"]["hy2"]["salamander"] = "salamander-Obfs-Key";
  ASSERT_TRUE(PublishProfileAndCore(mirror_, profile));
  Connect(/*kill_switch=*/false);
  std::mutex notices_mu;
  std::vector<std::string> notices;
  b_->SetWindowHidden(true);
  b_->Notices().SetSink([&](const std::string& title, const std::string&) {
    std::lock_guard lock(notices_mu);
    notices.push_back(title);
  });

  EventWatcher w(b_->Events());
  ASSERT_TRUE(KillCoreFromOutside(CorePid()));
  ASSERT_TRUE(w.WaitForStatus(kStatusConnecting));
  auto back = w.WaitFor(kEventState, [](const ordered_json& d) {
    return IsStatus(d, "connected") || IsStatus(d, "error");
  });
  ASSERT_TRUE(back);
  ASSERT_EQ(back->data["status"], "connected") << back->data["selectionReason"];
  b_->VPN().ReprobeAll();
  ASSERT_TRUE(
      w.WaitFor(kEventReprobeProgress, [](const ordered_json& d) { return d["finished"] == true; }));
  const json config = ParseJsonLenient(
      testing::ReadTextFile(fs::path(b_->RuntimeDir) / std::string(kCoreConfigFileName)));
  b_->VPN().Disconnect();

  const std::string log = b_->Log().ReadAll();
  const std::string report = b_->Diag().SupportReportText();
  const std::vector<std::pair<const char*, std::string>> entries = {
      {"connect start", " ms started"},
      {"profile", "profile fetched from the mirrors"},
      {"config", "core configuration written"},
      {"core start", "core started, pid "},
      {"api", "core control API answers"},
      {"route", "route prg-reality selected in the core"},
      {"proxy", ") enabled: 127.0.0.1:13808"},
      {"connected", "connected on prg-reality"},
#ifdef _WIN32
      {"core exit", "ended on its own: exit status 0xC0000005"},
#else
      {"core exit", "ended on its own: killed by signal 9"},
#endif
      {"recovery", "recovery: started: "},
      {"recovered", "recovery: connected again on prg-reality after "},
#ifndef _WIN32
      // The core's standard error is captured on Linux only so far.
      {"core stderr", "refuses non-loopback server"},
#endif
      {"disconnect", "connect: disconnect asked"},
      {"proxy back", ", disconnect)"},
  };
  for (const auto& [what, text] : entries) {
    EXPECT_NE(log.find(text), std::string::npos) << what << "\n" << log;
  }
  std::vector<std::string> secrets = SecretsInConfig(profile);
  for (std::string& s : SecretsInConfig(config)) secrets.push_back(std::move(s));
  ASSERT_GE(secrets.size(), 10u);
  ASSERT_TRUE(config["experimental"]["clash_api"]["secret"].is_string());
  secrets.push_back(config["experimental"]["clash_api"]["secret"].get<std::string>());
  for (const std::string& secret : secrets) {
    if (secret.size() < 4) continue;  // "ws" and the like read as ordinary words
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  }
  std::lock_guard lock(notices_mu);
  EXPECT_EQ(notices, (std::vector<std::string>{std::string(kNoticeLostTitle),
                                                std::string(kNoticeRestoredTitle)}));
}

}  // namespace
}  // namespace lodestel::backend
