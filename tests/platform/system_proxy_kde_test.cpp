// The KDE Plasma back end: kioslaverc in an isolated configuration home, GSettings kept in step in
// a keyfile there, and KIO's reparse signal on a private session bus.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <optional>
#include <string>

#include "bus_daemon.h"
#include "gsettings_test_util.h"
#include "platform/linux/kconfig_file.h"
#include "platform/system_proxy.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// The listener address handed to Enable; its host and port must reappear in every key the manager
// writes.
constexpr const char* kOwn = "127.0.0.1:13808";
constexpr const char* kOurKioProxy = "http://127.0.0.1 13808";

// A user's kioslaverc: other groups, comments, their own proxy switched off.
constexpr const char* kUserKio =
    "# written by hand\n"
    "[$Version]\n"
    "update_info=kioslave.upd:change-proxy-key\n"
    "\n"
    "[Proxy Settings]\n"
    "# corp proxy, off for now\n"
    "AuthMode=0\n"
    "NoProxyFor=corp.local,.intra\n"
    "ProxyType=0\n"
    "httpProxy=http://proxy.corp 3128\n"
    "socksProxy=socks://socks.corp 1080\n"
    "\n"
    "[Cache Settings]\n"
    "MaxCacheSize=51200\n";

// kUserKio after Enable: comments, other groups and socksProxy are untouched, the existing keys
// are rewritten in place, and httpsProxy and ReversedException, absent before, are appended at the
// end of the group ahead of its blank line.
constexpr const char* kUserKioEnabled =
    "# written by hand\n"
    "[$Version]\n"
    "update_info=kioslave.upd:change-proxy-key\n"
    "\n"
    "[Proxy Settings]\n"
    "# corp proxy, off for now\n"
    "AuthMode=0\n"
    "NoProxyFor=localhost,127.0.0.0/8,::1,10.0.0.0/8,192.168.0.0/16\n"
    "ProxyType=1\n"
    "httpProxy=http://127.0.0.1 13808\n"
    "socksProxy=socks://socks.corp 1080\n"
    "httpsProxy=http://127.0.0.1 13808\n"
    "ReversedException=false\n"
    "\n"
    "[Cache Settings]\n"
    "MaxCacheSize=51200\n";

// Counts KIO's reparse signal on the bus, served by the test thread's own main context.
class ReparseListener {
 public:
  explicit ReparseListener(const std::string& address) {
    // Pushed before connecting and subscribing, so the connection's signal callbacks are
    // dispatched on ctx_, the context that WaitFor iterates, and not on the global default
    // context.
    g_main_context_push_thread_default(ctx_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // Without a bus the count stays at zero, so WaitFor runs out its guard and the caller's
    // expectation fails.
    if (bus_ == nullptr) return;
    // A null sender and arg0 match any emitter; the handler receives `this` as user data, so the
    // listener must outlive the subscription, which the destructor ends first.
    id_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "org.kde.KIO.Scheduler", "reparseSlaveConfiguration", "/KIO/Scheduler",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
           GVariant* params, gpointer self) {
          // Only a signal carrying one string argument is counted; any other signature on the same
          // member is ignored.
          if (g_variant_is_of_type(params, G_VARIANT_TYPE("(s)"))) {
            ++static_cast<ReparseListener*>(self)->count_;
          }
        },
        this, nullptr);
    // A round trip: the bus has the match rule before anyone emits.
    GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // The reply itself is not needed; a failed call simply returns null and leaves nothing to
    // release.
    if (r != nullptr) g_variant_unref(r);
  }
  // Teardown order: unsubscribe so the handler can no longer reach `this`, close and drop the
  // connection, then run whatever is still queued on ctx_ before it is popped and freed.
  ~ReparseListener() {
    if (bus_ != nullptr) {
      g_dbus_connection_signal_unsubscribe(bus_, id_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    // Non-blocking iterations until nothing is pending, so no queued dispatch is left on a context
    // about to be released.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    // Must pair with the push in the constructor, on the same thread.
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  // Dispatches signals until `n` have arrived; a guard of 20 s ends a wait for one that never
  // comes.
  int WaitFor(int n) {
    bool expired = false;
    // The guard writes to the local `expired`, so it has to be destroyed before this frame
    // returns; G_SOURCE_REMOVE keeps it from firing more than once.
    GSource* guard = g_timeout_source_new_seconds(20);
    g_source_set_callback(
        guard,
        [](gpointer p) {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    // Each blocking iteration wakes on either a counted signal or the guard, so the loop below
    // ends on whichever comes first.
    g_source_attach(guard, ctx_);
    while (count_ < n && !expired) g_main_context_iteration(ctx_, TRUE);
    // Destroying the guard when it has not fired stops a later iteration from writing to the dead
    // `expired`.
    g_source_destroy(guard);
    g_source_unref(guard);
    // The count is cumulative over the listener's life: a call with n = 2 after one with n = 1
    // waits for one more signal.
    return count_;
  }

 private:
  GMainContext* ctx_ = g_main_context_new();
  GDBusConnection* bus_ = nullptr;
  guint id_ = 0;
  int count_ = 0;
};

class GSettingsSandbox : public ::testing::Environment {
 public:
  // Runs once per process, before any test. KDE selects the kde backend (the tests expect
  // ProxyControl to report "kde"), GSettings is kept in a keyfile, the configuration home that
  // Kio() resolves against is a temporary directory, and ZELQ_RUNTIME_DIR is unset, because a set
  // value makes every mutation blocked.
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", home_->str().c_str(), 1);
    unsetenv("ZELQ_RUNTIME_DIR");
  }
  void TearDown() override { home_.reset(); }

 private:
  std::unique_ptr<TempDir> home_;
};

// Registered during static initialisation; gtest takes ownership of the environment, and the
// variable exists only to make the call.
[[maybe_unused]] ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new GSettingsSandbox);

class KdeProxyTest : public ::testing::Test {
 protected:
  // The configuration home is shared by every test in the process, so each test starts from reset
  // GSettings and no kioslaverc; the error_code overload makes an absent file no error.
  void SetUp() override {
    ResetState();
    std::error_code ec;
    fs::remove(Kio(), ec);
  }

  static fs::path Kio() { return fs::path(getenv("XDG_CONFIG_HOME")) / "kioslaverc"; }
  fs::path Backup() const { return runtime_.path() / "proxy_backup.json"; }
  // The second argument is the simulation flag; false lets the manager change real settings.
  WinProxyManager Manager() const { return WinProxyManager(runtime_.str(), false, kOwn); }
  static std::optional<std::string> KioValue(const char* key) {
    // The file is read and parsed again on each call; an absent key gives nullopt.
    return KConfigFile(ReadTextFile(Kio())).Get("Proxy Settings", key);
  }

  TempDir runtime_;
  // Members are built in declaration order: the session bus must exist before bus_env_ reads its
  // address.
  BusDaemon session_;
  ScopedEnv bus_env_{"DBUS_SESSION_BUS_ADDRESS", session_.address()};
  ScopedEnv runtime_dir_env_{"XDG_RUNTIME_DIR", std::nullopt};  // never the real session bus
};

// kUserProxy seeds GSettings alongside the hand-written kioslaverc, so one Enable has both stores
// to change and record.
TEST_F(KdeProxyTest, EnableThenDisableGivesTheUsersFileBackByteForByte) {
  WriteTextFile(Kio(), kUserKio);
  WriteState(kUserProxy);
  auto m = Manager();
  EXPECT_EQ(m.ProxyControl(), "kde");

  ASSERT_TRUE(m.Enable(kOwn).has_value());
  EXPECT_EQ(ReadTextFile(Kio()), kUserKioEnabled);
  EXPECT_EQ(ReadState(), kOurProxy);  // GTK programs on Plasma read GSettings
  // The backup holds the GSettings values plus a kioslaverc object that records whether the file
  // and the group existed and the prior value of every key written, with null for keys that were
  // absent (httpsProxy, ReversedException).
  EXPECT_EQ(ReadTextFile(Backup()),
            R"({"mode":"manual","http_host":"proxy.corp","http_port":3128,)"
            R"("https_host":"secure.corp","https_port":3129,"ignore_hosts":["corp.local"],)"
            R"("kioslaverc":{"file":true,"group":true,"ProxyType":"0",)"
            R"("httpProxy":"http://proxy.corp 3128","httpsProxy":null,)"
            R"("NoProxyFor":"corp.local,.intra","ReversedException":null}})");

  // Enabling again keeps the first backup.
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  // Disable restores both stores from the backup and then deletes it.
  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_EQ(ReadTextFile(Kio()), kUserKio);
  EXPECT_EQ(ReadState(), kUserProxy);
  EXPECT_FALSE(fs::exists(Backup()));
}

struct RoundTripCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no kioslaverc at all
};

class KdeRoundTrip : public KdeProxyTest, public ::testing::WithParamInterface<RoundTripCase> {};

// Enable must set exactly these five keys whatever shape the file had. Disable must then give the
// text back unchanged, or remove the file when none existed; the rows cover a missing group, no
// final newline, blanks around '=' and the group appearing twice.
TEST_P(KdeRoundTrip, OnlyOurKeysChangeAndComeBack) {
  const auto& c = GetParam();
  if (c.before) WriteTextFile(Kio(), *c.before);
  auto m = Manager();
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  EXPECT_EQ(KioValue("ProxyType"), "1");
  EXPECT_EQ(KioValue("httpProxy"), kOurKioProxy);
  EXPECT_EQ(KioValue("httpsProxy"), kOurKioProxy);
  EXPECT_EQ(KioValue("NoProxyFor"), "localhost,127.0.0.0/8,::1,10.0.0.0/8,192.168.0.0/16");
  EXPECT_EQ(KioValue("ReversedException"), "false");
  ASSERT_TRUE(m.Disable().has_value());
  if (c.before) {
    EXPECT_EQ(ReadTextFile(Kio()), *c.before);
  } else {
    EXPECT_FALSE(fs::exists(Kio()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KdeRoundTrip,
    ::testing::Values(
        RoundTripCase{"no_file", std::nullopt}, RoundTripCase{"empty_file", ""},
        RoundTripCase{"no_proxy_group", "[General]\nfoo=bar\n\n# tail comment\n"},
        RoundTripCase{"no_final_newline", "[Proxy Settings]\nProxyType=2"},
        RoundTripCase{"blanks_around_equals_and_reversed",
                      "[Proxy Settings]\nhttpProxy = http://h 1\nReversedException=true\n"},
        RoundTripCase{"group_twice",
                      "[Proxy Settings]\nProxyType=0\n[Other]\na=1\n[Proxy Settings]\nx=y\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no backup present, a proxy that points elsewhere than kOwn is not treated as ours.
TEST_F(KdeProxyTest, UsersOwnProxySurvivesQuit) {
  const std::string own =
      "[Proxy Settings]\nProxyType=1\nhttpProxy=http://proxy.corp 3128\n"
      "httpsProxy=http://proxy.corp 3128\n";
  WriteTextFile(Kio(), own);
  // No backup: the settings are the user's, and quitting (Disable) leaves them alone.
  ASSERT_TRUE(Manager().Disable().has_value());
  EXPECT_EQ(ReadTextFile(Kio()), own);
  // Only the explicit emergency reset switches a foreign proxy off.
  ASSERT_TRUE(Manager().DisableForced().has_value());
  // Forced disabling switches KDE off and empties the proxy key rather than deleting it.
  EXPECT_EQ(KioValue("ProxyType"), "0");
  EXPECT_EQ(KioValue("httpProxy"), "");
}

// Without a bus there is nothing to observe, so the test is skipped rather than failed.
TEST_F(KdeProxyTest, KioIsToldToReparseOnEveryChange) {
  if (session_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  // Subscribed before Enable, so the first signal cannot be missed.
  ReparseListener listener(session_.address());
  WriteTextFile(Kio(), kUserKio);
  auto m = Manager();
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  EXPECT_EQ(listener.WaitFor(1), 1);
  ASSERT_TRUE(m.Disable().has_value());
  // WaitFor counts from the listener's creation, so 2 means Disable sent its own signal after
  // Enable's.
  EXPECT_EQ(listener.WaitFor(2), 2);
}

// kioslaverc is a symlink into a dotfiles directory. The edit must land on the target and leave
// the link in place, and the target's 0644 mode must survive both Enable and Disable.
TEST_F(KdeProxyTest, LinkedFileStaysLinkedWithItsPermissions) {
  const fs::path target = runtime_.path() / "dotfiles" / "kioslaverc";
  WriteTextFile(target, kUserKio);
  fs::permissions(target, fs::perms(0644));
  fs::create_symlink(target, Kio());
  auto m = Manager();
  ASSERT_TRUE(m.Enable(kOwn).has_value());
  EXPECT_TRUE(fs::is_symlink(Kio()));
  EXPECT_EQ(ReadTextFile(target), kUserKioEnabled);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
  ASSERT_TRUE(m.Disable().has_value());
  EXPECT_EQ(ReadTextFile(target), kUserKio);
}

TEST_F(KdeProxyTest, UndecodableKioPartSwitchesOffAndStays) {
  WriteTextFile(Kio(), kUserKioEnabled);
  // The kioslaverc part carries ProxyType as a number where a string is stored, so it cannot be
  // decoded even though the GSettings part can.
  const std::string bad = R"({"mode":"none","kioslaverc":{"ProxyType":1}})";
  WriteTextFile(Backup(), bad);
  ASSERT_TRUE(Manager().Disable().has_value());
  EXPECT_EQ(KioValue("ProxyType"), "0");
  EXPECT_EQ(KioValue("httpProxy"), "");
  // The KDE proxy is switched off instead of restored, and the unreadable backup is left on disk
  // exactly as written.
  EXPECT_EQ(ReadTextFile(Backup()), bad);
}

// Start-up repair, per store: kioslaverc and GSettings each keep a change the user made since.
struct KdeRepairCase {
  const char* name;
  bool backup;
  bool user_fixed_kio;        // the user set their own KDE proxy after the crash
  bool user_fixed_gsettings;  // ... and their own GNOME proxy
};

class KdeRepair : public KdeProxyTest, public ::testing::WithParamInterface<KdeRepairCase> {};

// Each store is judged separately: a store the user changed after the crash keeps the change, a
// store still holding ours goes back to the backup, and the backup is removed in every row.
TEST_P(KdeRepair, RestoresWhatIsStillOurs) {
  const auto& c = GetParam();
  const std::string fixed_kio = "[Proxy Settings]\nProxyType=1\nhttpProxy=http://mine 8080\n";
  const ProxyState fixed_gs{"manual", "mine", 8080, "mine", 8080, {}};
  WriteTextFile(Kio(), kUserKio);
  WriteState(kUserProxy);
  // With a backup, a real Enable stands in for the run that crashed; without one, our values are
  // written directly so no record of the user's settings exists.
  if (c.backup) {
    ASSERT_TRUE(Manager().Enable(kOwn).has_value());  // the crashed run
  } else {
    // Ours without a backup: nothing says what the user had.
    WriteTextFile(Kio(), kUserKioEnabled);
    WriteState(kOurProxy);
  }
  if (c.user_fixed_kio) WriteTextFile(Kio(), fixed_kio);
  if (c.user_fixed_gsettings) WriteState(fixed_gs);
  const std::string kio_at_start = ReadTextFile(Kio());
  const ProxyState gs_at_start = ReadState();

  // A new manager, as at start-up, with only the files on disk to go by.
  ASSERT_TRUE(Manager().RepairAfterCrash().has_value());
  EXPECT_FALSE(fs::exists(Backup()));
  if (!c.backup) {
    // Our dead listener is no setting of the user's: both stores switched off.
    EXPECT_NE(ReadTextFile(Kio()), kio_at_start);
    EXPECT_EQ(KioValue("ProxyType"), "0");
    EXPECT_EQ(KioValue("httpProxy"), "");
    EXPECT_EQ(ReadState().mode, "none");
    EXPECT_EQ(ReadState().http_host, "");
    return;
  }
  // The mixed row shows independence: the user's own kioslaverc is kept while GSettings is still
  // restored from the backup.
  EXPECT_EQ(ReadTextFile(Kio()), c.user_fixed_kio ? fixed_kio : kUserKio);
  EXPECT_EQ(ReadState(), c.user_fixed_gsettings ? fixed_gs : kUserProxy);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KdeRepair,
    ::testing::Values(KdeRepairCase{"backup_and_ours_restored", true, false, false},
                      KdeRepairCase{"backup_and_users_own_kept", true, true, true},
                      KdeRepairCase{"kde_fixed_gsettings_restored", true, true, false},
                      KdeRepairCase{"no_backup_ours_switched_off", false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An administrator's [$i] makes KDE ignore what we would write: Enable fails with the honest
// error before anything changes, wherever the lock is (the user's file or the system's).
struct ImmutableCase {
  const char* name;
  std::string user_kio;
  std::string system_kio;  // $XDG_CONFIG_DIRS/kioslaverc; empty: none
  const char* key;
};

class KdeImmutable : public KdeProxyTest, public ::testing::WithParamInterface<ImmutableCase> {};

// Locks are checked before anything is written: the failed Enable leaves kioslaverc, GSettings and
// the backup path as they were, and the message names the locked key.
TEST_P(KdeImmutable, EnableFailsAndChangesNothing) {
  const auto& c = GetParam();
  TempDir system_dir;
  // XDG_CONFIG_DIRS points at a directory of the test's own, so the system-wide kioslaverc is only
  // the one a row supplies.
  ScopedEnv dirs("XDG_CONFIG_DIRS", system_dir.str());
  if (!c.system_kio.empty()) WriteTextFile(system_dir.path() / "kioslaverc", c.system_kio);
  WriteTextFile(Kio(), c.user_kio);
  WriteState(kUserProxy);
  auto st = Manager().Enable(kOwn);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with(
      "winsys: the proxy settings of KDE are locked by the administrator"))
      << st.error().message();
  // When a whole group or file is locked rather than a single key, the message is expected to name
  // ProxyType.
  EXPECT_NE(st.error().message().find(c.key), std::string::npos) << st.error().message();
  EXPECT_EQ(ReadTextFile(Kio()), c.user_kio);
  EXPECT_EQ(ReadState(), kUserProxy);
  EXPECT_FALSE(fs::exists(Backup()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KdeImmutable,
    ::testing::Values(
        ImmutableCase{"key", "[Proxy Settings]\nProxyType[$i]=0\nhttpProxy=http://p 1\n", "",
                      "ProxyType"},
        ImmutableCase{"key_with_more_flags", "[Proxy Settings]\nhttpsProxy[$ie]=\n", "",
                      "httpsProxy"},
        ImmutableCase{"group", "[Proxy Settings][$i]\nProxyType=0\n", "", "ProxyType"},
        ImmutableCase{"whole_file", "[$i]\n[General]\na=1\n", "", "ProxyType"},
        ImmutableCase{"system_group", "[Proxy Settings]\nProxyType=0\n",
                      "[Proxy Settings][$i]\nProxyType=0\n", "ProxyType"}),
    [](const auto& info) { return std::string(info.param.name); });

// KConfig's lock file, kioslaverc.lock: taken while we edit, waited for while KDE holds it, a stale
// one (its process gone) taken over, a live one never overridden.
enum class LockHolder { kLive, kDeadProcess, kReleasedDuringTheWait };

struct LockCase {
  const char* name;
  LockHolder holder;
  bool enabled;
};

class KdeLock : public KdeProxyTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(KdeLock, EditsOnlyUnderTheLock) {
  const auto& c = GetParam();
  WriteTextFile(Kio(), kUserKio);
  WriteState(kUserProxy);
  // The lock file sits beside kioslaverc, named with ".lock" appended.
  const fs::path lock = Kio().string() + ".lock";
  pid_t pid = ::getpid();
  // A forked child that exits at once, reaped by waitpid, supplies a pid whose process is gone for
  // the lock's contents.
  if (c.holder == LockHolder::kDeadProcess) {
    pid = ::fork();
    if (pid == 0) _exit(0);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  }
  // O_EXCL makes the test fail at once if a lock file already exists instead of reusing it.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // A live holder keeps an exclusive flock on the open file; the dead-process row takes none.
  if (c.holder != LockHolder::kDeadProcess) ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Lock contents are the pid, a program name and the host, one per line; with the same host, the
  // pid is what separates the live rows from the stale one.
  const std::string info = std::to_string(pid) + "\nkcmshell\n" + host + "\n";
  ASSERT_EQ(::write(fd, info.data(), info.size()), static_cast<ssize_t>(info.size()));
  // Closing here leaves no open descriptor and no flock behind the stale lock.
  if (c.holder == LockHolder::kDeadProcess) ::close(fd);

  std::jthread releaser;
  if (c.holder == LockHolder::kReleasedDuringTheWait) {
    // The lock is released only after 300 ms, so Enable succeeds in this row only if it waits for
    // the lock instead of failing at once. The thread captures fd and lock by reference.
    releaser = std::jthread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::unlink(lock.c_str());
      ::close(fd);
    });
  }
  auto st = Manager().Enable(kOwn);
  // Joined before any check, so the release has happened and fd is closed before the results are
  // read.
  if (releaser.joinable()) releaser.join();
  EXPECT_EQ(st.has_value(), c.enabled) << (st ? "" : st.error().message());
  if (c.enabled) {
    EXPECT_EQ(ReadTextFile(Kio()), kUserKioEnabled);
    // On success the manager must remove the lock it took for its own edit.
    EXPECT_FALSE(fs::exists(lock)) << "our lock was released";
  } else {
    EXPECT_TRUE(st.error().message().starts_with("winsys: kioslaverc is locked by another program"))
        << st.error().message();
    EXPECT_EQ(ReadTextFile(Kio()), kUserKio) << "written under a live lock";
    // The test removes the live lock itself afterwards, so the Disable below is not blocked by it.
    EXPECT_TRUE(fs::exists(lock)) << "a live lock was removed";
    ::unlink(lock.c_str());
    ::close(fd);
  }
  // Whatever happened, Disable gives the user's settings back.
  ASSERT_TRUE(Manager().Disable().has_value());
  EXPECT_EQ(ReadTextFile(Kio()), kUserKio);
  EXPECT_EQ(ReadState(), kUserProxy);
  // In the live row Enable failed and left no backup, so Disable finds nothing to restore and must
  // leave the user's files alone.
  EXPECT_FALSE(fs::exists(Backup()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, KdeLock,
    ::testing::Values(LockCase{"live_holder_kept", LockHolder::kLive, false},
                      LockCase{"dead_holder_taken_over", LockHolder::kDeadProcess, true},
                      LockCase{"released_during_the_wait", LockHolder::kReleasedDuringTheWait,
                               true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lodestel::platform
