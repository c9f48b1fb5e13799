/*
 * Exercises WinProxyManager on the GNOME path, where the system proxy lives in GSettings stored
 * through the keyfile backend. Enable saves the user's settings to proxy_backup.json in the
 * runtime directory and points the proxy at the given listener. Disable writes that backup back
 * and deletes it, while RepairAfterCrash and EmergencyResetNetwork handle a run that never reached
 * Disable. The tests fix when a backup is kept, replaced or left untouched, and which settings
 * count as ours when there is no backup. They also cover refused addresses, the blocked modes and
 * desktops with no system proxy. Settings are seeded and read through WriteState and ReadState.
 */
#include "platform/system_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_util.h"
#include "gsettings_test_util.h"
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

// The whole process runs against the keyfile backend in a configuration home of its own (GLib
// picks the backend and its file once per process); every test then starts from the schema
// defaults and a fresh runtime directory.
class GSettingsSandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    // A desktop list that ProxyControl resolves to "gnome", so every manager here takes the
    // GSettings path.
    setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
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
  void SetUp() override { ResetState(); }

  fs::path Backup() const { return runtime_.path() / "proxy_backup.json"; }
  // smoke = true blocks every mutation, as SystemProxyBlocked and RepairIsBlockedInSimulation
  // show.
  WinProxyManager Manager(bool smoke = false) const {
    return WinProxyManager(runtime_.str(), smoke, kOwn);
  }

  // A fresh runtime directory per test, so no backup carries over from another test.
  TempDir runtime_;
};

TEST_F(SystemProxyTest, EnableTwiceThenDisableRestoresTheFirstValues) {
  WriteState(kUserProxy);
  auto m = Manager();

  ASSERT_TRUE(m.Enable(kOwn).has_value());
  // Both the HTTP and HTTPS entries take kOwn's host and port, and the ignore list becomes kBypass
  // whatever it was before.
  EXPECT_EQ(ReadState(), (ProxyState{"manual", "127.0.0.1", 13808, "127.0.0.1", 13808, kBypass}));
  ASSERT_TRUE(fs::exists(Backup()));
  // The backup holds the user's settings, so it is readable by its owner only.
  EXPECT_EQ(fs::status(Backup()).permissions(), fs::perms(0600));
  const std::string first_backup = ReadTextFile(Backup());
  EXPECT_EQ(first_backup,
            R"({"mode":"manual","http_host":"proxy.corp","http_port":3128,)"
            R"("https_host":"secure.corp","https_port":3129,"ignore_hosts":["corp.local"]})");

  // A bracketed IPv6 address is accepted; the brackets are dropped from the stored host.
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
  // GSettings serialises strings in the keyfile in GVariant text form, with single quotes.
  EXPECT_NE(keyfile.find("host='proxy.corp'"), std::string::npos) << keyfile;
}

TEST_F(SystemProxyTest, EmptyBypassListIsWrittenBackNotReset) {
  WriteState({"none", "", 0, "", 0, {}});
  auto m = Manager();
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  ASSERT_TRUE(m.Disable().has_value());
  Stores st;
  // g_settings_get_user_value gives null when the key holds no value of its own, which is what a
  // reset to the schema default leaves; the returned variant is owned here and unreferenced below.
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
  // The current settings are ours, which is why the crashed run's backup is kept rather than
  // replaced with them.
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

// Without a backup, a plain Disable switches off only settings that point at our listener, while
// DisableForced switches off whatever is there; no backup is created in either case.
TEST_P(SystemProxyNoBackup, DisableTouchesOnlyOurOwnSettingsUnlessForced) {
  const auto& c = GetParam();
  WriteState(c.before);
  auto m = Manager();
  ASSERT_TRUE((c.forced ? m.DisableForced() : m.Disable()).has_value());
  EXPECT_EQ(ReadState(), c.after);
  EXPECT_FALSE(fs::exists(Backup()));
}

// kOurs matches kOwn's host and port but keeps the user's ignore list, so the ignore list plays no
// part in recognising our settings; kOtherPort differs only in the port and is left alone.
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

// Where a plain Disable keeps a proxy that is not ours, the emergency reset switches it off on
// each call.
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

// With a backup present, the emergency reset restores it and deletes it, as Disable would.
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

// Each mode alone, the simulation flag or ZELQ_RUNTIME_DIR naming the runtime directory, must make
// all three calls fail with the blocked error. The emergency reset must also leave both GSettings
// and the backup file untouched.
TEST_P(SystemProxyBlocked, ChangeNothing) {
  std::optional<ScopedEnv> env;
  if (GetParam().isolated) env.emplace("ZELQ_RUNTIME_DIR", runtime_.str());
  WriteState(kUserProxy);
  WriteTextFile(Backup(), R"({"mode":"none"})");
  auto m = Manager(GetParam().smoke);

  // The braced list runs all three calls, in order, before the loop checks any of them.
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
  // The four inputs are broken JSON, an unknown mode, a port given as a string and an array
  // instead of an object.
  for (const char* bad : {"{not json", R"({"mode":"sideways"})", R"({"http_port":"80"})", "[]"}) {
    SCOPED_TRACE(bad);
    WriteTextFile(Backup(), bad);
    WriteState(kUserProxy);
    auto m = Manager();

    ASSERT_TRUE(m.Disable().has_value());
    // An unreadable backup cannot be restored, so Disable switches the proxy off and leaves the
    // file as it is.
    EXPECT_EQ(ReadState(), kSwitchedOff);
    EXPECT_EQ(ReadTextFile(Backup()), bad);

    ASSERT_TRUE(m.Enable(kOwn).has_value());
    EXPECT_EQ(ReadState().http_port, 13808);
    // Enable still sets our proxy but will not overwrite the bad backup, so the following Disable
    // can only switch off.
    EXPECT_EQ(ReadTextFile(Backup()), bad);
    ASSERT_TRUE(m.Disable().has_value());
    EXPECT_EQ(ReadState().mode, "none");
  }
}

TEST_F(SystemProxyTest, UnwritableRuntimeDirIsReportedAndChangesNothing) {
  // A regular file where the runtime directory's parent should be: no directory can be made,
  // whoever runs the test.
  WriteTextFile(runtime_.path() / "blocker", "x");
  // The runtime path goes through a regular file, so the backup can never be written.
  WinProxyManager m((runtime_.path() / "blocker" / "runtime").string(), false, kOwn);
  WriteState(kUserProxy);

  auto st = m.Enable(kOwn);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("winsys: write proxy backup: "))
      << st.error().message();
  // Failing to write the backup stops Enable before GSettings is touched.
  EXPECT_EQ(ReadState(), kUserProxy);
}

TEST_F(SystemProxyTest, MalformedAddressIsRefusedBeforeAnyChange) {
  WriteState(kUserProxy);
  // In order: no port, port 0, a port above 65535, an empty host, an unbracketed IPv6 address and
  // a port that is not all digits.
  for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", ":80", "::1:80", "h:8x"}) {
    auto st = Manager().Enable(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_TRUE(st.error().message().starts_with("winsys: invalid proxy address")) << bad;
  }
  EXPECT_EQ(ReadState(), kUserProxy);
  // The address is checked before the backup is written or any setting changes.
  EXPECT_FALSE(fs::exists(Backup()));
}

TEST_F(SystemProxyTest, GnomeFamilyUsesGSettings) {
  for (const char* desktop : {"GNOME", "ubuntu:GNOME", "X-Cinnamon", "Budgie:GNOME", "Unity"}) {
    ScopedEnv env("XDG_CURRENT_DESKTOP", desktop);
    EXPECT_EQ(Manager().ProxyControl(), "gnome") << desktop;
  }
}

// A desktop whose programs follow no system proxy: Enable succeeds and writes nothing anywhere.
TEST_F(SystemProxyTest, OtherDesktopsHaveNoSystemProxy) {
  // The keyfile text is captured once, so each desktop below is checked against the same original
  // bytes.
  WriteState(kUserProxy);
  const std::string keyfile = ReadTextFile(KeyfilePath());
  for (std::optional<std::string> desktop :
       {std::optional<std::string>("XFCE"), std::optional<std::string>("sway"),
        std::optional<std::string>("LXQt"), std::optional<std::string>()}) {
    SCOPED_TRACE(desktop.value_or("(unset)"));
    ScopedEnv env("XDG_CURRENT_DESKTOP", desktop);
    auto m = Manager();
    EXPECT_EQ(m.ProxyControl(), "none");
    ASSERT_TRUE(m.Enable(kOwn).has_value());
    // With no system proxy, Enable records no backup, leaves the GSettings keyfile byte for byte
    // and creates no kioslaverc.
    EXPECT_FALSE(fs::exists(Backup()));
    EXPECT_EQ(ReadTextFile(KeyfilePath()), keyfile);
    EXPECT_FALSE(fs::exists(fs::path(getenv("XDG_CONFIG_HOME")) / "kioslaverc"));
    for (auto st : {m.Disable(), m.DisableForced(), m.RepairAfterCrash()}) {
      EXPECT_TRUE(st.has_value());
    }
    EXPECT_EQ(ReadTextFile(KeyfilePath()), keyfile);
  }
}

// Start-up repair after a run that ended without Disable.
struct RepairCase {
  const char* name;
  bool backup;
  ProxyState now;    // the settings at start
  ProxyState after;  // the settings after the repair
};

class SystemProxyRepair : public SystemProxyTest,
                          public ::testing::WithParamInterface<RepairCase> {};

TEST_P(SystemProxyRepair, RestoresOnlyWhatIsStillOurs) {
  const auto& c = GetParam();
  if (c.backup) {
    WriteState(kUserProxy);
    // A real Enable leaves the backup a crashed run would have left; WriteState below then puts in
    // the settings found at start-up.
    ASSERT_TRUE(Manager().Enable(kOwn).has_value());  // the crashed run
  }
  WriteState(c.now);
  ASSERT_TRUE(Manager().RepairAfterCrash().has_value());
  EXPECT_EQ(ReadState(), c.after);
  EXPECT_FALSE(fs::exists(Backup()));
  if (c.backup) {
    // The stale backup is gone, so a later quit cannot write the pre-crash values back.
    ASSERT_TRUE(Manager().Disable().has_value());
    EXPECT_EQ(ReadState(), c.after);
  }
}

const ProxyState kFixedByHand{"manual", "other.corp", 8080, "other.corp", 8080, {"x"}};

// Rows with a backup restore only when the current settings are ours, even partly so; rows without
// one switch ours off but keep the ignore list, and leave the user's settings alone.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemProxyRepair,
    ::testing::Values(RepairCase{"backup_and_ours_restored", true, kOurProxy, kUserProxy},
                      RepairCase{"backup_and_users_own_kept", true, kFixedByHand, kFixedByHand},
                      RepairCase{"backup_and_switched_off_kept", true, kSwitchedOff, kSwitchedOff},
                      // Our dead listener is no setting of the user's: switched off.
                      RepairCase{"no_backup_ours_switched_off", false, kOurProxy,
                                 {"none", "", 0, "", 0, kBypass}},
                      RepairCase{"no_backup_users_own_untouched", false, kUserProxy, kUserProxy},
                      // What a write of ours cut short leaves: our host beside the user's keys.
                      RepairCase{"backup_and_half_ours_restored", true,
                                 {"manual", "127.0.0.1", 3128, "secure.corp", 3129, {"corp.local"}},
                                 kUserProxy}),
    [](const auto& info) { return std::string(info.param.name); });

// Connect and disconnect around what was there before and what the user did meanwhile: our own
// listener is never kept as the user's settings, and a change the user made while we held the
// proxy is theirs to keep.
struct CycleCase {
  const char* name;
  ProxyState before;                          // the settings at Enable
  std::optional<ProxyState> earlier_backup;   // a backup kept from an earlier run
  std::optional<ProxyState> user_edit;        // set by hand while we hold the proxy
  ProxyState after;                           // the settings after Disable
};

class SystemProxyCycle : public SystemProxyTest, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(SystemProxyCycle, DisableGivesBackOnlyTheUsersOwn) {
  const auto& c = GetParam();
  WriteState(c.before);
  if (c.earlier_backup) {
    const ProxyState& b = *c.earlier_backup;
    // Written with the same keys in the same order as the backup Enable writes (compare
    // first_backup above), as if left by an earlier run.
    ordered_json j = {{"mode", b.mode},         {"http_host", b.http_host},
                      {"http_port", b.http_port}, {"https_host", b.https_host},
                      {"https_port", b.https_port}, {"ignore_hosts", b.ignore_hosts}};
    WriteTextFile(Backup(), j.dump());
  }
  auto m = Manager();
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  // Whatever the starting point, Enable leaves the same settings, so the rows differ only in what
  // was recorded and what the user did afterwards.
  EXPECT_EQ(ReadState(), (ProxyState{"manual", "127.0.0.1", 13808, "127.0.0.1", 13808, kBypass}));
  if (c.user_edit) WriteState(*c.user_edit);
  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_EQ(ReadState(), c.after);
  EXPECT_FALSE(fs::exists(Backup()));
  // A second cycle from there ends where it started.
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_EQ(ReadState(), c.after);
}

// The mode is switched off while the hosts are still ours, as when the user only turns the proxy
// off; Disable sees a change the user made and keeps it.
const ProxyState kSwitchedOffInGnomeSettings{"none",      "127.0.0.1", 13808,
                                             "127.0.0.1", 13808,       kBypass};

INSTANTIATE_TEST_SUITE_P(
    Table, SystemProxyCycle,
    ::testing::Values(
        CycleCase{"users_proxy_restored", kUserProxy, std::nullopt, std::nullopt, kUserProxy},
        CycleCase{"ours_without_backup_recorded_as_off", kOurs, std::nullopt, std::nullopt,
                  kSwitchedOff},
        CycleCase{"user_edit_while_owned_kept", kUserProxy, std::nullopt, kFixedByHand,
                  kFixedByHand},
        CycleCase{"user_switch_off_while_owned_kept", kUserProxy, std::nullopt,
                  kSwitchedOffInGnomeSettings, kSwitchedOffInGnomeSettings},
        CycleCase{"earlier_backup_of_ours_kept", kOurProxy, kUserProxy, std::nullopt, kUserProxy},
        CycleCase{"stale_backup_replaced_by_users_own", kFixedByHand, kUserProxy, std::nullopt,
                  kFixedByHand}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemProxyTest, RepairIsBlockedInSimulation) {
  WriteState(kUserProxy);
  ASSERT_TRUE(Manager().Enable(kOwn).has_value());
  // The simulation flag blocks the repair too, so our settings and the crashed run's backup are
  // both left in place.
  auto st = Manager(/*smoke=*/true).RepairAfterCrash();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsMutationBlocked(st.error()));
  EXPECT_EQ(ReadState(), kOurProxy);
  EXPECT_TRUE(fs::exists(Backup()));
}

}  // namespace
}  // namespace lodestel::platform
