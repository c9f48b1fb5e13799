// CoreManager with real children: the core test double installed as bin/sing-box, started under
// supervision, stopped, and taken down with a supervisor that is killed outright.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "base/strings.h"
#include "core_manager_util.h"
#include "core_test_util.h"
#include "net/http_client.h"
#include "platform/mutation.h"
#include "proxycore/core_manager.h"
#include "proxycore/integrity.h"

extern char** environ;

namespace lodestel::proxycore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// Generous bound for "does not hang" observations.
constexpr auto kHangBound = 15s;

// ---------------------------------------------------------------------------------------------
// Helper mode: this test program re-executed as a supervisor that starts a core, reports its
// process id on fd 3 and waits on fd 4 until it is killed (or its parent goes away).

constexpr const char* kHelperEnv = "LODESTEL_COREMGR_HELPER";

[[noreturn]] void RunSupervisorHelper() {
  auto mgr = CoreManager::New(false);
  if (!mgr) _exit(10);
  std::string exe = std::getenv("LODESTEL_COREMGR_EXE");
  std::string manifest = std::getenv("LODESTEL_COREMGR_MANIFEST");
  std::string config = std::getenv("LODESTEL_COREMGR_CONFIG");
  auto pid = (*mgr)->StartCore(exe, manifest, {"run", "-c", config});
  if (!pid) _exit(11);
  std::string line = std::to_string(*pid) + "\n";
  if (::write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(12);
  char c;
  while (::read(4, &c, 1) != 0) {
  }
  _exit(0);
}

[[maybe_unused]] const bool kHelperChecked = [] {
  if (std::getenv(kHelperEnv) != nullptr) RunSupervisorHelper();
  return true;
}();

// ---------------------------------------------------------------------------------------------

// Running and not a zombie.
bool Alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = ReadTextFile("/proc/" + std::to_string(pid) + "/stat");
  auto close_paren = stat.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
         stat[close_paren + 2] != 'Z';
}

// Neither running nor a zombie: exited and reaped.
bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string Link(pid_t pid, const std::string& fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, ec).string();
}

// Blocks until the process has ended (it may still need reaping); false after kHangBound.
bool WaitEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangBound).count())) == 1;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A bin directory holding the core test double as "sing-box" with its hash manifest, and a core
// configuration on ports the core chooses as it binds. The core's output goes to /dev/null, so
// each core also reports its ports, under its process id, into a FIFO this test reads.
class CoreManagerTest : public ::testing::Test {
 protected:
  CoreManagerTest()
      : no_isolation_("ZELQ_RUNTIME_DIR", std::nullopt),
        report_env_("LODESTEL_FAKECORE_REPORT", (dir_.path() / "core-report").string()) {
    fs::create_directories(Bin());
    fs::copy_file(fakecore::FakeCoreProcess::ExecutablePath(), Core());
    fs::permissions(Core(), fs::perms(0755));
    WriteManifest(Core());
    const fs::path report = dir_.path() / "core-report";
    EXPECT_EQ(::mkfifo(report.c_str(), 0600), 0) << std::strerror(errno);
    // Read and write: the FIFO never reads as ended between one core and the next.
    report_fd_ = ::open(report.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(report_fd_, 0) << std::strerror(errno);
    auto text = GenerateSingBoxConfig(0, "s3cret", 0, 0, "prg-reality", false, false, {},
                                      lodestel::testing::TestProfile());
    EXPECT_TRUE(text);
    if (!text) return;
    json doc = json::parse(*text);
    doc["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:0";
    for (json& in : doc["inbounds"]) in["listen_port"] = 0;
    WriteTextFile(Config(), doc.dump(2));
  }
  ~CoreManagerTest() override {
    if (report_fd_ >= 0) ::close(report_fd_);
  }

  fs::path Bin() const { return dir_.path() / "bin"; }
  fs::path Core() const { return Bin() / "sing-box"; }
  fs::path Manifest() const { return Bin() / "bin_hashes.json"; }
  fs::path Config() const { return dir_.path() / "sing-box.json"; }
  std::vector<std::string> CoreArgs() const { return {"run", "-c", Config().string()}; }

  void WriteManifest(const fs::path& binary) {
    ASSERT_TRUE(testing::AddToManifest(Manifest(), binary));
  }

  std::unique_ptr<CoreManager> NewManager(bool smoke = false) {
    auto m = CoreManager::New(smoke);
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }

  // The control API port the core with that process id reported; 0 when it reports none within
  // kHangBound.
  int ReportedApiPort(std::uint32_t pid) {
    const std::string prefix = std::to_string(pid) + " fakecore: clash api listens on 127.0.0.1:";
    const auto until = std::chrono::steady_clock::now() + kHangBound;
    for (;;) {
      for (size_t at = report_.find(prefix); at != std::string::npos;
           at = report_.find(prefix, at + 1)) {
        size_t end = report_.find('\n', at);
        if ((at == 0 || report_[at - 1] == '\n') && end != std::string::npos) {
          return std::atoi(report_.substr(at + prefix.size(), end - at - prefix.size()).c_str());
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{report_fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
      char buf[512];
      ssize_t n = ::read(report_fd_, buf, sizeof buf);
      if (n > 0) report_.append(buf, static_cast<size_t>(n));
    }
  }

  // The double answers its control API: it really runs with our configuration.
  bool ApiAnswers(std::uint32_t pid) {
    int port = ReportedApiPort(pid);
    return port > 0 && testing::ControlApiAnswers(port, kHangBound);
  }

  ScopedEnv no_isolation_;
  TempDir dir_;
  ScopedEnv report_env_;
  int report_fd_ = -1;
  std::string report_;  // everything read from the FIFO so far
};

using testing::ExitLog;

// A core that ends on its own is reported once, with how it ended, and reaped; one ended by
// StopAll is not reported at all.
TEST_F(CoreManagerTest, CoreThatEndsOnItsOwnIsReportedAndReaped) {
  struct Case {
    const char* name;
    int signal;  // sent by the test; 0: the core exits by itself
    const char* exit_after;
    const char* status;
    bool signaled;
    int code;
    const char* described;
  };
  const Case cases[] = {
      {"killed", SIGKILL, nullptr, nullptr, true, SIGKILL, "killed by signal 9 (SIGKILL)"},
      {"terminated", SIGTERM, nullptr, nullptr, false, 0, "exit status 0"},
      {"own exit", 0, "0.2", "7", false, 7, "exit status 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> exit_after, status;
    if (c.exit_after) exit_after.emplace("LODESTEL_FAKECORE_EXIT_AFTER", c.exit_after);
    if (c.status) status.emplace("LODESTEL_FAKECORE_EXIT_STATUS", c.status);
    auto mgr = NewManager();
    ExitLog log;
    mgr->SetCoreExitHandler(log.Handler());
    auto pid = mgr->StartCore(Core(), Manifest(), CoreArgs());
    ASSERT_TRUE(pid) << pid.error().message();
    if (c.signal != 0) {
      ASSERT_TRUE(ApiAnswers(*pid));
      ASSERT_EQ(::kill(static_cast<pid_t>(*pid), c.signal), 0);
    }
    auto e = log.WaitFor(*pid, kHangBound);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->signaled, c.signaled);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->Describe(), c.described);
    // Ended, but its pid (and group id) stay ours until StopAll reaps it: nothing can reuse them.
    EXPECT_FALSE(Alive(static_cast<pid_t>(*pid)));
    EXPECT_FALSE(Gone(static_cast<pid_t>(*pid)));
    EXPECT_EQ(log.Count(), 1u);
    EXPECT_TRUE(mgr->StopAll());
    EXPECT_TRUE(Gone(static_cast<pid_t>(*pid)));  // reaped, no zombie left
  }

  // Stopped on purpose: never reported.
  auto mgr = NewManager();
  ExitLog log;
  mgr->SetCoreExitHandler(log.Handler());
  auto pid = mgr->StartCore(Core(), Manifest(), CoreArgs());
  ASSERT_TRUE(pid);
  ASSERT_TRUE(ApiAnswers(*pid));
  mgr->StopAll();
  EXPECT_TRUE(Gone(static_cast<pid_t>(*pid)));
  // A second start and a destruction are quiet too.
  ASSERT_TRUE(mgr->StartCore(Core(), Manifest(), CoreArgs()));
  mgr.reset();
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(CoreManagerTest, StartsTheCoreSupervisedAndStopAllLeavesNothing) {
  // A descriptor this process leaves inheritable must not reach the core.
  const fs::path marker = dir_.path() / "inheritable-marker";
  WriteTextFile(marker, "x");
  int leaky = ::open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);

  auto mgr = NewManager();
  ASSERT_TRUE(mgr);
  EXPECT_TRUE(mgr->HasSupervision());
  auto pid = mgr->StartCore(Core(), Manifest(), CoreArgs());
  ::close(leaky);
  ASSERT_TRUE(pid) << pid.error().message();
  const pid_t core = static_cast<pid_t>(*pid);
  EXPECT_EQ(mgr->Children(), std::vector<std::uint32_t>{*pid});

  EXPECT_EQ(::getpgid(core), core) << "leads its own process group";
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(Link(core, fd), "/dev/null") << "fd " << fd;
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(core) + "/exe"), Core());
  std::string cmdline = ReadTextFile("/proc/" + std::to_string(core) + "/cmdline");
  EXPECT_EQ(cmdline,
            Core().string() + '\0' + "run" + '\0' + "-c" + '\0' + Config().string() + '\0');
  ASSERT_TRUE(ApiAnswers(*pid));
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(core) + "/fd")) {
    std::error_code ec;
    EXPECT_NE(fs::read_symlink(e.path(), ec), marker) << "leaked into the core";
  }

  mgr->StopAll();
  EXPECT_TRUE(Gone(core)) << "killed, waited for and reaped: no zombie";
  EXPECT_TRUE(mgr->Children().empty());
  EXPECT_FALSE(mgr->HasSupervision());
  mgr->StopAll();  // nothing left to do
}

TEST_F(CoreManagerTest, NextStartAfterStopAllOpensAFreshGroupAndDestructionStopsToo) {
  auto mgr = NewManager();
  auto first = mgr->StartCore(Core(), Manifest(), CoreArgs());
  ASSERT_TRUE(first) << first.error().message();
  mgr->StopAll();
  ASSERT_FALSE(mgr->HasSupervision());

  auto second = mgr->StartCore(Core(), Manifest(), CoreArgs());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE(mgr->HasSupervision());
  EXPECT_TRUE(Alive(static_cast<pid_t>(*second)));
  EXPECT_TRUE(ApiAnswers(*second)) << "the second core runs with our configuration";
  EXPECT_EQ(mgr->Children(), std::vector<std::uint32_t>{*second});

  mgr.reset();
  EXPECT_TRUE(Gone(static_cast<pid_t>(*second)));
}

TEST_F(CoreManagerTest, IntegrityFailureStartsNothingAndLeavesTheRunningCoreAlone) {
  auto mgr = NewManager();
  auto running = mgr->StartCore(Core(), Manifest(), CoreArgs());
  ASSERT_TRUE(running) << running.error().message();
  const pid_t core = static_cast<pid_t>(*running);

  // A changed copy of the binary against the original's hash.
  const fs::path tampered_dir = dir_.path() / "tampered";
  fs::create_directories(tampered_dir);
  fs::copy_file(Core(), tampered_dir / "sing-box");
  std::ofstream(tampered_dir / "sing-box", std::ios::app) << "!";
  fs::copy_file(Manifest(), tampered_dir / "bin_hashes.json");
  WriteTextFile(tampered_dir / "other.json", R"({"xray": "00"})");

  struct Case {
    const char* what;
    fs::path exe, manifest;
    std::string want;
  };
  const std::string integ(kIntegrityErrorText);
  const std::vector<Case> cases = {
      {"hash mismatch", tampered_dir / "sing-box", tampered_dir / "bin_hashes.json",
       integ + ": sing-box hash mismatch"},
      {"no manifest", Core(), dir_.path() / "absent.json", integ + ": cannot read manifest "},
      {"no entry", Core(), tampered_dir / "other.json",
       integ + ": missing hash entry for sing-box"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = mgr->StartCore(c.exe, c.manifest, CoreArgs());
    ASSERT_FALSE(r);
    EXPECT_TRUE(StartsWith(r.error().message(), c.want)) << r.error().message();
    EXPECT_TRUE(IsIntegrityError(r.error()));
    EXPECT_EQ(mgr->Children(), std::vector<std::uint32_t>{*running});
    EXPECT_TRUE(Alive(core));
  }
  EXPECT_TRUE(ApiAnswers(core));
  mgr->StopAll();
  EXPECT_TRUE(Gone(core));
}

TEST_F(CoreManagerTest, ProgramThatCannotStartIsReportedAndLeavesNoChild) {
  auto mgr = NewManager();
  const fs::path not_exec = Bin() / "plain";
  WriteTextFile(not_exec, "not a program");
  fs::permissions(not_exec, fs::perms(0644));
  WriteManifest(not_exec);
  auto r = mgr->StartCore(not_exec, Manifest(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "winsys: start " + not_exec.string() + ": Permission denied");
  EXPECT_TRUE(mgr->Children().empty());
  int status = 0;
  errno = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "the failed child was reaped";
  EXPECT_EQ(errno, ECHILD);
}

// A stop reaches what the core itself started: the whole group is killed.
TEST_F(CoreManagerTest, StopAllKillsTheWholeGroup) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // orphans come to us to be reaped
  const fs::path sh = Bin() / "shcore";
  fs::copy_file("/bin/sh", sh);
  fs::permissions(sh, fs::perms(0755));
  WriteManifest(sh);

  auto mgr = NewManager();
  auto pid = mgr->StartCore(sh, Manifest(), {"-c", "sleep 300 & wait"});
  ASSERT_TRUE(pid) << pid.error().message();
  const std::string children_file =
      "/proc/" + std::to_string(*pid) + "/task/" + std::to_string(*pid) + "/children";
  pid_t grandchild = 0;
  for (auto until = std::chrono::steady_clock::now() + kHangBound;
       grandchild == 0 && std::chrono::steady_clock::now() < until;) {
    std::string text = ReadTextFile(children_file);
    if (!text.empty())
      grandchild = std::stoi(text);
    else
      std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), static_cast<pid_t>(*pid));
  int pidfd = PidfdOpen(grandchild);
  ASSERT_GE(pidfd, 0);

  mgr->StopAll();
  EXPECT_TRUE(Gone(static_cast<pid_t>(*pid)));
  const bool ended = WaitEnded(pidfd);
  if (!ended) ::kill(grandchild, SIGKILL);
  EXPECT_TRUE(ended) << "the grandchild was killed with its group";
  ::close(pidfd);
  int status = 0;
  EXPECT_EQ(::waitpid(grandchild, &status, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(CoreManagerTest, KilledSupervisorTakesItsCoreAlong) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // Pipes at high descriptor numbers so the helper's dup2 onto 3 and 4 cannot collide.
  auto high_pipe = [](int out[2]) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    out[0] = ::fcntl(p[0], F_DUPFD_CLOEXEC, 100);
    out[1] = ::fcntl(p[1], F_DUPFD_CLOEXEC, 100);
    ::close(p[0]);
    ::close(p[1]);
  };
  int report[2], hold[2];
  high_pipe(report);
  high_pipe(hold);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, report[1], 3);
  posix_spawn_file_actions_adddup2(&fa, hold[0], 4);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  env_store.push_back(std::string(kHelperEnv) + "=1");
  env_store.push_back("LODESTEL_COREMGR_EXE=" + Core().string());
  env_store.push_back("LODESTEL_COREMGR_MANIFEST=" + Manifest().string());
  env_store.push_back("LODESTEL_COREMGR_CONFIG=" + Config().string());
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  char* argv[] = {self.data(), nullptr};
  pid_t helper = 0;
  ASSERT_EQ(::posix_spawn(&helper, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(report[1]);
  ::close(hold[0]);

  // The helper writes the core's pid, or exits (end of file) when it could not start one.
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  ASSERT_FALSE(line.empty()) << "the supervisor helper did not start a core";
  const pid_t core = std::stoi(line);
  int pidfd = PidfdOpen(core);
  ASSERT_GE(pidfd, 0);
  ASSERT_TRUE(Alive(core));
  EXPECT_TRUE(ApiAnswers(core));

  ASSERT_EQ(::kill(helper, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ::close(hold[1]);

  const bool ended = WaitEnded(pidfd);
  if (!ended) ::kill(core, SIGKILL);  // do not leave it running for the next suites
  EXPECT_TRUE(ended) << "the core outlived its supervisor";
  ::close(pidfd);
  // Orphaned to us (the subreaper): reap it and see how it ended.
  ASSERT_EQ(::waitpid(core, &status, 0), core);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "ended by its parent-death signal";
  EXPECT_TRUE(Gone(core));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(CoreManagerTest, SimulationModeAndIsolatedRuntimeAreBlocked) {
  struct Case {
    const char* what;
    bool smoke;
    std::optional<std::string> runtime_env;
  };
  const std::vector<Case> cases = {
      {"simulation mode", true, std::nullopt},
      {"isolated runtime", false, dir_.str()},
      {"both", true, dir_.str()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv runtime("ZELQ_RUNTIME_DIR", c.runtime_env);
    auto mgr = NewManager(c.smoke);
    ASSERT_TRUE(mgr);
    EXPECT_EQ(mgr->HasSupervision(), !c.smoke) << "simulation mode sets up no supervision";
    for (const fs::path& manifest : {Manifest(), dir_.path() / "absent.json"}) {
      auto r = mgr->StartCore(Core(), manifest, CoreArgs());
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(),
                "winsys: system mutation blocked in --ui-smoke / isolated runtime mode");
      EXPECT_TRUE(platform::IsMutationBlocked(r.error()));
      EXPECT_FALSE(IsIntegrityError(r.error())) << "blocked before the hash check";
    }
    EXPECT_TRUE(mgr->Children().empty());
    mgr->StopAll();
    int status = 0;
    errno = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "no process was started";
  }
}

// Nothing a core started outlives StopAll: neither what it left in its group before ending on
// its own, nor a child that moved to a session of its own while the core runs.
TEST_F(CoreManagerTest, ChildrenOfTheCoreDoNotSurviveStopAll) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);  // escaped orphans come to us to be reaped
  const fs::path sh = Bin() / "shcore";
  fs::copy_file("/bin/sh", sh);
  fs::permissions(sh, fs::perms(0755));
  WriteManifest(sh);
  struct Case {
    const char* name;
    const char* script;  // writes the grandchild's pid to the fifo "$0"
    bool core_exits;
  };
  const Case cases[] = {
      {"same_group_core_exited", "sleep 300 & echo $! > \"$0\"; exit 3", true},
      {"own_session_core_running", "setsid sleep 300 & echo $! > \"$0\"; wait", false},
      {"same_group_core_running", "sleep 300 & echo $! > \"$0\"; wait", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path fifo = dir_.path() / (std::string(c.name) + ".fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto mgr = NewManager();
    ExitLog log;
    mgr->SetCoreExitHandler(log.Handler());
    auto pid = mgr->StartCore(sh, Manifest(), {"-c", c.script, fifo.string()});
    ASSERT_TRUE(pid) << pid.error().message();
    const pid_t grandchild = std::stoi(ReadTextFile(fifo));  // blocks until the core writes
    int pidfd = PidfdOpen(grandchild);
    ASSERT_GE(pidfd, 0);
    if (c.core_exits) ASSERT_TRUE(log.WaitFor(*pid, kHangBound));

    EXPECT_TRUE(mgr->StopAll());
    const bool ended = WaitEnded(pidfd);
    if (!ended) ::kill(grandchild, SIGKILL);  // never left running for the next suites
    EXPECT_TRUE(ended) << "grandchild " << grandchild << " outlived StopAll";
    ::close(pidfd);
    (void)::waitpid(grandchild, nullptr, 0);  // ours to reap once orphaned
    EXPECT_TRUE(Gone(static_cast<pid_t>(*pid)));
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Starts and stops from several threads: every start is either stopped by a later StopAll or by
// the final one, and nothing is left behind.
TEST_F(CoreManagerTest, ConcurrentStartsAndStopsLeaveNothingBehind) {
  const fs::path sleeper = Bin() / "sleeper";
  fs::copy_file("/bin/sleep", sleeper);
  fs::permissions(sleeper, fs::perms(0755));
  WriteManifest(sleeper);
  auto mgr = NewManager();
  std::mutex mu;
  std::vector<pid_t> started;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto pid = mgr->StartCore(sleeper, Manifest(), {"300"});
          ASSERT_TRUE(pid) << pid.error().message();
          std::lock_guard lock(mu);
          started.push_back(static_cast<pid_t>(*pid));
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) mgr->StopAll();
    });
  }
  mgr->StopAll();
  ASSERT_EQ(started.size(), 15u);
  for (pid_t pid : started) EXPECT_TRUE(Gone(pid)) << pid;
}

}  // namespace
}  // namespace lodestel::proxycore
