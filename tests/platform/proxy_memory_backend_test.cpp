// Runs in a process of its own: GLib chooses its settings backend once per process. The memory
// backend is what GLib falls back to without a dconf module; writes there reach nobody.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json_util.h"
#include "platform/system_proxy.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;

// Members are initialised in declaration order: the TempDirs exist before config_home_ reads
// config_.str(), and each ScopedEnv puts its variable back when the fixture is destroyed.
class MemoryBackend : public ::testing::Test {
 protected:
  TempDir config_, runtime_;
  ScopedEnv backend_{"GSETTINGS_BACKEND", "memory"};
  ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.str()};
  // nullopt unsets the variable for the test's duration.
  ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv isolated_{"ZELQ_RUNTIME_DIR", std::nullopt};
};

TEST_F(MemoryBackend, GnomeHasNoSystemProxyAndNothingIsWritten) {
  // All three desktops take the GNOME path and report no system proxy control under this backend.
  for (const char* desktop : {"GNOME", "X-Cinnamon", "MATE"}) {
    SCOPED_TRACE(desktop);
    ScopedEnv env("XDG_CURRENT_DESKTOP", desktop);
    WinProxyManager m(runtime_.str(), false, "127.0.0.1:13808");
    EXPECT_EQ(m.ProxyControl(), "none");
    ASSERT_TRUE(m.Enable("127.0.0.1:13808").has_value());
    // Nothing was written, so Enable leaves no backup behind.
    EXPECT_FALSE(fs::exists(m.backupPath()));
    ASSERT_TRUE(m.Disable().has_value());
  }
  // Across all three rounds no keyfile and no kioslaverc was created in the configuration home.
  EXPECT_TRUE(fs::is_empty(config_.path()));
}

TEST_F(MemoryBackend, KdeWritesOnlyKioslaverc) {
  ScopedEnv env("XDG_CURRENT_DESKTOP", "KDE");
  WinProxyManager m(runtime_.str(), false, "127.0.0.1:13808");
  EXPECT_EQ(m.ProxyControl(), "kde");
  ASSERT_TRUE(m.Enable("127.0.0.1:13808").has_value());
  // The backup holds no GSettings "mode", since GSettings was left untouched.
  json backup = json::parse(ReadTextFile(m.backupPath()));
  EXPECT_FALSE(backup.contains("mode")) << backup.dump();
  EXPECT_NE(ReadTextFile(config_.path() / "kioslaverc").find("ProxyType=1"), std::string::npos);
  ASSERT_TRUE(m.Disable().has_value());
  // kioslaverc did not exist before Enable, so Disable removes it instead of restoring it.
  EXPECT_FALSE(fs::exists(config_.path() / "kioslaverc"));
}

}  // namespace
}  // namespace lodestel::platform
