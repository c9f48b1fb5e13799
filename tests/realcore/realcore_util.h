// The realcore lane's rig: the pinned sing-box binary under test (LODESTEL_REAL_CORE, set per
// CTest test), child processes with their output captured, and throw-away keys and certificates
// made by the binary itself.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_util.h"
#include "base/strings.h"

#include <cerrno>
#include <cstring>

extern char** environ;

namespace lodestel::realcore {

// A state event's status and reason.
inline bool IsStatus(const ordered_json& d, std::string_view s) { return d.value("status", "") == s; }
inline std::string Reason(const ordered_json& d) { return d.value("selectionReason", ""); }

// The core under test and its version, from the test's environment.
inline std::string CorePath() {
  const char* p = std::getenv("LODESTEL_REAL_CORE");
  return p ? p : "";
}
inline std::string CoreVersion() {
  const char* v = std::getenv("LODESTEL_REAL_CORE_VERSION");
  return v ? v : "";
}
// "1.13.19" → {1, 13}.
inline std::pair<int, int> CoreMinor() {
  int major = 0, minor = 0;
  std::sscanf(CoreVersion().c_str(), "%d.%d", &major, &minor);
  return {major, minor};
}

// A child process whose standard output and error are drained into one bounded buffer by a
// thread of its own, so a chatty child never blocks on a full pipe. Ends it (SIGKILL) and reaps
// it on destruction.
class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const std::vector<std::string>& argv,
                                              const std::vector<std::string>& extra_env = {}) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail("child: pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group: a signal to the group reaches nothing of the test's.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e != nullptr; ++e) env_storage.emplace_back(*e);
    for (const auto& e : extra_env) env_storage.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_storage) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(pipe_fds[1]);
    if (rc != 0) {
      ::close(pipe_fds[0]);
      return Fail(StrFormat("child: start %s: %s", argv[0].c_str(), std::strerror(rc)));
    }
    auto c = std::unique_ptr<Child>(new Child());
    c->pid_ = pid;
    c->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    c->out_fd_ = pipe_fds[0];
    c->drain_ = std::thread([raw = c.get()] { raw->Drain(); });
    return c;
  }

  ~Child() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      (void)Wait(std::chrono::seconds(10));
    }
    if (drain_.joinable()) drain_.join();
    ::close(out_fd_);
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Signal(int sig) const { return !status_ && ::kill(pid_, sig) == 0; }

  // Its exit status (128 + signal when a signal ended it) once it ended; nullopt after timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    int st = 0;
    if (::waitpid(pid_, &st, 0) != pid_) return std::nullopt;
    status_ = WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
    return status_;
  }

  // Everything it wrote so far (the newest kMaxOutput bytes).
  std::string Output() const {
    std::lock_guard lock(mu_);
    return out_;
  }

  // Waits until the output pipe closed (the child and anything it left holding it ended).
  bool WaitForOutputEnd(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return eof_; });
  }

  // Waits until its output contains `needle`; false when it ends or the time passes first.
  bool WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      return out_.find(needle) != std::string::npos || eof_;
    }) && out_.find(needle) != std::string::npos;
  }

 private:
  static constexpr size_t kMaxOutput = 256 * 1024;
  Child() = default;

  void Drain() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      out_.append(buf, static_cast<size_t>(n));
      if (out_.size() > kMaxOutput) out_.erase(0, out_.size() - kMaxOutput);
      cv_.notify_all();
    }
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool eof_ = false;
  std::thread drain_;
};

struct RunResult {
  int code = -1;  // -1: did not finish in time (then killed)
  std::string output;
};

// Runs a command to its end, killed after `timeout`; its exit status and output.
inline RunResult Run(const std::vector<std::string>& argv,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30),
                     const std::vector<std::string>& extra_env = {}) {
  auto c = Child::Start(argv, extra_env);
  if (!c) return {-1, c.error().message()};
  RunResult r;
  r.code = (*c)->Wait(timeout).value_or(-1);
  if (r.code == -1) {
    (*c)->Signal(SIGKILL);
    (void)(*c)->Wait(std::chrono::seconds(10));
  }
  (*c)->WaitForOutputEnd(std::chrono::seconds(5));
  r.output = (*c)->Output();
  return r;
}

}  // namespace lodestel::realcore
