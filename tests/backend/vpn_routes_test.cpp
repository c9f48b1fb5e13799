// The "vpn/..." remote calls reach the connection engine with leniently decoded bodies.
#include <gtest/gtest.h>

#include "backend/backend.h"
#include "bridge/rpc.h"
#include "settings/settings.h"
#include "test_support.h"

namespace lodestel::bridge {
namespace {

using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;

// Fixture: each test gets a fresh backend in a temporary runtime directory and dispatches calls by
// route name through the default route table, with no HTTP involved.
class VpnRoutesTest : public ::testing::Test {
 protected:
  // The second argument is the simulation (smoke) flag, so no real connection is ever started.
  void SetUp() override { b_ = backend::Backend::NewBackend(dir_.str(), true); }
  // Members are destroyed in reverse order, so the backend is shut down and released while its
  // runtime directory still exists.
  void TearDown() override { b_->Shutdown(); }
  // Looks the route up and calls it with the raw body text. A missing route records a failure and
  // returns a null value, so a case's checks still run instead of dereferencing a null handler.
  ordered_json Call(std::string_view route, std::string_view body) {
    const RpcHandler* h = table_.Find(route);
    EXPECT_NE(h, nullptr) << route;
    return h ? (*h)(*b_, RpcArgs(body)) : ordered_json();
  }
  // Reads the settings back from disk, so checks see what was persisted and not only what the
  // reply claims; value() throws if loading fails.
  settings::Settings Saved() { return settings::LoadSettings(dir_.str()).value(); }

  // Declared first, so ZELQ_RUNTIME_DIR is unset before the backend is created and restored only
  // after everything else is gone.
  ScopedEnv no_isolation_{"ZELQ_RUNTIME_DIR", std::nullopt};
  TempDir dir_;
  std::unique_ptr<backend::Backend> b_;
  RouteTable table_ = DefaultRouteTable();
};

TEST_F(VpnRoutesTest, EveryRouteWired) {
  for (const char* r : {"vpn/GetState", "vpn/Connect", "vpn/Disconnect", "vpn/ForceSwitch",
                        "vpn/UndoLastAutoSwitch", "vpn/ReprobeAll", "vpn/SetExitPreference",
                        "vpn/SetPinnedServer", "vpn/SetSplitTunnelApps", "vpn/SetTheme",
                        "vpn/SetLowDataMode", "vpn/SetDesktopOptions", "vpn/GetRunningApps"}) {
    EXPECT_NE(table_.Find(r), nullptr) << r;
  }
}

// Each case pairs a body with checks on both the reply and the saved settings. All cases share one
// backend, so a later case sees the settings left by earlier ones.
TEST_F(VpnRoutesTest, BodiesDecodedLeniently) {
  struct Case {
    const char* route;
    const char* body;
    std::function<void(const ordered_json& reply, const settings::Settings& saved)> check;
  };
  const Case cases[] = {
      {"vpn/SetTheme", "not json",
       [](const auto& r, const auto& s) {
         // A body that is not JSON at all falls back to the dark theme, in the reply and on disk
         // alike.
         EXPECT_EQ(r["theme"], "dark");
         EXPECT_EQ(s.theme_mode, "dark");
       }},
      {"vpn/SetTheme", R"({"theme":"light"})",
       [](const auto& r, const auto& s) { EXPECT_EQ(s.theme_mode, "light"); }},
      {"vpn/SetExitPreference", R"({"pref":" RU "})",
       [](const auto& r, const auto& s) { EXPECT_EQ(s.exit_preference, "ru"); }},
      {"vpn/SetSplitTunnelApps", R"({"apps":"a.exe"})",
       [](const auto& r, const auto& s) {
         // A string where an array is expected gives an empty list, not a one-item list.
         EXPECT_EQ(r["apps"], ordered_json::array());
         EXPECT_TRUE(s.split_processes.empty());
       }},
      {"vpn/SetLowDataMode", R"({"enabled":true,"autoOnYC":"yes"})",
       [](const auto& r, const auto& s) {
         EXPECT_TRUE(s.low_data_mode);
         // "yes" is not a boolean, so this flag reads as false while the well-typed one is
         // honoured.
         EXPECT_FALSE(s.low_data_auto_on_yc);
       }},
      {"vpn/SetDesktopOptions", R"({"killSwitch":true,"autoConnect":null,"tunnelMode":5})",
       [](const auto& r, const auto& s) {
         EXPECT_TRUE(s.kill_switch_enabled);
         // A null value is stored as false. A number where a mode string is expected leaves the
         // mode as it was.
         EXPECT_FALSE(s.auto_connect);
         EXPECT_EQ(s.proxy_mode, "system");  // absent or mistyped: unchanged
         EXPECT_EQ(r["ok"], true);
         EXPECT_TRUE(r["state"].is_object());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    ordered_json r = Call(c.route, c.body);
    // Settings are reloaded after each call, so every case checks the state that call left on
    // disk.
    c.check(r, Saved());
  }
}

TEST_F(VpnRoutesTest, Replies) {
  // The calls build on each other. After Disconnect, ForceSwitch moves to exit-hy2, and Undo then
  // returns to the route that the earlier connect chose.
  EXPECT_EQ(Call("vpn/GetState", "{}")["status"], "disconnected");
  EXPECT_EQ(Call("vpn/Connect", "{}")["status"], "connecting");
  EXPECT_EQ(Call("vpn/Disconnect", "{}")["status"], "disconnected");
  EXPECT_EQ(Call("vpn/ForceSwitch", "{}")["activeTag"], "exit-hy2");
  EXPECT_EQ(Call("vpn/UndoLastAutoSwitch", "{}")["activeTag"], "prg-reality");
  EXPECT_EQ(Call("vpn/ReprobeAll", "{}")["total"], 7);
  EXPECT_TRUE(Call("vpn/GetRunningApps", "{}").is_array());
}

}  // namespace
}  // namespace lodestel::bridge
