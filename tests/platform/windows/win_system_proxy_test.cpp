// WinProxyManager and the emergency reset against the real per-user registry.
#include <windows.h>
#include <wininet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/win_util.h"
#include "platform/mutation.h"
#include "platform/network_reset.h"
#include "platform/system_proxy.h"
#include "platform/windows/registry.h"
#include "platform/windows/wininet_notify.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// The real per-user WinInet settings key under HKEY_CURRENT_USER, holding ProxyEnable, ProxyServer
// and ProxyOverride. The fixture saves it before each test and writes it back afterwards.
constexpr const wchar_t* kKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
// The listener address every manager is constructed with. Without a backup, Disable switches off a
// proxy only when ProxyServer matches this address, and it ignores surrounding blanks when
// comparing.
constexpr const char* kOwn = "127.0.0.1:13808";
// The bypass list Enable writes into ProxyOverride. Switching off without a usable backup clears
// the server but leaves ProxyOverride as it stood.
constexpr const char* kBypass = "localhost;127.*;10.*;192.168.*;<local>";

// The three values as the registry holds them; nullopt is "no such value".
struct ProxyState {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> override_list;
  // Defaulted equality compares all three optionals, so a missing value differs from an empty
  // string or zero.
  bool operator==(const ProxyState&) const = default;
};

// gtest finds this PrintTo through argument-dependent lookup and uses it in failure messages,
// printing "(none)" for each absent value.
void PrintTo(const ProxyState& s, std::ostream* os) {
  auto opt = [&](const auto& v) {
    if (v) {
      *os << *v;
    } else {
      *os << "(none)";
    }
  };
  *os << "enable=";
  opt(s.enable);
  *os << " server=";
  opt(s.server);
  *os << " override=";
  opt(s.override_list);
}

// Opens the key with query and set rights only. A failure is recorded as a non-fatal test failure,
// and an empty handle is returned.
UniqueHKey Key() {
  HKEY h = nullptr;
  // Present on every Windows; created here in case a bare prefix lacks it.
  EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  return UniqueHKey(h);
}

// Value types are checked too: ProxyEnable must stay a REG_DWORD, the others REG_SZ.
ProxyState ReadState() {
  UniqueHKey k = Key();
  return {ReadDwordValue(k.get(), L"ProxyEnable"), ReadStringValue(k.get(), L"ProxyServer"),
          ReadStringValue(k.get(), L"ProxyOverride")};
}

// Makes the registry match the state exactly: a present value is written with its type, and an
// absent one is deleted, so a test can start from "no such value".
void WriteState(const ProxyState& s) {
  UniqueHKey k = Key();
  if (s.enable) {
    WriteDwordValue(k.get(), L"ProxyEnable", *s.enable);
  } else {
    ::RegDeleteValueW(k.get(), L"ProxyEnable");
  }
  // Each string value name is paired with a pointer to its optional field, so both get the same
  // write-or-delete handling.
  for (auto [name, v] :
       {std::pair{L"ProxyServer", &s.server}, std::pair{L"ProxyOverride", &s.override_list}}) {
    if (*v) {
      WriteStringValue(k.get(), name, **v);
    } else {
      ::RegDeleteValueW(k.get(), name);
    }
  }
}

// A pre-existing foreign proxy with its own override list, standing for the user's settings before
// the manager touches them.
const ProxyState kUserProxy{1, "proxy.corp:3128", "*.corp;<local>"};
// Exactly what Enable(kOwn) writes: enabled, our server and our bypass list.
const ProxyState kOurs{1, kOwn, kBypass};

// Every test starts from the user's settings it chose and leaves the machine's as they were.
class SystemProxyTest : public ::testing::Test {
 protected:
  // SetUp snapshots the live values and TearDown writes them back, deleting any the snapshot
  // lacked.
  void SetUp() override { saved_ = ReadState(); }
  void TearDown() override { WriteState(saved_); }

  fs::path Backup() const { return runtime_.path() / "proxy_backup.json"; }
  WinProxyManager Manager(bool smoke = false) const {
    return WinProxyManager(runtime_.str(), smoke, kOwn);
  }

  // ZELQ_RUNTIME_DIR is unset for every test. The blocked-modes test shows that pointing it at the
  // runtime directory blocks all mutations.
  ScopedEnv isolated_{"ZELQ_RUNTIME_DIR", std::nullopt};
  // Each test gets its own temporary runtime directory, where the manager keeps proxy_backup.json.
  TempDir runtime_;
  ProxyState saved_;
};

// The backup is written only on the first Enable. The second Enable changes only the server and
// leaves the file as it was, so Disable restores the user's original values and then deletes the
// backup.
TEST_F(SystemProxyTest, EnableTwiceThenDisableRestoresTheFirstValues) {
  WriteState(kUserProxy);
  auto m = Manager();
  EXPECT_EQ(m.backupPath(), (runtime_.path() / "proxy_backup.json").string());

  ASSERT_TRUE(m.Enable(kOwn).has_value());
  EXPECT_EQ(ReadState(), kOurs);
  const std::string first_backup = ReadTextFile(Backup());
  EXPECT_EQ(first_backup, R"({"ProxyEnable":1,"ProxyServer":"proxy.corp:3128",)"
                          R"("ProxyOverride":"*.corp;\u003clocal\u003e"})");

  ASSERT_TRUE(m.Enable("[::1]:13900").has_value());
  EXPECT_EQ(ReadState().server, "[::1]:13900");
  EXPECT_EQ(ReadTextFile(Backup()), first_backup) << "the first backup is kept";

  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_EQ(ReadState(), kUserProxy);
  EXPECT_FALSE(fs::exists(Backup()));
}

// When the registry lacks all three values, the backup records them as 0 and empty strings, and
// Disable writes those back instead of deleting them.
TEST_F(SystemProxyTest, MissingValuesComeBackAsZeroAndEmpty) {
  WriteState({});
  auto m = Manager();
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  EXPECT_EQ(ReadTextFile(Backup()), R"({"ProxyEnable":0,"ProxyServer":"","ProxyOverride":""})");
  ASSERT_TRUE(m.Disable().has_value());
  // Written back, not deleted: an empty ProxyOverride value exists afterwards.
  EXPECT_EQ(ReadState(), (ProxyState{0, "", ""}));
}

// Non-ASCII text must survive the round trip from registry to JSON and back, which exercises UTF-8
// conversion in both directions.
TEST_F(SystemProxyTest, NonAsciiValuesSurviveTheRoundTrip) {
  const ProxyState user{1, "прокси.corp:3128", "*.пример;<local>"};
  WriteState(user);
  auto m = Manager();
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_EQ(ReadState(), user);
}

// A backup already present before Enable, as left by a run that never called Disable, takes
// precedence. Enable keeps it, and Disable restores from it, not from the settings Enable found.
TEST_F(SystemProxyTest, BackupLeftByACrashedRunIsRestored) {
  WriteTextFile(Backup(),
                R"({"ProxyEnable":0,"ProxyServer":"old.corp:8080","ProxyOverride":"a;b"})");
  WriteState(kOurs);  // the crashed run had switched our proxy on
  auto m = Manager();
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_EQ(ReadState(), (ProxyState{0, "old.corp:8080", "a;b"}));
  EXPECT_FALSE(fs::exists(Backup()));
}

// One row of backup content. When decodable, Disable must restore `restored` and delete the file;
// otherwise the file must stay.
struct BackupCase {
  const char* name;
  const char* content;
  bool decodable;
  ProxyState restored;  // when decodable
};

class SystemProxyBackupContent : public SystemProxyTest,
                                 public ::testing::WithParamInterface<BackupCase> {};

// With an undecodable backup, Disable still succeeds by switching our proxy off: enable 0, server
// cleared, bypass left in place. The file is kept, and a later Enable must not replace it.
TEST_P(SystemProxyBackupContent, RestoresOrSwitchesOffAndKeepsTheFile) {
  const BackupCase& c = GetParam();
  WriteTextFile(Backup(), c.content);
  WriteState(kOurs);
  ASSERT_TRUE(Manager().Disable().has_value());
  if (c.decodable) {
    EXPECT_EQ(ReadState(), c.restored);
    EXPECT_FALSE(fs::exists(Backup()));
    return;
  }
  EXPECT_EQ(ReadState(), (ProxyState{0, "", kBypass}));
  ASSERT_TRUE(fs::exists(Backup()));
  // While it stays, Enable takes no new backup over it.
  ASSERT_TRUE(Manager().Enable(kOwn).has_value());
  EXPECT_EQ(ReadTextFile(Backup()), c.content);
}

// Missing keys default to 0 or empty, and unknown keys are ignored. Text that is not a JSON
// object, a negative or over-32-bit enable, or a value of the wrong JSON type makes the backup
// undecodable. The final lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemProxyBackupContent,
    ::testing::Values(
        BackupCase{
            "missing_keys_are_zero", R"({"ProxyServer":"x.corp:1"})", true, {0, "x.corp:1", ""}},
        BackupCase{"unknown_keys_ignored", R"({"ProxyEnable":1,"Other":true})", true, {1, "", ""}},
        BackupCase{"not_json", "{broken", false, {}}, BackupCase{"array", "[]", false, {}},
        BackupCase{"negative_enable", R"({"ProxyEnable":-1})", false, {}},
        BackupCase{"enable_beyond_32_bits", R"({"ProxyEnable":4294967296})", false, {}},
        BackupCase{"enable_as_text", R"({"ProxyEnable":"1"})", false, {}},
        BackupCase{"server_as_number", R"({"ProxyServer":5})", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One row for Disable or the emergency reset with no backup file present: the registry state
// before, and the state required after.
struct NoBackupCase {
  const char* name;
  ProxyState before;
  bool emergency_reset;
  ProxyState after;
};

class SystemProxyNoBackup : public SystemProxyTest,
                            public ::testing::WithParamInterface<NoBackupCase> {};

// Without a backup, Disable switches off only a proxy whose server is ours. The emergency reset
// switches off any proxy. When nothing was set, the reset writes enable 0 and an empty server but
// leaves ProxyOverride absent.
TEST_P(SystemProxyNoBackup, OnlyOurOwnSettingsOrAResetAreSwitchedOff) {
  const NoBackupCase& c = GetParam();
  WriteState(c.before);
  if (c.emergency_reset) {
    // The second argument is the simulation flag, off here, matching the default of Manager().
    EmergencyResetNetwork(runtime_.str(), false);
  } else {
    ASSERT_TRUE(Manager().Disable().has_value());
  }
  EXPECT_EQ(ReadState(), c.after);
  EXPECT_FALSE(fs::exists(Backup()));
}

// The row with blanks shows that spaces around ProxyServer are ignored when deciding whether the
// proxy is ours.
INSTANTIATE_TEST_SUITE_P(
    Table, SystemProxyNoBackup,
    ::testing::Values(
        NoBackupCase{"foreign_proxy_survives_disable", kUserProxy, false, kUserProxy},
        NoBackupCase{
            "foreign_proxy_falls_to_the_reset", kUserProxy, true, {0, "", "*.corp;<local>"}},
        NoBackupCase{"our_listener_is_switched_off", kOurs, false, {0, "", kBypass}},
        NoBackupCase{
            "our_listener_with_blanks", {1, " 127.0.0.1:13808 ", kBypass}, false, {0, "", kBypass}},
        NoBackupCase{"nothing_set_stays_unset", {}, false, {}},
        NoBackupCase{"nothing_set_reset_switches_off", {}, true, {0, "", std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// The first reset consumes the backup written by Enable. The second finds none and falls back to
// switching off, which keeps the user's override list.
TEST_F(SystemProxyTest, SecondResetFindsNoBackupAndSwitchesOffAgain) {
  WriteState(kUserProxy);
  ASSERT_TRUE(Manager().Enable(kOwn).has_value());
  EmergencyResetNetwork(runtime_.str(), false);
  EXPECT_EQ(ReadState(), kUserProxy) << "the first reset restores the backup";
  EmergencyResetNetwork(runtime_.str(), false);
  EXPECT_EQ(ReadState(), (ProxyState{0, "", "*.corp;<local>"}));
}

// In simulation mode, and with ZELQ_RUNTIME_DIR pointing at the runtime directory, every mutating
// call fails with the mutation-blocked error and its fixed text, and the emergency reset leaves
// both the registry and the backup untouched.
TEST_F(SystemProxyTest, BlockedModesChangeNothing) {
  WriteState(kUserProxy);
  WriteTextFile(Backup(), R"({"ProxyEnable":0,"ProxyServer":"","ProxyOverride":""})");
  const std::string backup = ReadTextFile(Backup());
  for (bool smoke : {true, false}) {
    SCOPED_TRACE(smoke ? "simulation mode" : "isolated runtime");
    // The optional ScopedEnv is destroyed at the end of each loop pass, so the variable is set
    // only during the non-simulation pass.
    std::optional<ScopedEnv> isolated;
    if (!smoke) isolated.emplace("ZELQ_RUNTIME_DIR", runtime_.str());
    auto m = Manager(smoke);
    // All three calls run before any check, and each must return the same blocked error.
    for (const Status& st : {m.Enable(kOwn), m.Disable(), m.DisableForced()}) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(IsMutationBlocked(st.error()));
      EXPECT_EQ(st.error().message(), kMutationBlockedText);
    }
    EmergencyResetNetwork(runtime_.str(), smoke);
    EXPECT_EQ(ReadState(), kUserProxy);
    EXPECT_EQ(ReadTextFile(Backup()), backup);
  }
}

// Each rejected address must leave both the registry and the backup file untouched, so validation
// happens before any backup is taken. The rejected forms are: empty, no port, port 0, a port out
// of range, a per-scheme list, an unbracketed IPv6 address and a non-numeric port.
TEST_F(SystemProxyTest, InvalidAddressTouchesNothing) {
  WriteState(kUserProxy);
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "http=a:1;https=b:2",
                          "::1:13808", "host:12ab"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Manager().Enable(bad).has_value());
  }
  EXPECT_EQ(ReadState(), kUserProxy);
  EXPECT_FALSE(fs::exists(Backup()));
}

// What a WinInet program gets when it asks for the proxy: access type and server.
std::pair<DWORD, std::string> WinInetProxy() {
  // The first query, made with no buffer, only learns the needed size. The second fills a buffer
  // sized one INTERNET_PROXY_INFO beyond that.
  DWORD size = 0;
  ::InternetQueryOptionW(nullptr, INTERNET_OPTION_PROXY, nullptr, &size);
  std::vector<unsigned char> buf(size + sizeof(INTERNET_PROXY_INFO));
  size = static_cast<DWORD>(buf.size());
  // A failed query yields access type 0 and an empty server, which match neither expected type.
  if (!::InternetQueryOptionW(nullptr, INTERNET_OPTION_PROXY, buf.data(), &size)) return {0, ""};
  const auto* info = reinterpret_cast<const INTERNET_PROXY_INFO*>(buf.data());
  // lpszProxy is read as wide text because the wide query function filled the buffer; a null
  // pointer means no server is set.
  const auto* proxy = reinterpret_cast<const wchar_t*>(info->lpszProxy);
  return {info->dwAccessType, proxy != nullptr ? WideToUtf8(proxy) : ""};
}

// Queries WinInet's process-wide proxy option right after each call. Seeing the proxy type with
// our server after Enable, and the direct type after Disable, shows the new settings reach WinInet
// clients.
TEST_F(SystemProxyTest, WinInetProgramsSeeTheProxyComeAndGo) {
  WriteState({0, "", ""});
  auto m = Manager();
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  auto [type, server] = WinInetProxy();
  EXPECT_EQ(type, static_cast<DWORD>(INTERNET_OPEN_TYPE_PROXY));
  EXPECT_EQ(server, kOwn);
  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_EQ(WinInetProxy().first, static_cast<DWORD>(INTERNET_OPEN_TYPE_DIRECT));
}

TEST(WinInetNotify, LoadsWinInetAndAnnouncesTheChange) {
  WinInetNotifyResult r = NotifyWinInetProxyChanged();
  // Only loading and the settings-changed notice are required. The refresh outcome is recorded as
  // a test property for the report.
  EXPECT_TRUE(r.loaded);
  EXPECT_TRUE(r.settings_changed);
  // INTERNET_OPTION_REFRESH is not asserted: Wine answers it with failure (see
  // docs/platform-windows.md); callers ignore the outcome either way.
  RecordProperty("refresh_succeeded", r.refreshed ? "true" : "false");
}

TEST_F(SystemProxyTest, ProxyControlIsTheRegistry) {
  EXPECT_EQ(Manager().ProxyControl(), "windows");
}

// Start-up repair after a run that ended without Disable.
struct RepairCase {
  const char* name;
  // When set, Enable runs first from the user's proxy, leaving a backup as a crashed run would.
  bool backup;
  ProxyState now;    // the settings at start
  ProxyState after;  // the settings after the repair
};

class SystemProxyRepair : public SystemProxyTest,
                          public ::testing::WithParamInterface<RepairCase> {};

// RepairAfterCrash restores the backup only while the registry still holds exactly our settings.
// Settings changed by hand or switched off are kept, but the backup is deleted either way. Without
// a backup, nothing changes.
TEST_P(SystemProxyRepair, RestoresOnlyWhatIsStillOurs) {
  const auto& c = GetParam();
  if (c.backup) {
    WriteState(kUserProxy);
    ASSERT_TRUE(Manager().Enable(kOwn).has_value());  // the crashed run
  }
  WriteState(c.now);
  ASSERT_TRUE(Manager().RepairAfterCrash().has_value());
  EXPECT_EQ(ReadState(), c.after);
  EXPECT_FALSE(fs::exists(Backup()));
}

// A proxy the user set by hand after the crash.
const ProxyState kFixedByHand{1, "other.corp:8080", "<local>"};
// Our server is still written but switched off, and repair leaves this state alone.
const ProxyState kTurnedOff{0, kOwn, kBypass};

INSTANTIATE_TEST_SUITE_P(
    Table, SystemProxyRepair,
    ::testing::Values(RepairCase{"backup_and_ours_restored", true, kOurs, kUserProxy},
                      RepairCase{"backup_and_users_own_kept", true, kFixedByHand, kFixedByHand},
                      RepairCase{"backup_and_switched_off_kept", true, kTurnedOff, kTurnedOff},
                      RepairCase{"no_backup_untouched", false, kOurs, kOurs}),
    [](const auto& info) { return std::string(info.param.name); });

// During repair, an undecodable backup falls back to switching our proxy off with the override
// kept, and the file is removed. Disable, by contrast, keeps an undecodable file.
TEST_F(SystemProxyTest, RepairWithAnUndecodableBackupSwitchesOursOff) {
  WriteState(kOurs);
  WriteTextFile(Backup(), "{not json");
  ASSERT_TRUE(Manager().RepairAfterCrash().has_value());
  EXPECT_EQ(ReadState(), (ProxyState{0, "", kBypass}));
  EXPECT_FALSE(fs::exists(Backup()));
}

// The simulation flag blocks RepairAfterCrash too, leaving both the registry and a decodable
// backup in place.
TEST_F(SystemProxyTest, RepairIsBlockedInSimulation) {
  WriteState(kOurs);
  WriteTextFile(Backup(), R"({"ProxyEnable":0})");
  auto st = Manager(/*smoke=*/true).RepairAfterCrash();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(IsMutationBlocked(st.error()));
  EXPECT_EQ(ReadState(), kOurs);
  EXPECT_TRUE(fs::exists(Backup()));
}

}  // namespace
}  // namespace lodestel::platform
