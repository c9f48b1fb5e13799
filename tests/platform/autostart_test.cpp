/*
 * Tests that enabling autostart writes an XDG autostart entry whose Exec line gives back the exact
 * executable path followed by --minimized once a launcher has read it. Each fixture test points
 * XDG_CONFIG_HOME at a private temporary directory and gives ZELQ_RUNTIME_DIR no value, so entries
 * land in a throwaway autostart folder. LaunchArgv reads an entry the way a launcher does, through
 * GLib's key-file and shell parsers. One test goes further and launches the entry through
 * GDesktopAppInfo, then checks the arguments a shell script receives. Other tests cover
 * re-enabling and disabling, XDG path fallbacks and refused relative paths. They also cover smoke
 * and isolated modes, which must refuse every change with the shared mutation-blocked error that
 * is still recognised after wrapping.
 */
#include "platform/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kill_switch.h"
#include "platform/mutation.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// How a launcher reads the entry: key-file unescaping, "%%" to "%", then the quoting rules.
std::vector<std::string> LaunchArgv(const fs::path& entry) {
  GKeyFile* kf = g_key_file_new();
  std::vector<std::string> out;
  // A missing or unparsable entry leaves out empty, so the caller's argv comparison fails instead
  // of reading garbage.
  if (g_key_file_load_from_file(kf, entry.c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
    std::string line = exec != nullptr ? exec : "";
    g_free(exec);
    // Each "%%" collapses to "%": erase drops one of the pair and ++p steps past the kept one. For
    // example "a%%%%" becomes "a%%", not "a%".
    for (size_t p = 0; (p = line.find("%%", p)) != std::string::npos; ++p) line.erase(p, 1);
    gchar** argv = nullptr;
    // A line the shell rules cannot parse also yields an empty vector.
    if (g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) {
      for (gchar** a = argv; *a != nullptr; ++a) out.emplace_back(*a);
      g_strfreev(argv);
    }
  }
  g_key_file_free(kf);
  return out;
}

// Counts every entry in the folder, so a second entry or a leftover file written next to the entry
// shows up as a count above 1.
size_t FilesIn(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

class AutostartTest : public ::testing::Test {
 protected:
  TempDir config_;
  // config_ is declared before xdg_, so it already exists when its path is read here. With no
  // ZELQ_RUNTIME_DIR value, the manager is not in isolated mode.
  ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.str()};
  ScopedEnv runtime_{"ZELQ_RUNTIME_DIR", std::nullopt};
  fs::path Entry() const { return config_.path() / "autostart" / "lodestel.desktop"; }
};

// The second path holds spaces, double quotes, $, a backtick, a backslash and %. Each of these
// must survive the entry's escaping and come back byte for byte. SCOPED_TRACE names the path that
// failed.
TEST_F(AutostartTest, ExecPathSurvivesTheLauncherUnchanged) {
  for (const std::string path :
       {"/opt/Lodestel Desktop/bin/lodestel", R"(/home/u/we "ird"/a$b`c\d%e 100%/lodestel)"}) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(WinAutostartManager(false).SetEnabled(true, path).has_value());
    EXPECT_EQ(LaunchArgv(Entry()), (std::vector<std::string>{path, "--minimized"}));
  }
  // A path with spaces is wrapped in double quotes, and --minimized follows it as a separate word.
  EXPECT_EQ(AutostartExecLine("/opt/Lodestel Desktop/lodestel"),
            "\"/opt/Lodestel Desktop/lodestel\" --minimized");
}

// What an installed app writes: a valid entry that starts the installed executable, with the
// package's icon.
TEST_F(AutostartTest, InstalledAppEntryIsValidAndStartsTheInstalledPath) {
  ASSERT_TRUE(WinAutostartManager(false).SetEnabled(true, "/usr/bin/lodestel").has_value());
  EXPECT_EQ(LaunchArgv(Entry()), (std::vector<std::string>{"/usr/bin/lodestel", "--minimized"}));
  // The Icon key is read straight from the key file, because LaunchArgv only looks at Exec.
  GKeyFile* kf = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(kf, Entry().c_str(), G_KEY_FILE_NONE, nullptr));
  gchar* icon = g_key_file_get_string(kf, "Desktop Entry", "Icon", nullptr);
  EXPECT_STREQ(icon, "com.lodestel.desktop");
  g_free(icon);
  g_key_file_free(kf);
  // command -v exits nonzero when the validator is not on PATH. The skip comes after the earlier
  // expectations, so those are still checked.
  if (std::system("command -v desktop-file-validate >/dev/null") != 0) {
    GTEST_SKIP() << "desktop-file-validate is not installed (desktop-file-utils)";
  }
  EXPECT_EQ(std::system(("desktop-file-validate '" + Entry().string() + "'").c_str()), 0);
}

TEST_F(AutostartTest, GlibLaunchesTheEntryForAPathWithSpaces) {
  // No session bus: GLib would otherwise try to start one to announce the launch.
  ScopedEnv no_session_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  TempDir apps;
  const fs::path exe = apps.path() / "Lodestel Desktop" / "lodestel";
  const fs::path out = apps.path() / "argv.txt";
  // The script writes $0 and then each argument, each followed by "|". A correct launch therefore
  // leaves "<exe>|--minimized|" in argv.txt.
  WriteTextFile(exe, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + out.string() + "'\n");
  // Without the execute bits the spawn would fail, and the test would prove nothing about quoting.
  fs::permissions(exe, fs::perms(0755));
  ASSERT_TRUE(WinAutostartManager(false).SetEnabled(true, exe.string()).has_value());

  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(Entry().c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Lodestel Desktop");
  GPid pid = 0;
  GError* err = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for the waitpid below. The callback stores the
  // child's pid through the user-data pointer &pid.
  gboolean launched = g_desktop_app_info_launch_uris_as_manager(
      info, nullptr, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      [](GDesktopAppInfo*, GPid p, gpointer data) { *static_cast<GPid*>(data) = p; }, &pid, &err);
  // The app info is released before the assertions, so an early return on failure does not leak
  // it.
  g_object_unref(info);
  ASSERT_TRUE(launched) << (err != nullptr ? err->message : "");
  ASSERT_GT(pid, 0);
  // Waiting for the script to exit ensures argv.txt is fully written before it is read.
  ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
  EXPECT_EQ(lodestel::testing::ReadTextFile(out), exe.string() + "|--minimized|");
}

// The same manager enables twice with different paths. Exactly one entry must remain, holding the
// later path. Disabling removes the file, and disabling again with nothing there still succeeds.
TEST_F(AutostartTest, EnableTwiceLeavesOneEntryWithTheCurrentPath) {
  WinAutostartManager m(false);
  ASSERT_TRUE(m.SetEnabled(true, "/opt/old/lodestel").has_value());
  ASSERT_TRUE(m.SetEnabled(true, "/opt/new/lodestel").has_value());
  EXPECT_EQ(FilesIn(Entry().parent_path()), 1u);
  EXPECT_EQ(LaunchArgv(Entry()), (std::vector<std::string>{"/opt/new/lodestel", "--minimized"}));

  ASSERT_TRUE(m.SetEnabled(false, "").has_value());
  EXPECT_FALSE(fs::exists(Entry()));
  EXPECT_TRUE(m.SetEnabled(false, "").has_value()) << "disabling when absent succeeds";
}

TEST_F(AutostartTest, EntryPathFollowsXdgRules) {
  // With XDG_CONFIG_HOME set to the fixture's absolute directory, the entry lives under it.
  EXPECT_EQ(WinAutostartManager::EntryPath(), Entry().string());
  TempDir home;
  ScopedEnv h("HOME", home.str());
  // The variable is unset, empty and relative in turn. Each of the three must fall back to
  // $HOME/.config/autostart.
  for (std::optional<std::string> v : {std::optional<std::string>{}, std::optional<std::string>{""},
                                       std::optional<std::string>{"relative/dir"}}) {
    ScopedEnv x("XDG_CONFIG_HOME", v);
    EXPECT_EQ(WinAutostartManager::EntryPath(),
              (home.path() / ".config/autostart/lodestel.desktop").string());
  }
}

TEST_F(AutostartTest, RelativeExecutablePathIsRefused) {
  // "lodestel" has no leading directory, so it is refused before any file is written.
  auto st = WinAutostartManager(false).SetEnabled(true, "lodestel");
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(fs::exists(Entry()));
}

TEST_F(AutostartTest, BlockedModesTouchNothing) {
  ASSERT_TRUE(WinAutostartManager(false).SetEnabled(true, "/opt/lodestel").has_value());
  const std::string before = lodestel::testing::ReadTextFile(Entry());
  // Two modes are tried. With isolated=false the manager runs in smoke mode without a runtime
  // directory; with isolated=true smoke mode is off but ZELQ_RUNTIME_DIR is set. Both modes must
  // block.
  for (bool isolated : {false, true}) {
    // The optional keeps the runtime variable set for one iteration only.
    std::optional<ScopedEnv> env;
    if (isolated) env.emplace("ZELQ_RUNTIME_DIR", config_.str());
    WinAutostartManager m(/*smoke_mode=*/!isolated);
    // Both calls run while the list is built, before the loop body checks either result.
    for (auto st : {m.SetEnabled(true, "/opt/other"), m.SetEnabled(false, "")}) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(IsMutationBlocked(st.error()));
    }
    // The entry written before the loop must be byte-identical after both blocked calls.
    EXPECT_EQ(lodestel::testing::ReadTextFile(Entry()), before);

    WinKillSwitch ks(/*smoke_mode=*/!isolated);
    auto st = ks.SetEnabled(true);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(IsMutationBlocked(st.error()));
    EXPECT_FALSE(ks.Enabled());
  }
}

TEST(KillSwitch, StoresTheFlag) {
  // A runtime directory of only whitespace counts as unset, so the kill switch really stores the
  // flag, starting from off.
  ScopedEnv runtime("ZELQ_RUNTIME_DIR", "  \t ");  // blank: not isolated
  WinKillSwitch ks(false);
  EXPECT_FALSE(ks.Enabled());
  ASSERT_TRUE(ks.SetEnabled(true).has_value());
  EXPECT_TRUE(ks.Enabled());
  ASSERT_TRUE(ks.SetEnabled(false).has_value());
  EXPECT_FALSE(ks.Enabled());
}

TEST(MutationBlocked, SharedErrorIsRecognisedThroughWrapping) {
  Error e = MutationBlockedError();
  EXPECT_EQ(e.message(), "winsys: system mutation blocked in --ui-smoke / isolated runtime mode");
  EXPECT_TRUE(IsMutationBlocked(e));
  EXPECT_TRUE(IsMutationBlocked(Error::Wrap("connect: " + e.message(), e)));
  // An Error built from the same text is not recognised, so detection does not rest on the message
  // string.
  EXPECT_FALSE(IsMutationBlocked(Error(e.message())));
}

}  // namespace
}  // namespace lodestel::platform
