// ProcessJob on Linux. The kill-on-close handle is a launcher thread: every child is forked from
// it with PR_SET_PDEATHSIG(SIGKILL), which the kernel fires when the *thread* that forked the
// child ends. So the launcher ending (StopAll, destruction, or this process dying in any way)
// ends every child it started. Each child leads its own process group, so a stop reaches
// anything the child started as well. The launcher also reaps a child that ends on its own and
// reports it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "platform/supervised_process.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace lodestel::platform {

namespace {

// How long StopAll waits for everything it killed to end. SIGKILL is final except for a process
// in uninterruptible sleep (a hung disk or network file system), which ends only when the
// kernel lets it; StopAll then gives up on it and says so instead of hanging Disconnect or quit.
constexpr auto kStopBound = std::chrono::seconds(5);
// How long a start waits for the child to exec (a binary on a hung file system never does).
constexpr auto kExecBound = std::chrono::seconds(10);

// What the child reports through the exec pipe when it cannot become the program.
struct ChildFailure {
  int step;  // index into kChildSteps
  int err;
};
constexpr const char* kChildSteps[] = {"setpgid", "prctl", "parent gone", "stdio", "exec"};

void WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    size -= static_cast<size_t>(n);
  }
}

// Runs in the forked child: only async-signal-safe calls until execv or _exit.
[[noreturn]] void ExecChild(pid_t parent, int null_fd, int err_fd, int report_fd, int max_fd,
                            const char* path, char* const argv[]) {
  auto fail = [&](int step) {
    ChildFailure f{step, errno};
    WriteAll(report_fd, &f, sizeof f);
    _exit(127);
  };
  if (::setpgid(0, 0) != 0) fail(0);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(1);
  // The launcher may have ended between fork and prctl; then no signal would ever come.
  if (::getppid() != parent) {
    errno = ESRCH;
    fail(2);
  }
  if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 ||
      ::dup2(err_fd >= 0 ? err_fd : null_fd, 2) < 0) {
    fail(3);
  }
  // No descriptor of ours (sockets, files) reaches the program; the report pipe is already
  // close-on-exec and so is everything else after this.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < max_fd; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  // Ignored signals and the launcher's blocked mask would survive exec; the program starts clean.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execv(path, argv);
  fail(4);
  _exit(127);
}

// Forks and execs `executable` with `args`, its standard error on `err_fd` (-1: the null device);
// runs on the launcher thread.
Result<pid_t> Spawn(const std::string& executable, const std::vector<std::string>& args,
                    int err_fd) {
  // Everything the child needs is prepared here: after fork only the prepared memory is used.
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(executable);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    return Fail(StrFormat("winsys: open /dev/null: %s", std::strerror(errno)));
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(null_fd);
    return Fail(StrFormat("winsys: start %s: pipe: %s", executable.c_str(), std::strerror(err)));
  }
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd <= 0 || max_fd > 65536) max_fd = 65536;
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ExecChild(parent, null_fd, err_fd, report[1], static_cast<int>(max_fd), storage[0].c_str(),
              argv.data());
  }
  int fork_err = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(
        StrFormat("winsys: start %s: fork: %s", executable.c_str(), std::strerror(fork_err)));
  }
  // Also from this side, so the group exists whatever the child reached; EACCES once it has
  // exec'd, which is fine.
  (void)::setpgid(pid, pid);

  // End of file: exec succeeded (the pipe closed on exec). A record: the child failed and exits.
  ChildFailure failure{};
  ssize_t n = -1;
  pollfd p{report[0], POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kExecBound).count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) {
    // Never became the program (its binary on a hung file system): killed, and reaped if it
    // ends within the bound.
    ::close(report[0]);
    (void)::kill(pid, SIGKILL);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
      pollfd e{pidfd, POLLIN, 0};
      if (::poll(&e, 1, 1000) == 1) (void)::waitpid(pid, nullptr, 0);
      ::close(pidfd);
    }
    return Fail(StrFormat("winsys: start %s: did not start within %lld s", executable.c_str(),
                          static_cast<long long>(kExecBound.count())));
  }
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == 0) return pid;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof failure)) {
    return Fail(StrFormat("winsys: start %s: child failed before exec", executable.c_str()));
  }
  const char* step = failure.step >= 0 && failure.step < 5 ? kChildSteps[failure.step] : "?";
  if (failure.step == 4) {
    return Fail(StrFormat("winsys: start %s: %s", executable.c_str(), std::strerror(failure.err)));
  }
  return Fail(
      StrFormat("winsys: start %s: %s: %s", executable.c_str(), step, std::strerror(failure.err)));
}

struct ExitHandlerCell {
  std::mutex mu;
  ChildExitHandler fn;
  ChildOutputHandler out;
};

// Bounds of what a child's standard error passes on.
constexpr std::size_t kOutputLineBytes = 1024;
constexpr std::size_t kOutputChildBytes = 256 * 1024;

// The read end of a child's standard error and the line it is in the middle of.
struct ChildOutput {
  pid_t pid = 0;
  std::string partial;
  std::size_t passed = 0;  // bytes handed on so far
  bool capped = false;
};


int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool PidfdSignal(int pidfd, int sig) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

// A started child. Its pid stays ours (and its process group id with it) until StopAll reaps
// it: an exit is reported from a peek (WNOWAIT), never reaped, so neither number can be given to
// another process while we may still signal it.
struct Child {
  pid_t pid = 0;
  int pidfd = -1;           // -1: kernel without pidfds
  bool exited = false;      // reported (or not to be reported)
  bool reserved = true;     // false: reaped by the kernel itself (SIGCHLD ignored), number free
};

// The children of `parent` (every thread's list).
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  const std::string task_dir = "/proc/" + std::to_string(parent) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(task_dir, ec)) {
    FILE* f = std::fopen((t.path() / "children").c_str(), "re");
    if (f == nullptr) continue;
    long pid;
    while (std::fscanf(f, "%ld", &pid) == 1) out.push_back(static_cast<pid_t>(pid));
    std::fclose(f);
  }
  return out;
}

pid_t ParentOf(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (f == nullptr) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  long ppid = 0;
  char state;
  if (close == nullptr || std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2) return 0;
  return static_cast<pid_t>(ppid);
}

// Stops every descendant of a running child, wherever it went (its own group or session), and
// returns pidfds for them: a stopped process cannot fork, so the walk ends. A pid read from a
// children list is only trusted once its pidfd is open and the process still has that parent.
std::vector<int> StopDescendants(pid_t root) {
  std::vector<int> out;
  std::vector<pid_t> todo{root};
  std::set<pid_t> seen{root};
  while (!todo.empty()) {
    pid_t parent = todo.back();
    todo.pop_back();
    for (pid_t c : ChildrenOf(parent)) {
      if (!seen.insert(c).second) continue;
      int fd = PidfdOpen(c);
      if (fd < 0) continue;
      if (ParentOf(c) != parent) {
        ::close(fd);
        continue;
      }
      (void)PidfdSignal(fd, SIGSTOP);
      out.push_back(fd);
      todo.push_back(c);
    }
  }
  return out;
}

// Kills a child, its process group and every descendant still below it, then waits (until
// `deadline`) for the child to end and reaps it. An error names a child that did not end.
Status KillAndReap(const Child& c, std::chrono::steady_clock::time_point deadline) {
  auto signal_child = [&](int sig) {
    if (c.pidfd >= 0) return PidfdSignal(c.pidfd, sig);
    return !c.exited && ::kill(c.pid, sig) == 0;  // unreaped: the pid is still this child's
  };
  std::vector<int> descendants;
  if (!c.exited) {
    (void)signal_child(SIGSTOP);
    descendants = StopDescendants(c.pid);
  }
  // The group id is safe to signal while the leader is unreaped: nobody else can hold it.
  if (c.reserved) (void)::kill(-c.pid, SIGKILL);
  (void)signal_child(SIGKILL);
  for (int fd : descendants) {
    (void)PidfdSignal(fd, SIGKILL);
    ::close(fd);
  }
  if (!c.reserved) return Ok();  // reaped by the kernel already

  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) continue;
      return Ok();  // ECHILD: reaped by the kernel itself; gone either way
    }
    if (info.si_pid == c.pid) return Ok();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Fail(StrFormat(
          "winsys: process %d did not end within %lld s of SIGKILL (in uninterruptible sleep?); "
          "left behind",
          static_cast<int>(c.pid), static_cast<long long>(kStopBound.count())));
    }
    if (c.pidfd >= 0) {
      pollfd p{c.pidfd, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Without pidfds there is no event to wait on: a short pause between peeks.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
    }
  }
}

// One long-lived thread that forks every child, so that the children's parent-death signal is
// bound to this thread's life and not to whichever task happened to ask for the start. The same
// thread watches each child through a pidfd: an exit wakes it, nothing polls.
class Launcher {
 public:
  explicit Launcher(std::shared_ptr<ExitHandlerCell> handler)
      : handler_(std::move(handler)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~Launcher() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    ::close(wake_fd_);
    for (const auto& [pid, c] : children_) {
      if (c.pidfd >= 0) ::close(c.pidfd);
    }
    for (const auto& [fd, o] : outputs_) ::close(fd);
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  Result<pid_t> Spawn(const std::string& executable, const std::vector<std::string>& args) {
    std::unique_lock lock(mu_);
    if (failed_) return Fail(*failed_);
    request_ = Request{&executable, &args};
    result_.reset();
    Wake();
    // The thread answers every request, or records why it ended.
    cv_.wait(lock, [this] { return result_.has_value() || failed_.has_value(); });
    if (!result_) return Fail(*failed_);
    Result<pid_t> r = std::move(*result_);
    result_.reset();
    return r;
  }

  // Every child started here and not yet reaped, running or ended; from now on they are the
  // caller's (their pidfds too) and nothing more is reported.
  std::vector<Child> TakeAll() {
    std::vector<Child> out;
    {
      std::lock_guard lock(mu_);
      for (auto& [pid, c] : children_) out.push_back(c);
      children_.clear();
    }
    Wake();  // stops watching them
    return out;
  }

  // Why the thread ended, when it did.
  std::optional<Error> Failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  struct Request {
    const std::string* executable;
    const std::vector<std::string>* args;
  };

  void Wake() {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  void Loop() {
    // Signals meant for the process are handled elsewhere, never on this thread.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::vector<pollfd> fds;
    std::vector<pid_t> order;
    for (;;) {
      fds.clear();
      order.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      {
        std::lock_guard lock(mu_);
        for (const auto& [pid, c] : children_) {
          if (c.exited || c.pidfd < 0) continue;
          fds.push_back({c.pidfd, POLLIN, 0});
          order.push_back(pid);
        }
      }
      // The pipes after the pidfds; only this thread touches outputs_.
      const size_t first_output = fds.size();
      for (const auto& [fd, o] : outputs_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        // Nothing could be watched or started any more: say why, so no Spawn waits for ever.
        // Ending this thread also ends the children through their parent-death signal.
        std::lock_guard lock(mu_);
        failed_ = Error(StrFormat("winsys: the process launcher thread ended: poll: %s",
                                  std::strerror(errno)));
        cv_.notify_all();
        return;
      }

      if (fds[0].revents != 0) {
        std::uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
        std::unique_lock lock(mu_);
        if (stop_) {
          lock.unlock();
          // What the children wrote before they were stopped is still passed on.
          for (auto it = outputs_.begin(); it != outputs_.end();) {
            it = ReadOutput(it, /*final=*/true);
          }
          return;
        }
        if (request_) {
          Request req = *request_;
          request_.reset();
          lock.unlock();
          bool capture = false;
          {
            std::lock_guard hlock(handler_->mu);
            capture = static_cast<bool>(handler_->out);
          }
          int err_pipe[2] = {-1, -1};
          if (capture && ::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            err_pipe[0] = err_pipe[1] = -1;  // the child still starts, its output unread
          }
          Result<pid_t> r = platform::Spawn(*req.executable, *req.args, err_pipe[1]);
          if (err_pipe[1] >= 0) ::close(err_pipe[1]);
          if (err_pipe[0] >= 0) {
            if (r) {
              ChildOutput out;
              out.pid = *r;
              outputs_[err_pipe[0]] = std::move(out);
            } else {
              ::close(err_pipe[0]);
            }
          }
          Child c;
          if (r) {
            c.pid = *r;
            // Kernels without pidfds still run the child; only its own exit goes unnoticed.
            c.pidfd = PidfdOpen(*r);
          }
          lock.lock();
          if (r) children_[c.pid] = c;
          result_ = std::move(r);
          cv_.notify_all();
        }
      }

      for (size_t i = first_output; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto it = outputs_.find(fds[i].fd);
        if (it != outputs_.end()) (void)ReadOutput(it, /*final=*/false);
      }

      for (size_t i = 1; i < first_output; ++i) {
        if (fds[i].revents == 0) continue;
        const pid_t pid = order[i - 1];
        std::optional<ChildExit> exited;
        {
          std::lock_guard lock(mu_);
          auto it = children_.find(pid);
          if (it == children_.end() || it->second.exited) continue;  // taken by StopAll
          // The pidfd is readable once the child has ended, so this does not block. A peek: the
          // child stays unreaped until StopAll, keeping its pid and group id ours.
          siginfo_t info{};
          ChildExit e;
          e.pid = static_cast<std::uint32_t>(pid);
          e.code = -1;  // not reapable here (SIGCHLD ignored process-wide): gone all the same
          if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == pid) {
            e.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
            e.code = info.si_status;
          } else {
            it->second.reserved = false;
          }
          it->second.exited = true;
          exited = e;
        }
        ChildExitHandler handler;
        {
          std::lock_guard lock(handler_->mu);
          handler = handler_->fn;
        }
        if (handler) handler(*exited);
      }
    }
  }

  // Reads what a child's pipe holds now and passes on its complete lines; at the end of the pipe
  // (or with `final`, when nothing more will be read) the rest too, and the pipe is closed.
  // Returns the next entry.
  std::map<int, ChildOutput>::iterator ReadOutput(std::map<int, ChildOutput>::iterator it,
                                                  bool final) {
    const int fd = it->first;
    ChildOutput& o = it->second;
    ChildOutputHandler handler;
    {
      std::lock_guard lock(handler_->mu);
      handler = handler_->out;
    }
    auto pass = [&](std::string_view line) {
      if (o.capped) return;
      if (o.passed + line.size() > kOutputChildBytes) {
        o.capped = true;
        if (handler) handler(static_cast<std::uint32_t>(o.pid), "(further output dropped)");
        return;
      }
      o.passed += line.size();
      if (handler) handler(static_cast<std::uint32_t>(o.pid), line);
    };
    bool ended = final;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        ended = true;
        break;
      }
      for (ssize_t k = 0; k < n; ++k) {
        const char c = buf[k];
        if (c == '\n') {
          if (!o.partial.empty() && o.partial.back() == '\r') o.partial.pop_back();
          pass(o.partial);
          o.partial.clear();
        } else if (o.partial.size() < kOutputLineBytes) {
          o.partial += c;
        }
      }
    }
    if (!ended) return std::next(it);
    if (!o.partial.empty()) pass(o.partial);
    ::close(fd);
    return outputs_.erase(it);
  }

  const std::shared_ptr<ExitHandlerCell> handler_;
  const int wake_fd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                    // mu_
  std::optional<Request> request_;       // mu_
  std::optional<Result<pid_t>> result_;  // mu_
  std::optional<Error> failed_;          // mu_: the thread ended on an error
  std::map<pid_t, Child> children_;      // mu_: started and not yet handed to StopAll
  std::map<int, ChildOutput> outputs_;   // launcher thread only: pipe read end -> its child
  std::thread thread_;                   // last: starts after the members above exist
};

Result<std::unique_ptr<Launcher>> NewLauncher(const std::shared_ptr<ExitHandlerCell>& handler) {
  try {
    return std::make_unique<Launcher>(handler);
  } catch (const std::system_error& e) {
    return Fail(StrFormat("winsys: start launcher thread: %s", e.what()));
  }
}

}  // namespace

std::string ChildExit::Describe() const {
  if (!signaled) return StrFormat("exit status %d", code);
  const char* name = sigabbrev_np(code);
  return name ? StrFormat("killed by signal %d (SIG%s)", code, name)
              : StrFormat("killed by signal %d", code);
}

struct ProcessJob::Impl {
  mutable std::mutex mu;
  std::unique_ptr<Launcher> launcher;  // the "handle": none after StopAll
  size_t started = 0;                  // since the last StopAll
  std::shared_ptr<ExitHandlerCell> handler = std::make_shared<ExitHandlerCell>();
  std::vector<Child> lingering;  // killed, not ended within the bound: tried again next time

  Status StopAllLocked() {
    const auto deadline = std::chrono::steady_clock::now() + kStopBound;
    std::vector<Child> children = std::move(lingering);
    lingering.clear();
    if (launcher) {
      auto taken = launcher->TakeAll();
      children.insert(children.end(), taken.begin(), taken.end());
    }
    std::string errors;
    std::vector<int> done;
    for (const Child& c : children) {
      if (auto st = KillAndReap(c, deadline); !st) {
        errors += (errors.empty() ? "" : "; ") + st.error().message();
        lingering.push_back(c);
      } else if (c.pidfd >= 0) {
        done.push_back(c.pidfd);
      }
    }
    started = 0;
    launcher.reset();  // joins; the next Start makes a fresh one
    // Only now: the launcher's last poll may still have held them.
    for (int fd : done) ::close(fd);
    if (!errors.empty()) return Fail(errors);
    return Ok();
  }
};

ProcessJob::ProcessJob(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ending the launcher alone would already kill the direct children (their parent-death signal);
// killing the groups too reaches their descendants, and the reaping leaves no zombie behind.
ProcessJob::~ProcessJob() {
  std::lock_guard lock(impl_->mu);
  (void)impl_->StopAllLocked();
  for (const Child& c : impl_->lingering) {
    if (c.pidfd >= 0) ::close(c.pidfd);
  }
}

Result<std::unique_ptr<ProcessJob>> ProcessJob::Create() {
  auto impl = std::make_unique<Impl>();
  auto launcher = NewLauncher(impl->handler);
  if (!launcher) return Fail(launcher.error());
  impl->launcher = std::move(*launcher);
  return std::unique_ptr<ProcessJob>(new ProcessJob(std::move(impl)));
}

Result<std::uint32_t> ProcessJob::Start(const std::string& executable,
                                        const std::vector<std::string>& args) {
  std::lock_guard lock(impl_->mu);
  if (impl_->launcher && impl_->launcher->Failed()) {
    // Its thread ended and took its children along: a fresh one serves this start.
    (void)impl_->StopAllLocked();
  }
  if (!impl_->launcher) {
    auto launcher = NewLauncher(impl_->handler);
    if (!launcher) return Fail(launcher.error());  // without a launcher there is no safe start
    impl_->launcher = std::move(*launcher);
  }
  auto pid = impl_->launcher->Spawn(executable, args);
  if (!pid) return Fail(pid.error());
  ++impl_->started;
  return static_cast<std::uint32_t>(*pid);
}

Status ProcessJob::StopAll() {
  std::lock_guard lock(impl_->mu);
  return impl_->StopAllLocked();
}

void ProcessJob::SetExitHandler(ChildExitHandler handler) {
  std::lock_guard lock(impl_->handler->mu);
  impl_->handler->fn = std::move(handler);
}

void ProcessJob::SetErrorOutputHandler(ChildOutputHandler handler) {
  std::lock_guard lock(impl_->handler->mu);
  impl_->handler->out = std::move(handler);
}

bool ProcessJob::HasJob() const {
  std::lock_guard lock(impl_->mu);
  return impl_->launcher != nullptr;
}

size_t ProcessJob::ChildCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->started;
}

}  // namespace lodestel::platform
