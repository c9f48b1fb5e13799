// A run killed while Enable writes the proxy, then the start-up repair in a fresh process: the
// user's settings must come back whatever moment the kill hit. The helper processes are this
// program re-executed; GSettings on the keyfile backend and a real kioslaverc in a configuration
// home of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gsettings_test_util.h"
#include "platform/system_proxy.h"
#include "test_support.h"

extern char** environ;

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

constexpr const char* kOwn = "127.0.0.1:13808";
constexpr const char* kHelperEnv = "LODESTEL_PROXY_KILL_HELPER";
constexpr const char* kRuntimeEnv = "LODESTEL_PROXY_KILL_RUNTIME";

// Helper: "enable" writes 'r' on fd 3 just before Enable and 'd' after it, then waits to be
// killed; "repair" runs the start-up repair and exits 0 on success.
[[noreturn]] void RunHelper(const std::string& mode) {
  WinProxyManager m(std::getenv(kRuntimeEnv), false, kOwn);
  if (mode == "enable") {
    if (::write(3, "r", 1) != 1) _exit(10);
    auto st = m.Enable(kOwn);
    if (::write(3, st ? "d" : "f", 1) != 1) _exit(11);
    ::pause();
    _exit(0);
  }
  _exit(m.RepairAfterCrash() ? 0 : 12);
}

[[maybe_unused]] const bool kHelperChecked = [] {
  if (const char* mode = std::getenv(kHelperEnv)) RunHelper(mode);
  return true;
}();

constexpr const char* kUserKio =
    "[Proxy Settings]\nNoProxyFor=corp.local\nProxyType=1\n"
    "httpProxy=http://proxy.corp 3128\nhttpsProxy=http://secure.corp 3129\n";

struct Helper {
  pid_t pid = 0;
  int report = -1;  // read end of the helper's fd 3
};

Helper Spawn(const std::string& mode, const std::string& desktop, const fs::path& runtime) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 3);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (!v.starts_with("XDG_CURRENT_DESKTOP=")) env.push_back(v);
  }
  env.push_back(std::string(kHelperEnv) + "=" + mode);
  env.push_back(std::string(kRuntimeEnv) + "=" + runtime.string());
  env.push_back("XDG_CURRENT_DESKTOP=" + desktop);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  Helper h;
  int rc = ::posix_spawn(&h.pid, self.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return {};
  }
  h.report = p[0];
  return h;
}

char ReadByte(int fd) {
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : 0;
}

bool NoTemporaries(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().ends_with(".tmp")) {
      ADD_FAILURE() << "left behind: " << e.path();
      return false;
    }
  }
  return true;
}

class ProxyEnableKill : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", home_.str().c_str(), 1);
    setenv("XDG_CONFIG_DIRS", home_.str().c_str(), 1);  // no system kioslaverc
    unsetenv("ZELQ_RUNTIME_DIR");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("XDG_RUNTIME_DIR");
  }

  bool Kde() const { return std::string(GetParam()) == "KDE"; }
  fs::path Kio() const { return home_.path() / "kioslaverc"; }

  void PutUsersSettings() {
    std::error_code ec;
    fs::remove(runtime_.path() / kProxyBackupFileName, ec);
    WriteState(kUserProxy);
    if (Kde()) WriteTextFile(Kio(), kUserKio);
  }

  TempDir home_, runtime_;
};

TEST_P(ProxyEnableKill, RepairAfterAKillAnywhereInEnableGivesTheUsersSettingsBack) {
  const std::string desktop = GetParam();
  // How long one Enable takes here, so the kills spread over all of it.
  PutUsersSettings();
  Helper full = Spawn("enable", desktop, runtime_.path());
  ASSERT_GT(full.pid, 0);
  ASSERT_EQ(ReadByte(full.report), 'r');
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(ReadByte(full.report), 'd') << "Enable failed in the helper";
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ::kill(full.pid, SIGKILL);
  ::waitpid(full.pid, nullptr, 0);
  ::close(full.report);

  std::mt19937 rng(20240530);  // fixed: a failure replays
  std::uniform_int_distribution<long> delay(0, span.count() * 5 / 4);
  int cut_short = 0;
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PutUsersSettings();
    Helper h = Spawn("enable", desktop, runtime_.path());
    ASSERT_GT(h.pid, 0);
    ASSERT_EQ(ReadByte(h.report), 'r');
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
    ::kill(h.pid, SIGKILL);
    ::waitpid(h.pid, nullptr, 0);
    cut_short += ReadByte(h.report) == 'd' ? 0 : 1;
    ::close(h.report);

    Helper repair = Spawn("repair", desktop, runtime_.path());
    ASSERT_GT(repair.pid, 0);
    ::close(repair.report);
    int status = 0;
    ASSERT_EQ(::waitpid(repair.pid, &status, 0), repair.pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "repair failed";

    EXPECT_EQ(ReadState(), kUserProxy);
    if (Kde()) EXPECT_EQ(ReadTextFile(Kio()), kUserKio);
    EXPECT_FALSE(fs::exists(runtime_.path() / kProxyBackupFileName));
    EXPECT_TRUE(NoTemporaries(runtime_.path()));
    EXPECT_TRUE(NoTemporaries(home_.path()));
    if (HasFailure()) break;
  }
  // Not an assertion on timing: a note of how many kills landed inside Enable.
  std::printf("%s: %d of %d kills landed before Enable returned (Enable took %lld us)\n",
              desktop.c_str(), cut_short, kRounds, static_cast<long long>(span.count()));
}

INSTANTIATE_TEST_SUITE_P(Desktops, ProxyEnableKill, ::testing::Values("GNOME", "KDE"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace lodestel::platform
