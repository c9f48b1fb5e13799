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

#include <cerrno>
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
[[noreturn]] void ExecChild(pid_t parent, int null_fd, int report_fd, int max_fd, const char* path,
                            char* const argv[]) {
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
  if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(null_fd, 2) < 0) fail(3);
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

// Forks and execs `executable` with `args`; runs on the launcher thread.
Result<pid_t> Spawn(const std::string& executable, const std::vector<std::string>& args) {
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
    ExecChild(parent, null_fd, report[1], static_cast<int>(max_fd), storage[0].c_str(),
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
  ssize_t n;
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
};

void KillAndReap(pid_t pid) {
  // The whole group: the child and whatever it started.
  (void)::kill(-pid, SIGKILL);
  (void)::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // ECHILD: someone else reaped it (SIGCHLD ignored process-wide); it is gone either way.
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
  }
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  Result<pid_t> Spawn(const std::string& executable, const std::vector<std::string>& args) {
    std::unique_lock lock(mu_);
    request_ = Request{&executable, &args};
    result_.reset();
    Wake();
    cv_.wait(lock, [this] { return result_.has_value(); });
    Result<pid_t> r = std::move(*result_);
    result_.reset();
    return r;
  }

  // The children still running (not yet reaped here); from now on their exits are the caller's
  // to reap and are never reported.
  std::vector<pid_t> TakeAlive() {
    std::vector<pid_t> out;
    {
      std::lock_guard lock(mu_);
      out.assign(alive_.begin(), alive_.end());
      alive_.clear();
    }
    Wake();  // drops their pidfds
    return out;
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
    std::map<pid_t, int> watched;  // pid -> pidfd; this thread only
    std::vector<pollfd> fds;
    std::vector<pid_t> order;
    for (;;) {
      fds.clear();
      order.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      for (const auto& [pid, fd] : watched) {
        fds.push_back({fd, POLLIN, 0});
        order.push_back(pid);
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;

      if (fds[0].revents != 0) {
        std::uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
        std::unique_lock lock(mu_);
        if (stop_) break;
        if (request_) {
          Request req = *request_;
          request_.reset();
          lock.unlock();
          Result<pid_t> r = platform::Spawn(*req.executable, *req.args);
          int pidfd = -1;
          if (r) {
            pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *r, 0));
            // Kernels without pidfds still run the child; only its own exit goes unnoticed.
            if (pidfd >= 0) watched[*r] = pidfd;
          }
          lock.lock();
          if (r) alive_.insert(*r);
          result_ = std::move(r);
          cv_.notify_all();
        }
        // Children handed over by TakeAlive are no longer watched here.
        for (auto it = watched.begin(); it != watched.end();) {
          if (alive_.count(it->first) == 0) {
            ::close(it->second);
            it = watched.erase(it);
          } else {
            ++it;
          }
        }
      }

      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const pid_t pid = order[i - 1];
        auto w = watched.find(pid);
        if (w == watched.end()) continue;
        std::optional<ChildExit> exited;
        {
          std::lock_guard lock(mu_);
          if (alive_.count(pid) != 0) {
            // The pidfd is readable once the child has ended, so this does not block.
            siginfo_t info{};
            ChildExit e;
            e.pid = static_cast<std::uint32_t>(pid);
            e.code = -1;  // not reapable here (SIGCHLD ignored process-wide): gone all the same
            if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 &&
                info.si_pid == pid) {
              e.signaled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
              e.code = info.si_status;
            }
            exited = e;
            alive_.erase(pid);
          }
        }
        ::close(w->second);
        watched.erase(w);
        if (exited) {
          ChildExitHandler handler;
          {
            std::lock_guard lock(handler_->mu);
            handler = handler_->fn;
          }
          if (handler) handler(*exited);
        }
      }
    }
    for (const auto& [pid, fd] : watched) ::close(fd);
  }

  const std::shared_ptr<ExitHandlerCell> handler_;
  const int wake_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;                    // mu_
  std::optional<Request> request_;       // mu_
  std::optional<Result<pid_t>> result_;  // mu_
  std::set<pid_t> alive_;                // mu_: started and not yet reaped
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

  void StopAllLocked() {
    if (launcher) {
      // Only children nobody has reaped yet: a reaped pid may already belong to someone else.
      for (pid_t pid : launcher->TakeAlive()) KillAndReap(pid);
    }
    started = 0;
    launcher.reset();  // joins; the next Start makes a fresh one
  }
};

ProcessJob::ProcessJob(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ending the launcher alone would already kill the direct children (their parent-death signal);
// killing the groups too reaches their descendants, and the reaping leaves no zombie behind.
ProcessJob::~ProcessJob() {
  std::lock_guard lock(impl_->mu);
  impl_->StopAllLocked();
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

void ProcessJob::StopAll() {
  std::lock_guard lock(impl_->mu);
  impl_->StopAllLocked();
}

void ProcessJob::SetExitHandler(ChildExitHandler handler) {
  std::lock_guard lock(impl_->handler->mu);
  impl_->handler->fn = std::move(handler);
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
