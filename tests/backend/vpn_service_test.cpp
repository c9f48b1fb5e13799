// The connection engine in simulation mode: connect, disconnect, switching, re-probe and the
// preference setters, against a real backend in a temporary runtime directory.
#include "backend/vpn_service.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "backend/backend.h"
#include "engine_test_util.h"
#include "settings/settings.h"
#include "test_support.h"

namespace lodestel::backend {
namespace {

using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using namespace std::chrono_literals;

bool Finished(const ordered_json& d) { return d.value("finished", false); }

// Waits (bounded) until `pred` holds; the engine's tasks end on their own shortly.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class VPNServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { b_ = Backend::NewBackend(dir_.str(), /*smoke_mode=*/true); }
  void TearDown() override {
    b_->Shutdown();
    b_.reset();
  }
  VPNService& vpn() { return b_->VPN(); }
  settings::Settings Saved() { return settings::LoadSettings(dir_.str()).value(); }
  // Connects and waits for "connected".
  void ConnectNow() {
    EventWatcher w(b_->Events());
    vpn().Connect();
    ASSERT_TRUE(w.WaitForStatus(kStatusConnected));
  }

  ScopedEnv no_isolation_{"ZELQ_RUNTIME_DIR", std::nullopt};
  TempDir dir_;
  std::unique_ptr<Backend> b_;
};

TEST_F(VPNServiceTest, SimulatedConnectOnDefaults) {
  EventWatcher w(b_->Events());
  AppState s = vpn().Connect();
  EXPECT_EQ(s.status, "connecting");

  auto connected = w.WaitForStatus(kStatusConnected);
  ASSERT_TRUE(connected);
  const auto progress = w.Named(kEventProbeProgress);
  ASSERT_EQ(progress.size(), 3u);
  const char* labels[] = {"Проверка каналов: 1 из 3 (Прага)…",
                          "Проверка каналов: 2 из 3 (Финляндия-1)…",
                          "Проверка каналов: 3 из 3 (TLS 204 OK)…"};
  const double fills[] = {0.34, 0.68, 0.96};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(progress[i].data["step"], i + 1);
    EXPECT_EQ(progress[i].data["total"], 3);
    EXPECT_EQ(progress[i].data["label"], labels[i]);
    EXPECT_DOUBLE_EQ(progress[i].data["progress"].get<double>(), fills[i]);
  }
  const ordered_json& st = connected->data;
  EXPECT_EQ(st["activeTag"], "prg-reality");
  EXPECT_EQ(st["selectionReason"], "Автовыбор EWMA: Прага (38 мс, стабильный канал)");
  EXPECT_EQ(st["pingMs"], 38);
  EXPECT_EQ(Saved().last_winner, "prg-reality");

  // The loop's first tick: the simulated wave at phase 0.45.
  auto traffic = w.WaitFor(kEventTraffic);
  ASSERT_TRUE(traffic);
  EXPECT_DOUBLE_EQ(traffic->data["rxMbps"].get<double>(), 20.36);
  EXPECT_DOUBLE_EQ(traffic->data["txMbps"].get<double>(), 5.82);
  EXPECT_EQ(traffic->data["pingMs"], 38);

  AppState d = vpn().Disconnect();
  EXPECT_EQ(d.status, "disconnected");
  EXPECT_EQ(d.selectionReason, "");
  EXPECT_FALSE(d.canUndoSwitch);
}

TEST_F(VPNServiceTest, ConnectWhileConnectingOrConnectedDoesNothing) {
  vpn().Connect();
  auto [seq, _] = b_->Events().Poll(0);
  EXPECT_EQ(vpn().Connect().status, "connecting");
  // No state event from the second call (the task's own progress events may follow).
  auto [seq2, evs] = b_->Events().Poll(seq);
  for (const auto& e : evs) EXPECT_NE(e.name, kEventState);
  vpn().Disconnect();
  ConnectNow();
  auto [seq3, __] = b_->Events().Poll(0);
  EXPECT_EQ(vpn().Connect().status, "connected");
  EXPECT_EQ(b_->Events().Poll(0).first, seq3);
}

TEST_F(VPNServiceTest, DisconnectOvertakesConnectTask) {
  // Connect, Disconnect and Connect again quickly: only the last task may mark the backend
  // connected, and the first never overrides the status.
  for (int round = 0; round < 5; ++round) {
    EventWatcher w(b_->Events());
    vpn().Connect();
    EXPECT_EQ(vpn().Disconnect().status, "disconnected");
    vpn().Connect();
    ASSERT_TRUE(w.WaitForStatus(kStatusConnected));
    // The overtaken task backed out: exactly one transition to "connected".
    int connected = 0;
    for (const auto& e : w.Named(kEventState)) connected += e.data["status"] == "connected";
    EXPECT_EQ(connected, 1);
    vpn().Disconnect();
    EXPECT_EQ(vpn().GetState().status, "disconnected");
  }
}

TEST_F(VPNServiceTest, DisconnectDuringSimulatedConnectStaysDisconnected) {
  vpn().Connect();
  vpn().Disconnect();
  // Shutdown joins the overtaken task; it must not have marked anything connected.
  b_->Tasks().Shutdown();
  EXPECT_EQ(vpn().GetState().status, "disconnected");
}

TEST_F(VPNServiceTest, ForceSwitchTwiceThenUndoWithCooldown) {
  AppState a = vpn().ForceSwitch();
  EXPECT_EQ(a.activeTag, "exit-hy2");
  EXPECT_EQ(a.status, "connected");  // simulation mode brings the status up
  EXPECT_EQ(a.pingMs, 44);
  EXPECT_TRUE(a.canUndoSwitch);
  AppState b = vpn().ForceSwitch();
  EXPECT_EQ(b.activeTag, "exit-reality-max");
  AppState u = vpn().UndoLastAutoSwitch();
  EXPECT_EQ(u.activeTag, "exit-hy2");
  EXPECT_FALSE(u.canUndoSwitch);
  EXPECT_EQ(u.pingMs, 44);  // undo shows the restored route's ping
  AppState c = vpn().ForceSwitch();
  EXPECT_NE(c.activeTag, "exit-reality-max");  // cooling down
  EXPECT_NE(c.activeTag, "exit-hy2");
}

TEST_F(VPNServiceTest, ReprobePicksFastestStoredPing) {
  EventWatcher w(b_->Events());
  ordered_json r = vpn().ReprobeAll();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["started"], true);
  EXPECT_EQ(r["inProgress"], true);
  EXPECT_EQ(r["total"], 7);

  // A second call while the first runs starts nothing and emits nothing.
  auto [seq, _] = b_->Events().Poll(0);
  ordered_json again = vpn().ReprobeAll();
  EXPECT_EQ(again["started"], false);
  EXPECT_EQ(again["inProgress"], true);
  EXPECT_EQ(again["total"], 7);

  auto fin =
      w.WaitFor(kEventReprobeProgress, [](const ordered_json& d) { return d["finished"] == true; });
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->data["done"], 7);
  EXPECT_EQ(fin->data["remaining"], 0);
  EXPECT_EQ(fin->data["inProgress"], false);
  EXPECT_GE(fin->data["elapsedSec"].get<double>(), 0.1);
  int per_route = 0;
  for (const auto& e : w.Named(kEventReprobeProgress)) per_route += e.data.contains("tag");
  EXPECT_EQ(per_route, 7);

  AppState s = vpn().GetState();
  EXPECT_EQ(s.activeTag, "msk-bridge");
  EXPECT_EQ(s.selectionReason, "Быстрый замер: 22 мс");
  EXPECT_EQ(s.pingMs, 22);
  for (const auto& route : s.routes) EXPECT_EQ(route.Health, "ok") << route.Tag;
  EXPECT_EQ(s.status, "disconnected");
  EXPECT_EQ(vpn().ReprobeAll()["started"], true);  // the flag was released
}

TEST_F(VPNServiceTest, ReprobeWithPinKeepsRoute) {
  vpn().SetPinnedServer("exit-tuic");
  EventWatcher w(b_->Events());
  vpn().ReprobeAll();
  ASSERT_TRUE(w.WaitFor(kEventReprobeProgress,
                        [](const ordered_json& d) { return d["finished"] == true; }));
  AppState s = vpn().GetState();
  EXPECT_EQ(s.activeTag, "exit-tuic");
  EXPECT_EQ(s.pingMs, 52);
}

TEST_F(VPNServiceTest, ShutdownDuringReprobeJoins) {
  vpn().ReprobeAll();
  b_->Shutdown();  // cancels the probes and joins the task
  EXPECT_EQ(b_->Tasks().Running(), 0u);
  EXPECT_EQ(vpn().ReprobeAll()["started"], false);
}

TEST_F(VPNServiceTest, ExitPreferenceNormalised) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  EU ", "eu"}, {"ru", "ru"}, {"yc", "auto"}, {"", "auto"}, {"Auto", "auto"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    vpn().SetPinnedServer("exit-tuic");
    ordered_json r = vpn().SetExitPreference(c.in);
    EXPECT_EQ(r["ok"], true);
    EXPECT_EQ(r["exitPreference"], c.want);
    EXPECT_EQ(r["state"]["pinnedServer"], "");
    EXPECT_EQ(Saved().exit_preference, c.want);
    EXPECT_EQ(Saved().pinned_server, "");
    // Disconnected: the displayed route stays.
    EXPECT_EQ(r["state"]["activeTag"], "exit-tuic");
  }
}

TEST_F(VPNServiceTest, ExitPreferenceWhileConnectedSwitchesGroup) {
  ConnectNow();
  vpn().SetPinnedServer("msk-bridge");
  ordered_json eu = vpn().SetExitPreference("eu");
  EXPECT_EQ(eu["state"]["activeTag"], "prg-reality");
  EXPECT_EQ(eu["state"]["selectionReason"], "Выбрана группа: Прага");
  EXPECT_EQ(eu["state"]["pingMs"], 38);

  vpn().SetPinnedServer("msk-bridge");
  ordered_json autop = vpn().SetExitPreference("auto");
  EXPECT_EQ(autop["state"]["activeTag"], "msk-bridge");  // still eligible: kept
}

TEST_F(VPNServiceTest, PinnedServer) {
  ordered_json r = vpn().SetPinnedServer("exit-tuic");
  EXPECT_EQ(r["pinnedServer"], "exit-tuic");
  EXPECT_EQ(r["state"]["activeTag"], "exit-tuic");
  EXPECT_EQ(r["state"]["selectionReason"], "Выбран узел: Финляндия-1 (TUIC)");
  EXPECT_EQ(r["state"]["pingMs"], 52);

  ordered_json a = vpn().SetPinnedServer("auto");
  EXPECT_EQ(a["pinnedServer"], "auto");
  EXPECT_EQ(a["state"]["activeTag"], "exit-tuic");
  EXPECT_EQ(Saved().pinned_server, "auto");

  ordered_json unknown = vpn().SetPinnedServer(" msk-bridge");  // stored untrimmed, no match
  EXPECT_EQ(unknown["pinnedServer"], " msk-bridge");
  EXPECT_EQ(unknown["state"]["activeTag"], "exit-tuic");
}

TEST_F(VPNServiceTest, SplitTunnelApps) {
  ordered_json r =
      vpn().SetSplitTunnelApps({" game.exe", "game.exe ", "", "  ", "Game.exe", "bank.exe"});
  const std::vector<std::string> want = {"game.exe", "Game.exe", "bank.exe"};
  EXPECT_EQ(r["apps"].get<std::vector<std::string>>(), want);
  EXPECT_EQ(Saved().split_processes, want);
  EXPECT_EQ(vpn().SetSplitTunnelApps({})["state"]["splitTunnelApps"], ordered_json::array());
}

TEST_F(VPNServiceTest, ThemeAndLowData) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case c : {Case{"light", "light"}, Case{"Light", "dark"}, Case{"", "dark"},
                       Case{"solarized", "dark"}}) {
    ordered_json r = vpn().SetTheme(c.in);
    EXPECT_EQ(r["theme"], c.want) << c.in;
    EXPECT_EQ(Saved().theme_mode, c.want);
  }
  ordered_json l = vpn().SetLowDataMode(true, false);
  EXPECT_EQ(l["lowDataMode"], true);
  EXPECT_EQ(l["lowDataAutoOnYC"], false);
  EXPECT_TRUE(Saved().low_data_mode);
  EXPECT_FALSE(Saved().low_data_auto_on_yc);
}

TEST_F(VPNServiceTest, DesktopOptions) {
  const std::string before = settings::EncodeSettings(Saved());
  DesktopOptions only_kill;
  only_kill.KillSwitch = true;
  ordered_json r = vpn().SetDesktopOptions(only_kill);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["state"]["killSwitch"], true);
  settings::Settings want = settings::LoadSettings(dir_.str()).value();
  want.kill_switch_enabled = false;
  EXPECT_EQ(settings::EncodeSettings(want), before);  // nothing else changed

  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case c : {Case{" TUN ", "tun"}, Case{"system", "proxy"}, Case{"", "proxy"}}) {
    DesktopOptions o;
    o.TunnelMode = c.in;
    EXPECT_EQ(vpn().SetDesktopOptions(o)["state"]["tunnelMode"], c.want);
    EXPECT_EQ(Saved().proxy_mode, c.want);
  }
  DesktopOptions all;
  all.Autostart = true;  // simulation mode: stored, the machine is left alone
  all.AutoConnect = true;
  vpn().SetDesktopOptions(all);
  EXPECT_TRUE(Saved().autostart_enabled);
  EXPECT_TRUE(Saved().auto_connect);
  // An empty request still saves and emits.
  auto [seq, _] = b_->Events().Poll(0);
  vpn().SetDesktopOptions({});
  EXPECT_EQ(b_->Events().Poll(0).first, seq + 1);
}

TEST_F(VPNServiceTest, RunningAppsBounded) {
  auto apps = vpn().GetRunningApps();
  EXPECT_LE(apps.size(), 48u);
}

TEST_F(VPNServiceTest, TrafficPausesWhileHidden) {
  b_->SetWindowHidden(true);
  EventWatcher w(b_->Events());
  ConnectNow();
  EXPECT_FALSE(w.WaitFor(kEventTraffic, nullptr, std::chrono::milliseconds(2500)));
  b_->SetWindowHidden(false);
  EXPECT_TRUE(w.WaitFor(kEventTraffic));
}

// A re-probe asked for on "finished" starts; while it runs, no third one may start (the first
// task's way out must not release the flag the second one holds).
TEST_F(VPNServiceTest, ReprobeAskedForOnFinishedRunsAlone) {
  std::recursive_mutex mu;  // the re-probe asked for here emits from inside the emitter
  ordered_json second;
  b_->Events().SetShellEmitter([&](const std::string& n, const ordered_json& d, std::uint64_t) {
    std::lock_guard lock(mu);
    if (n == kEventReprobeProgress && Finished(d) && second.is_null()) second = vpn().ReprobeAll();
  });
  EventWatcher w(b_->Events());
  ASSERT_EQ(vpn().ReprobeAll()["started"], true);
  ASSERT_TRUE(w.WaitFor(kEventReprobeProgress, Finished));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(second["started"], true);
  }
  // The first task has returned; only the second one runs.
  ASSERT_TRUE(Eventually([&] { return b_->Tasks().Running() <= 1; }));
  EXPECT_EQ(vpn().ReprobeAll()["started"], false);
  ASSERT_TRUE(w.WaitFor(kEventReprobeProgress, Finished));
  b_->Events().SetShellEmitter(nullptr);
}

// Work asked for while quitting is refused and leaves no state that nothing will ever end.
TEST_F(VPNServiceTest, WorkAskedForAfterShutdownIsRefusedCleanly) {
  b_->Shutdown();
  EventWatcher w(b_->Events());
  EXPECT_EQ(vpn().Connect().status, "disconnected");
  EXPECT_EQ(vpn().GetState().status, "disconnected");
  ordered_json r = vpn().ReprobeAll();
  EXPECT_EQ(r["started"], false);
  auto fin = w.WaitFor(kEventReprobeProgress, Finished, 1s);
  ASSERT_TRUE(fin);  // the page's re-probe button is released
  EXPECT_EQ(fin->data["inProgress"], false);
}

// Connect and Disconnect from two threads: once all is quiet, the newest state event the page
// holds is the backend's state.
TEST_F(VPNServiceTest, NewestStateEventMatchesStateUnderRacingConnectAndDisconnect) {
  vpn().connect_timings.simulated_step = 0ms;
  for (int round = 0; round < 200; ++round) {
    std::thread other([&] {
      if (round % 2) {
        vpn().Connect();
      } else {
        vpn().Disconnect();
      }
    });
    if (round % 2) {
      vpn().Disconnect();
    } else {
      vpn().Connect();
    }
    other.join();
    // A stale state numbered last would stay on the page for good: nothing corrects it later.
    auto newest = [&] {
      std::string last;
      for (const auto& e : b_->Events().Poll(0).second) {
        if (e.name == kEventState) last = e.data["status"];
      }
      return last;
    };
    ASSERT_TRUE(Eventually(
        [&] {
          const std::string st = vpn().GetState().status;
          return st != kStatusConnecting && newest() == st;
        },
        3s))
        << "round " << round << ": newest event " << newest() << ", state "
        << vpn().GetState().status;
  }
}

// Starts that overlap leave one loop, which a stop ends: no loop that nobody stops.
TEST_F(VPNServiceTest, OverlappingTrafficLoopStartsLeaveOneLoop) {
  for (int i = 0; i < 200; ++i) {
    std::thread other([&] { b_->startTrafficLoop(); });
    b_->startTrafficLoop();
    other.join();
  }
  EXPECT_LE(b_->Tasks().Running(), 1u);
  b_->stopTrafficLoop();
  EXPECT_TRUE(Eventually([&] { return b_->Tasks().Running() == 0; }));
}

// Whether the desktop's autostart entry exists: the XDG autostart file, or the Run value.
bool AutostartEntryExists(const std::filesystem::path& xdg_entry) {
#ifdef _WIN32
  DWORD size = 0;
  return ::RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                        L"Lodestel", RRF_RT_REG_SZ, nullptr, nullptr, &size) == ERROR_SUCCESS;
#else
  return std::filesystem::exists(xdg_entry);
#endif
}

// Outside simulation the autostart entry follows the saved setting even when toggles race.
TEST(VPNServiceDesktopTest, AutostartEntryAgreesWithSettingUnderRacingToggles) {
  TempDir home;
  ScopedEnv no_isolation("ZELQ_RUNTIME_DIR", std::nullopt);
  ScopedEnv config("XDG_CONFIG_HOME", (home.path() / "config").string());
  ScopedEnv gsettings("GSETTINGS_BACKEND", "memory");  // the quit's proxy restore stays here
  auto b = Backend::NewBackend((home.path() / "runtime").string(), /*smoke_mode=*/false);
  const auto entry = home.path() / "config" / "autostart" / "lodestel.desktop";
  for (int round = 0; round < 50; ++round) {
    auto set = [&](bool on) {
      DesktopOptions o;
      o.Autostart = on;
      b->VPN().SetDesktopOptions(o);
    };
    std::thread other([&] { set(round % 2 == 0); });
    set(round % 2 != 0);
    other.join();
    const bool saved = settings::LoadSettings(b->RuntimeDir)->autostart_enabled;
    ASSERT_EQ(AutostartEntryExists(entry), saved) << "round " << round;
    ASSERT_EQ(b->VPN().GetState().autostart, saved);
  }
  b->Shutdown();
}

}  // namespace
}  // namespace lodestel::backend
