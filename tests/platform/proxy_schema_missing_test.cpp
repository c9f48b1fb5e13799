// Runs in a process of its own: GLib reads the schema directories once per process.
#include <gtest/gtest.h>

#include "base/json_util.h"
#include "platform/system_proxy.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;

class SchemaMissing : public ::testing::Test {
 protected:
  TempDir empty_, config_, runtime_;
  ScopedEnv dirs_{"XDG_DATA_DIRS", empty_.str()};
  ScopedEnv home_{"XDG_DATA_HOME", empty_.str()};
  ScopedEnv schema_dir_{"GSETTINGS_SCHEMA_DIR", std::nullopt};
  ScopedEnv backend_{"GSETTINGS_BACKEND", "keyfile"};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.str()};
  ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv isolated_{"ZELQ_RUNTIME_DIR", std::nullopt};
};

// Without the schemas there is nothing GNOME programs would read: no system proxy, and the
// connect goes on with the core alone instead of failing.
TEST_F(SchemaMissing, GnomeHasNoSystemProxyAndNothingIsWritten) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  WinProxyManager m(runtime_.str(), false, "127.0.0.1:13808");
  EXPECT_EQ(m.ProxyControl(), "none");
  for (auto st :
       {m.Enable("127.0.0.1:13808"), m.Disable(), m.DisableForced(), m.RepairAfterCrash()}) {
    EXPECT_TRUE(st.has_value()) << st.error().message();
  }
  EXPECT_FALSE(fs::exists(m.backupPath()));
  EXPECT_TRUE(fs::is_empty(config_.path()));
}

// kioslaverc needs no schema: KDE keeps its own proxy and leaves GSettings out.
TEST_F(SchemaMissing, KdeStillSetsKioslaverc) {
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "KDE");
  WinProxyManager m(runtime_.str(), false, "127.0.0.1:13808");
  EXPECT_EQ(m.ProxyControl(), "kde");
  ASSERT_TRUE(m.Enable("127.0.0.1:13808").has_value());
  EXPECT_EQ(ReadTextFile(config_.path() / "kioslaverc"),
            "[Proxy Settings]\nhttpProxy=http://127.0.0.1 13808\n"
            "httpsProxy=http://127.0.0.1 13808\n"
            "NoProxyFor=localhost,127.0.0.0/8,::1,10.0.0.0/8,192.168.0.0/16\n"
            "ReversedException=false\nProxyType=1\n");
  json backup = json::parse(ReadTextFile(m.backupPath()));
  EXPECT_FALSE(backup.contains("mode")) << backup.dump();
  EXPECT_TRUE(backup.contains("kioslaverc")) << backup.dump();
  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_FALSE(fs::exists(config_.path() / "kioslaverc"));
  EXPECT_FALSE(fs::exists(config_.path() / "glib-2.0"));
  EXPECT_FALSE(fs::exists(m.backupPath()));
}

}  // namespace
}  // namespace lodestel::platform
