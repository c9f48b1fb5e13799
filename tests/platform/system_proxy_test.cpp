#include "platform/system_proxy.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json_util.h"
#include "platform/mutation.h"
#include "platform/network_reset.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

constexpr const char* kOwn = "127.0.0.1:13808";
const std::vector<std::string> kBypass = {"localhost", "127.0.0.0/8", "::1", "10.0.0.0/8",
                                          "192.168.0.0/16"};

// What the proxy manager touches, read and written through real GSettings.
struct ProxyState {
  std::string mode;
  std::string http_host;
  int http_port = 0;
  std::string https_host;
  int https_port = 0;
  std::vector<std::string> ignore_hosts;
  bool operator==(const ProxyState&) const = default;
};

void PrintTo(const ProxyState& s, std::ostream* os) {
  *os << s.mode << " http=" << s.http_host << ":" << s.http_port << " https=" << s.https_host << ":"
      << s.https_port << " ignore=[";
  for (const auto& h : s.ignore_hosts) *os << h << ",";
  *os << "]";
}

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using SettingsPtr = std::unique_ptr<GSettings, Unref>;

struct Stores {
  SettingsPtr root{g_settings_new("org.gnome.system.proxy")};
  SettingsPtr http{g_settings_new("org.gnome.system.proxy.http")};
  SettingsPtr https{g_settings_new("org.gnome.system.proxy.https")};
};

std::string Str(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v;
  g_free(v);
  return out;
}

ProxyState ReadState() {
  Stores st;
  ProxyState p;
  p.mode = Str(st.root.get(), "mode");
  p.http_host = Str(st.http.get(), "host");
  p.http_port = g_settings_get_int(st.http.get(), "port");
  p.https_host = Str(st.https.get(), "host");
  p.https_port = g_settings_get_int(st.https.get(), "port");
  gchar** hosts = g_settings_get_strv(st.root.get(), "ignore-hosts");
  for (gchar** h = hosts; *h != nullptr; ++h) p.ignore_hosts.emplace_back(*h);
  g_strfreev(hosts);
  return p;
}

void WriteState(const ProxyState& p) {
  Stores st;
  g_settings_set_string(st.http.get(), "host", p.http_host.c_str());
  g_settings_set_int(st.http.get(), "port", p.http_port);
  g_settings_set_string(st.https.get(), "host", p.https_host.c_str());
  g_settings_set_int(st.https.get(), "port", p.https_port);
  std::vector<const gchar*> hosts;
  for (const auto& h : p.ignore_hosts) hosts.push_back(h.c_str());
  hosts.push_back(nullptr);
  g_settings_set_strv(st.root.get(), "ignore-hosts", hosts.data());
  g_settings_set_string(st.root.get(), "mode", p.mode.c_str());
  g_settings_sync();
}

const ProxyState kUserProxy{"manual", "proxy.corp", 3128, "secure.corp", 3129, {"corp.local"}};
const ProxyState kSwitchedOff{"none", "", 0, "", 0, {"corp.local"}};

// The whole process runs against the keyfile backend in a configuration home of its own (GLib
// picks the backend and its file once per process); every test then starts from the schema
// defaults and a fresh runtime directory.
class GSettingsSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", home_->str().c_str(), 1);
    unsetenv("ZELQ_RUNTIME_DIR");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

[[maybe_unused]] ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new GSettingsSandbox);

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Stores st;
    for (const char* key : {"mode", "ignore-hosts"}) g_settings_reset(st.root.get(), key);
    for (GSettings* s : {st.http.get(), st.https.get()}) {
      g_settings_reset(s, "host");
      g_settings_reset(s, "port");
    }
    g_settings_sync();
  }

  fs::path Backup() const { return runtime_.path() / "proxy_backup.json"; }
  WinProxyManager Manager(bool smoke = false) const {
    return WinProxyManager(runtime_.str(), smoke, kOwn);
  }

  TempDir runtime_;
};

TEST_F(SystemProxyTest, EnableTwiceThenDisableRestoresTheFirstValues) {
  WriteState(kUserProxy);
  auto m = Manager();

  ASSERT_TRUE(m.Enable(kOwn).has_value());
  EXPECT_EQ(ReadState(), (ProxyState{"manual", "127.0.0.1", 13808, "127.0.0.1", 13808, kBypass}));
  ASSERT_TRUE(fs::exists(Backup()));
  EXPECT_EQ(fs::status(Backup()).permissions(), fs::perms(0600));
  const std::string first_backup = ReadTextFile(Backup());
  EXPECT_EQ(first_backup,
            R"({"mode":"manual","http_host":"proxy.corp","http_port":3128,)"
            R"("https_host":"secure.corp","https_port":3129,"ignore_hosts":["corp.local"]})");

  ASSERT_TRUE(m.Enable("[::1]:13900").has_value());
  EXPECT_EQ(ReadState().http_host, "::1");
  EXPECT_EQ(ReadState().https_port, 13900);
  EXPECT_EQ(ReadTextFile(Backup()), first_backup);

  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_EQ(ReadState(), kUserProxy);
  EXPECT_FALSE(fs::exists(Backup()));

  // The settings really reached the backend's file.
  std::string keyfile =
      ReadTextFile(fs::path(getenv("XDG_CONFIG_HOME")) / "glib-2.0/settings/keyfile");
  EXPECT_NE(keyfile.find("host='proxy.corp'"), std::string::npos) << keyfile;
}

TEST_F(SystemProxyTest, EmptyBypassListIsWrittenBackNotReset) {
  WriteState({"none", "", 0, "", 0, {}});
  auto m = Manager();
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  ASSERT_TRUE(m.Disable().has_value());
  Stores st;
  GVariant* user = g_settings_get_user_value(st.root.get(), "ignore-hosts");
  ASSERT_NE(user, nullptr) << "reset to the schema default instead of written";
  EXPECT_EQ(g_variant_n_children(user), 0u);
  g_variant_unref(user);
  EXPECT_EQ(ReadState().mode, "none");
}

TEST_F(SystemProxyTest, BackupLeftByACrashedRunIsRestored) {
  // The crashed run had enabled our proxy; its backup holds the user's settings from before.
  WriteTextFile(Backup(),
                R"({"mode":"auto","http_host":"old.corp","http_port":8080,"https_host":"",)"
                R"("https_port":0,"ignore_hosts":["a","b"]})");
  WriteState({"manual", "127.0.0.1", 13808, "127.0.0.1", 13808, kBypass});
  auto m = Manager();

  // A new Enable keeps the older backup.
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_EQ(ReadState(), (ProxyState{"auto", "old.corp", 8080, "", 0, {"a", "b"}}));
  EXPECT_FALSE(fs::exists(Backup()));
}

struct NoBackupCase {
  const char* name;
  ProxyState before;
  bool forced;
  ProxyState after;
};

class SystemProxyNoBackup : public SystemProxyTest,
                            public ::testing::WithParamInterface<NoBackupCase> {};

TEST_P(SystemProxyNoBackup, DisableTouchesOnlyOurOwnSettingsUnlessForced) {
  const auto& c = GetParam();
  WriteState(c.before);
  auto m = Manager();
  ASSERT_TRUE((c.forced ? m.DisableForced() : m.Disable()).has_value());
  EXPECT_EQ(ReadState(), c.after);
  EXPECT_FALSE(fs::exists(Backup()));
}

const ProxyState kOurs{"manual", "127.0.0.1", 13808, "127.0.0.1", 13808, {"corp.local"}};
const ProxyState kOtherPort{"manual", "127.0.0.1", 8888, "127.0.0.1", 8888, {"corp.local"}};

INSTANTIATE_TEST_SUITE_P(
    Table, SystemProxyNoBackup,
    ::testing::Values(NoBackupCase{"user_proxy_left_alone", kUserProxy, false, kUserProxy},
                      NoBackupCase{"other_loopback_port_left_alone", kOtherPort, false, kOtherPort},
                      NoBackupCase{"our_listener_switched_off", kOurs, false, kSwitchedOff},
                      NoBackupCase{"forced_switches_user_proxy_off", kUserProxy, true,
                                   kSwitchedOff}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemProxyTest, EmergencyResetSwitchesAUserProxyOffEveryTime) {
  WriteState(kUserProxy);
  ASSERT_TRUE(Manager().Disable().has_value());
  EXPECT_EQ(ReadState(), kUserProxy);

  EmergencyResetNetwork(runtime_.str(), false);
  EXPECT_EQ(ReadState(), kSwitchedOff);

  WriteState(kUserProxy);
  EmergencyResetNetwork(runtime_.str(), false);
  EXPECT_EQ(ReadState(), kSwitchedOff);
}

TEST_F(SystemProxyTest, EmergencyResetRestoresABackup) {
  WriteState(kUserProxy);
  ASSERT_TRUE(Manager().Enable(kOwn).has_value());
  EmergencyResetNetwork(runtime_.str(), false);
  EXPECT_EQ(ReadState(), kUserProxy);
  EXPECT_FALSE(fs::exists(Backup()));
}

struct BlockedCase {
  const char* name;
  bool smoke;
  bool isolated;
};

class SystemProxyBlocked : public SystemProxyTest,
                           public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(SystemProxyBlocked, ChangeNothing) {
  std::optional<ScopedEnv> env;
  if (GetParam().isolated) env.emplace("ZELQ_RUNTIME_DIR", runtime_.str());
  WriteState(kUserProxy);
  WriteTextFile(Backup(), R"({"mode":"none"})");
  auto m = Manager(GetParam().smoke);

  for (auto st : {m.Enable(kOwn), m.Disable(), m.DisableForced()}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsMutationBlocked(st.error()));
    EXPECT_EQ(st.error().message(),
              "winsys: system mutation blocked in --ui-smoke / isolated runtime mode");
  }
  EmergencyResetNetwork(runtime_.str(), GetParam().smoke);
  EXPECT_EQ(ReadState(), kUserProxy);
  EXPECT_EQ(ReadTextFile(Backup()), R"({"mode":"none"})");
}

INSTANTIATE_TEST_SUITE_P(Table, SystemProxyBlocked,
                         ::testing::Values(BlockedCase{"simulation", true, false},
                                           BlockedCase{"isolated_runtime", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemProxyTest, UndecodableBackupSwitchesOffAndBlocksNewBackups) {
  for (const char* bad : {"{not json", R"({"mode":"sideways"})", R"({"http_port":"80"})", "[]"}) {
    SCOPED_TRACE(bad);
    WriteTextFile(Backup(), bad);
    WriteState(kUserProxy);
    auto m = Manager();

    ASSERT_TRUE(m.Disable().has_value());
    EXPECT_EQ(ReadState(), kSwitchedOff);
    EXPECT_EQ(ReadTextFile(Backup()), bad);

    ASSERT_TRUE(m.Enable(kOwn).has_value());
    EXPECT_EQ(ReadState().http_port, 13808);
    EXPECT_EQ(ReadTextFile(Backup()), bad);
    ASSERT_TRUE(m.Disable().has_value());
    EXPECT_EQ(ReadState().mode, "none");
  }
}

TEST_F(SystemProxyTest, UnwritableRuntimeDirIsReportedAndChangesNothing) {
  // A regular file where the runtime directory's parent should be: no directory can be made,
  // whoever runs the test.
  WriteTextFile(runtime_.path() / "blocker", "x");
  WinProxyManager m((runtime_.path() / "blocker" / "runtime").string(), false, kOwn);
  WriteState(kUserProxy);

  auto st = m.Enable(kOwn);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("winsys: write proxy backup: "))
      << st.error().message();
  EXPECT_EQ(ReadState(), kUserProxy);
}

TEST_F(SystemProxyTest, MalformedAddressIsRefusedBeforeAnyChange) {
  WriteState(kUserProxy);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", ":80", "::1:80", "h:8x"}) {
    auto st = Manager().Enable(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().message().starts_with("winsys: invalid proxy address")) << bad;
  }
  EXPECT_EQ(ReadState(), kUserProxy);
  EXPECT_FALSE(fs::exists(Backup()));
}

}  // namespace
}  // namespace lodestel::platform
