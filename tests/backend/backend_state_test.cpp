/*
 * Tests that a backend built over a temporary runtime directory reports a snapshot matching its
 * defaults or a saved settings.json, and that the snapshot's JSON keeps a fixed key order and
 * escapes HTML characters. They also cover EventHub: its bounded history, its per-subscriber
 * queues with their own overflow, and a shell emitter that sees only later events. Every backend
 * here is built with FixedNetwork, so networkType does not depend on the host.
 */
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "test_support.h"

namespace lodestel::backend {
namespace {

using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// The detector returns a fixed pair, so the snapshot's networkType is always "wifi" whatever
// network the test machine has.
BackendOptions FixedNetwork() {
  BackendOptions o;
  o.network_detector = [] { return std::pair<std::string, std::string>{"wifi", "Wi-Fi"}; };
  return o;
}

TEST(BackendState, FreshInstallSnapshot) {
  TempDir dir;
  // The desktop is pinned to XFCE, which is why the non-Windows branch below expects proxyControl
  // to be "none".
  lodestel::testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "XFCE");
  // The second argument is smoke mode, off here; the mapping tests pass true and expect smokeMode
  // set.
  auto b = Backend::NewBackend(dir.str(), false, FixedNetwork());
  AppState s = b->snapshotState();
  EXPECT_EQ(s.status, "disconnected");
  EXPECT_EQ(s.pingMs, 38);
  EXPECT_EQ(s.activeTag, "prg-reality");
  EXPECT_EQ(s.activeNodeName, "Прага");
  EXPECT_EQ(s.protocolBadge, "Защита канала: REALITY uTLS(chrome) • :443");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_EQ(s.tunnelMode, "proxy");
  EXPECT_EQ(s.bootMs, 0);
  EXPECT_EQ(s.version, "3.5.3");
  EXPECT_EQ(s.networkType, "wifi");
  EXPECT_EQ(s.routes.size(), 7u);
  ordered_json j = AppStateToJson(s);
  EXPECT_EQ(j["splitTunnelApps"], ordered_json::array());  // [] and never null
  std::vector<std::string> keys;
  // ordered_json iterates in insertion order, so keys lists the fields in the order AppStateToJson
  // writes them, and the index checks below pin that order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "status");
  EXPECT_EQ(keys[5], "pingMs");
  EXPECT_EQ(keys[16], "notifications");
  EXPECT_EQ(keys[17], "tunnelMode");
  EXPECT_EQ(keys[18], "tunnelEngaged");
  EXPECT_EQ(keys[19], "tunAvailable");
  EXPECT_EQ(keys[27], "smokeMode");
  EXPECT_EQ(keys[28], "proxyControl");
  EXPECT_EQ(keys.back(), "platform");
  EXPECT_EQ(keys[keys.size() - 2], "captivePortalUrl");
  EXPECT_EQ(keys.size(), 31u);
  // Disconnected: no tunnel engaged; no helper in a test's environment.
  EXPECT_EQ(j["tunnelEngaged"], "");
  EXPECT_EQ(j["tunAvailable"], false);
#ifdef _WIN32
  EXPECT_EQ(j["proxyControl"], "windows");  // the registry's Internet Settings
  EXPECT_EQ(j["platform"]["kind"], "windows");
  EXPECT_EQ(j["platform"]["name"], "Windows");
#else
  EXPECT_EQ(j["proxyControl"], "none");  // XFCE has no system proxy to set
  // This build runs on Linux and names the system the way its os-release does.
  EXPECT_EQ(j["platform"]["kind"], "linux");
  EXPECT_EQ(j["platform"]["name"], platform::LinuxSystemFromRoot("/").name);
#endif
  EXPECT_FALSE(j["platform"]["name"].get<std::string>().empty());
}

// file is the raw settings.json text; theme, tunnel and active are the snapshot values expected
// from it.
struct MappingCase {
  const char* file;
  const char* theme;
  const char* tunnel;
  const char* active;
};

class BackendMapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(BackendMapping, SettingsShowAsStated) {
  TempDir dir;
  WriteTextFile(dir.path() / "settings.json", GetParam().file);
  auto b = Backend::NewBackend(dir.str(), true, FixedNetwork());
  AppState s = b->snapshotState();
  EXPECT_EQ(s.theme, GetParam().theme);
  EXPECT_EQ(s.tunnelMode, GetParam().tunnel);
  EXPECT_EQ(s.activeTag, GetParam().active);
  EXPECT_TRUE(s.smokeMode);
}

// Matching is exact: "Light" with a capital falls back to "dark", "system" falls back to "proxy",
// and only "light" and "tun" are taken as written.
INSTANTIATE_TEST_SUITE_P(
    Table, BackendMapping,
    ::testing::Values(
        MappingCase{R"({"theme_mode":"Light"})", "dark", "proxy", "prg-reality"},
        MappingCase{R"({"theme_mode":"light","proxy_mode":"tun"})", "light", "tun", "prg-reality"},
        MappingCase{R"({"proxy_mode":"system"})", "dark", "proxy", "prg-reality"},
        MappingCase{R"({"last_winner":"msk-bridge"})", "dark", "proxy", "msk-bridge"},
        // An unknown saved winner is still set; the first route is shown.
        MappingCase{R"({"last_winner":"gone-route"})", "dark", "proxy", "prg-reality"}));

TEST(BackendState, EncodedStateEscapesHtmlCharacters) {
  TempDir dir;
  WriteTextFile(dir.path() / "settings.json", R"({"split_processes":["</script>&.exe"]})");
  auto b = Backend::NewBackend(dir.str(), true, FixedNetwork());
  std::string text = EncodeAppState(b->snapshotState());
  EXPECT_EQ(text.find("</script>"), std::string::npos);
  EXPECT_NE(text.find("\\u003c/script\\u003e\\u0026.exe"), std::string::npos);
}

TEST(BackendState, EmitStateWithoutWindowStillEmitsAndTrayFollowsWhenSet) {
  TempDir dir;
  auto b = Backend::NewBackend(dir.str(), true, FixedNetwork());
  b->emitState();
  // Poll(0) returns the latest sequence number and every event after 0; seq 1 means exactly one
  // event was emitted, even with no window callbacks set.
  auto [seq, events] = b->Events().Poll(0);
  ASSERT_EQ(seq, 1u);
  EXPECT_EQ(events[0].name, "zelq:state");
  EXPECT_EQ(events[0].data["status"], "disconnected");
  std::string tray;
  // Only the first callback, which receives the status string, is set; the other two are null.
  b->SetWindowCallbacks([&](const std::string& s) { tray = s; }, nullptr, nullptr);
  b->emitState();
  EXPECT_EQ(tray, "disconnected");
}

// After 70 emits only the last 64 remain, so the oldest kept is 70 - 64 + 1 = 7. Polling at or
// past the latest seq returns nothing but still reports 70, and Poll(68) yields 69 and 70.
TEST(EventHub, HistoryKeepsTheLast64) {
  EventHub hub;
  for (int i = 0; i < 70; ++i) hub.Emit("zelq:traffic", ordered_json{{"i", i}});
  auto [seq, events] = hub.Poll(0);
  EXPECT_EQ(seq, 70u);
  ASSERT_EQ(events.size(), 64u);
  EXPECT_EQ(events.front().seq, 7u);
  EXPECT_EQ(events.back().seq, 70u);
  EXPECT_TRUE(hub.Poll(70).second.empty());
  EXPECT_EQ(hub.Poll(500).first, 70u);
  EXPECT_EQ(hub.Poll(68).second.size(), 2u);
}

// Each subscriber has its own queue holding at most 32 messages. The slow one never pops, so it
// keeps seqs 1 to 32 and drops the rest, while the fast one pops every message and sees all 40.
TEST(EventHub, SlowSubscriberLosesOnlyItsOwnOverflow) {
  EventHub hub;
  auto [slow, unsub_slow] = hub.Subscribe();
  auto [fast, unsub_fast] = hub.Subscribe();
  std::vector<std::uint64_t> fast_seen;
  for (int i = 0; i < 40; ++i) {
    hub.Emit("zelq:state", ordered_json::object());
    auto m = fast->Pop(std::chrono::milliseconds(0));
    ASSERT_TRUE(m.has_value());
    fast_seen.push_back(m->seq);
  }
  EXPECT_EQ(fast_seen.size(), 40u);
  EXPECT_EQ(slow->Size(), 32u);
  EXPECT_EQ(slow->Pop(std::chrono::milliseconds(0))->seq, 1u);
  unsub_slow();
  hub.Emit("zelq:state", ordered_json::object());
  // One Pop took seq 1 out, leaving 31. The emit after unsubscribing adds nothing.
  EXPECT_EQ(slow->Size(), 31u);  // removed: nothing more arrives
  unsub_fast();
}

// The first emit, seq 1, happens before the emitter is installed, so only seq 2 reaches it. The
// history still holds both.
TEST(EventHub, ShellEmitterGetsEventsAfterInstallOnly) {
  EventHub hub;
  hub.Emit("zelq:state", ordered_json::object());
  std::vector<std::string> scripts;
  hub.SetShellEmitter([&](const std::string& n, const ordered_json& d, std::uint64_t seq) {
    if (auto s = BuildShellEmitScript(n, d, seq)) scripts.push_back(*s);
  });
  hub.Emit("zelq:diag-step", ordered_json{{"title", "<b>&"}});
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0],
            "window.__zelqEmit && window.__zelqEmit(\"zelq:diag-step\", "
            "{\"title\":\"\\u003cb\\u003e\\u0026\"}, 2);");
  EXPECT_EQ(hub.Poll(0).second.size(), 2u);
}

// Settings the snapshot shows as they are, beyond the theme and tunnel mappings above.
TEST(BackendState, FlagsAndListsAsSaved) {
  TempDir dir;
  WriteTextFile(dir.path() / "settings.json",
                R"({"proxy_mode":"TUN","compact_mode":true,"auto_connect":true,)"
                R"("kill_switch_enabled":true,"autostart_enabled":true,"low_data_mode":true,)"
                R"("low_data_auto_on_yc":false,"exit_preference":"fastest",)"
                R"("pinned_server":"prg-reality","split_processes":["a.exe","b.exe"]})");
  auto b = Backend::NewBackend(dir.str(), true, FixedNetwork());
  AppState s = b->snapshotState();
  // "TUN" in capitals does not count as the tunnel mode.
  EXPECT_EQ(s.tunnelMode, "proxy");  // only exactly "tun" is the tunnel
  EXPECT_TRUE(s.compactMode && s.autoConnect && s.killSwitch && s.autostart && s.lowDataMode);
  EXPECT_FALSE(s.lowDataAutoOnYC);
  EXPECT_EQ(s.exitPreference, "fastest");
  EXPECT_EQ(s.pinnedServer, "prg-reality");
  EXPECT_EQ(s.splitTunnelApps, (std::vector<std::string>{"a.exe", "b.exe"}));
}

TEST(BackendState, EmitStateCallsTheTrayOutsideTheLock) {
  TempDir dir;
  auto b = Backend::NewBackend(dir.str(), true, FixedNetwork());
  std::vector<std::string> statuses;
  b->SetWindowCallbacks(
      [&](const std::string& status) {
        statuses.push_back(status);
        // Takes the backend lock exclusively: would deadlock if emitState still held it.
        b->SetDesktopWindowCallbacks(nullptr, nullptr, nullptr);
        // The event is already in the history when the tray hears of it.
        EXPECT_EQ(b->Events().Poll(0).second.size(), statuses.size());
      },
      nullptr, nullptr);
  // Each emitState records its event before calling the tray, so the check inside the callback
  // sees a history of 1 and then 2 events.
  b->emitState();
  b->emitState();
  EXPECT_EQ(statuses, (std::vector<std::string>{"disconnected", "disconnected"}));
}

}  // namespace
}  // namespace lodestel::backend
