// Runs in a process of its own: GLib reads the schema directories once per process.
#include <gtest/gtest.h>

#include "platform/system_proxy.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;

TEST(SystemProxySchemaMissing, ReportsAnErrorInsteadOfAborting) {
  TempDir empty;
  ScopedEnv dirs("XDG_DATA_DIRS", empty.str());
  ScopedEnv home("XDG_DATA_HOME", empty.str());
  ScopedEnv schema_dir("GSETTINGS_SCHEMA_DIR", std::nullopt);
  ScopedEnv backend("GSETTINGS_BACKEND", "memory");
  ScopedEnv runtime("ZELQ_RUNTIME_DIR", std::nullopt);

  WinProxyManager m(empty.str(), false, "127.0.0.1:13808");
  for (auto st : {m.Enable("127.0.0.1:13808"), m.Disable(), m.DisableForced()}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "winsys: gsettings schema org.gnome.system.proxy is not installed");
  }
  EXPECT_FALSE(std::filesystem::exists(m.backupPath()));
}

}  // namespace
}  // namespace lodestel::platform
