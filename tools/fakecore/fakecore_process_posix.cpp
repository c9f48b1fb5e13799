// The launcher on POSIX: posix_spawn, a pidfd to wait on, a pipe for the ready lines.
#include "fakecore_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/file_util.h"
#include "base/strings.h"

// posix_spawn takes the whole environment, so the parent's is read from here and merged with
// options.env.
extern char** environ;

namespace lodestel::fakecore {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because a negative timeout would make poll wait forever.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

Result<std::unique_ptr<FakeCoreProcess>> FakeCoreProcess::Start(const std::string& config_path,
                                                                const LaunchOptions& options) {
  std::unique_ptr<FakeCoreProcess> p(new FakeCoreProcess());

  // Standard error goes to a file rather than a pipe, so Stderr can read it at any time; the
  // destructor unlinks the file.
  std::string tmpl = (std::filesystem::temp_directory_path() / "fakecore-stderr-XXXXXX").string();
  int err_fd = mkstemp(tmpl.data());
  if (err_fd < 0) return Fail(std::string("fakecore: mkstemp: ") + std::strerror(errno));
  p->stderr_path_ = tmpl;

  int out[2];
  // O_CLOEXEC keeps both ends out of other children. The dup2 into the child's descriptor 1
  // carries no close-on-exec flag, so only that descriptor reaches this child.
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(err_fd);
    return Fail(std::string("fakecore: pipe: ") + std::strerror(errno));
  }

  // Keyed by name so that options.env overrides inherited values. Entries without '=' are dropped,
  // and the result comes out sorted by name.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string_view::npos) env[std::string(kv.substr(0, eq))] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = ExecutablePath();
  std::vector<std::string> args = {exe, options.command, "-c", config_path};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // The child must not inherit a blocked or ignored signal set from a test thread.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&p->pid_, exe.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its write end. Once no other writer remains, the child's exit gives the read
  // end an end of file, which WaitForLine takes as an early exit.
  close(out[1]);
  close(err_fd);
  if (rc != 0) {
    close(out[0]);
    // Reset so the destructor neither signals nor waits on a pid that was never spawned.
    p->pid_ = -1;
    return Fail("fakecore: spawn " + exe + ": " + std::strerror(rc));
  }
  p->stdout_ = out[0];
  p->process_ = static_cast<int>(syscall(SYS_pidfd_open, p->pid_, 0));
  // A failure returned here or below destroys p. Its destructor kills and reaps the child, closes
  // the descriptors and removes the stderr file.
  if (p->process_ < 0) return Fail(std::string("fakecore: pidfd_open: ") + std::strerror(errno));

  if (options.wait_ready) {
    if (auto st = p->WaitReady(options.ready_timeout); !st) return Fail(st.error());
  }
  return p;
}

Status FakeCoreProcess::WaitForLine(std::string_view line, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Searches everything read so far, so a line already received by an earlier wait succeeds at
    // once. Both callers pass lines ending in '\n', so a half-written line does not match.
    if (stdout_seen_.find(line) != std::string::npos) return Ok();
    pollfd p{static_cast<int>(stdout_), POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      return Fail(
          "fakecore: no \"" + std::string(TrimView(line)) + "\" in time; stderr: " + Stderr(),
          Error::Kind::kTimeout);
    }
    char buf[256];
    // A read of 0 bytes, or an error other than EINTR, falls through below as end of output.
    ssize_t n = read(static_cast<int>(stdout_), buf, sizeof(buf));
    if (n > 0) {
      stdout_seen_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of output: the process has ended before printing the line.
    auto code = Wait(std::chrono::seconds(5));
    // A status of -1 means Wait itself failed or timed out after five seconds.
    return Fail(StrFormat("fakecore: exited before ready (status %d): %s", code ? *code : -1,
                          Stderr().c_str()));
  }
}

Result<int> FakeCoreProcess::Wait(std::chrono::milliseconds timeout) {
  // The status is cached because a pid can be reaped only once.
  if (reaped_) return exit_code_;
  pollfd p{static_cast<int>(process_), POLLIN, 0};
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return Fail("fakecore: still running", Error::Kind::kTimeout);
    // The pidfd turns readable when the child exits, so the waitpid below returns without
    // blocking.
    break;
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Fail(std::string("fakecore: waitpid: ") + std::strerror(errno));
  }
  reaped_ = true;
  // A death by signal reports 128 plus its number: SIGKILL (9) gives 137.
  exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return exit_code_;
}

Result<int> FakeCoreProcess::Terminate(std::chrono::milliseconds timeout) {
  // No signal is sent after reaping, since by then the pid may belong to another process.
  if (!reaped_) kill(pid_, SIGTERM);
  return Wait(timeout);
}

Result<int> FakeCoreProcess::Kill(std::chrono::milliseconds timeout) {
  if (!reaped_) kill(pid_, SIGKILL);
  return Wait(timeout);
}

FakeCoreProcess::~FakeCoreProcess() {
  if (pid_ > 0 && !reaped_) {
    // pid_ > 0 skips a launch that never spawned. The waitpid loop retries only on EINTR.
    kill(pid_, SIGKILL);
    int status;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (process_ >= 0) close(static_cast<int>(process_));
  if (stdout_ >= 0) close(static_cast<int>(stdout_));
  if (!stderr_path_.empty()) unlink(stderr_path_.c_str());
}

}  // namespace lodestel::fakecore
