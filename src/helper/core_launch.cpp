/*
 * Looks up a user's account identity and starts a program as that user in a forked child that
 * keeps only CAP_NET_ADMIN. LookUpUser fills the CoreUser that a LaunchPlan carries. LaunchCore
 * builds argv, the environment and the capability structures before forking; the child then goes
 * through its credential steps in a fixed order and reports the first one that fails as a
 * ChildFailure over a close-on-exec pipe. The parent reads that pipe: end of file means the exec
 * happened, and a full record names the failed step through kSteps.
 */
#include "helper/core_launch.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace lodestel::helper {
namespace {

// What the child reports through the error pipe when a step fails before the exec.
struct ChildFailure {
  // Index into kSteps of the step that failed; err is errno at that moment.
  int step;
  int err;
};

// Indexed by ChildFailure::step in the order the child passes to ChildFail; the secure-bits and
// keep-caps calls share index 4.
constexpr const char* kSteps[] = {"standard streams", "bounding set",  "groups",
                                  "gid",              "keep caps or secure bits", "uid",
                                  "capabilities",     "ambient",       "no new privileges",
                                  "parent death signal", "working directory", "exec"};

// The running kernel's highest capability number, so the bounding-set loop also drops capabilities
// newer than the headers; the header's CAP_LAST_CAP is used when the file cannot be read or
// parsed.
int LastCap() {
  std::ifstream f("/proc/sys/kernel/cap_last_cap");
  int n = CAP_LAST_CAP;
  if (f >> n) return n;
  return CAP_LAST_CAP;
}

// errno is captured before write can change it; _exit skips atexit handlers and stdio buffers
// copied from the parent.
[[noreturn]] void ChildFail(int pipe_fd, int step) {
  ChildFailure f{step, errno};
  (void)!write(pipe_fd, &f, sizeof f);
  _exit(127);
}

}  // namespace

// getpwuid_r gives the primary group, name and home; getgrouplist then gives the supplementary
// groups, the primary one included.
Result<CoreUser> LookUpUser(uid_t uid) {
  long bufsize = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when there is no fixed limit; 16384 bytes are used then.
  std::vector<char> buf(bufsize > 0 ? static_cast<std::size_t>(bufsize) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // e == 0 with found null means the uid has no entry, which is reported the same as a lookup
  // error.
  if (int e = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found); e != 0 || found == nullptr) {
    return Fail("no account for uid " + std::to_string(uid));
  }
  CoreUser u;
  u.uid = uid;
  u.gid = pw.pw_gid;
  u.name = pw.pw_name;
  u.home = pw.pw_dir != nullptr ? pw.pw_dir : "/";
  // Built from the uid only; whether the directory exists is not checked.
  u.runtime_dir = "/run/user/" + std::to_string(uid);
  int n = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(n));
  // When the array is too small getgrouplist returns -1 and sets n to the count it needs; the
  // array grows to twice that and n becomes the new capacity. E.g. a user in 40 groups: the first
  // call fails with n = 40, the array grows to 80, the second call succeeds with n = 40, and the
  // resize below trims to 40.
  while (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    if (n > 65536) return Fail("too many groups for uid " + std::to_string(uid));
    groups.resize(static_cast<std::size_t>(n) * 2);
    n = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<std::size_t>(n));
  u.groups = std::move(groups);
  return u;
}

Result<LaunchedCore> LaunchCore(const LaunchPlan& plan) {
  if (plan.exe_fd < 0 || plan.args.empty()) return Fail("core launch: no program");
  // Everything the child needs is built before the fork: after it only system calls are safe.
  std::vector<char*> argv;
  // Pointers into plan.args, which lives for the whole call, so they stay valid in the child.
  for (const auto& a : plan.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store = {
      "HOME=" + plan.user.home, "USER=" + plan.user.name, "LOGNAME=" + plan.user.name,
      "XDG_RUNTIME_DIR=" + plan.user.runtime_dir, "PATH=" + plan.empty_path_dir, "LANG=C.UTF-8"};
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Read before the fork, because reading a file allocates and the child makes only system calls.
  const int last_cap = LastCap();
  const pid_t parent = getpid();
  __user_cap_header_struct cap_header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct cap_data[2] = {};
  // Capabilities 0 to 31 live in the first element and CAP_NET_ADMIN is among them, so the second
  // stays zero. Inheritable must hold it for the ambient raise to succeed.
  cap_data[0].effective = cap_data[0].permitted = cap_data[0].inheritable = 1u << CAP_NET_ADMIN;

  int err_pipe[2];
  // Close-on-exec makes a successful exec close the write end, which the parent reads as end of
  // file.
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return Fail(std::string("core launch: pipe: ") + std::strerror(errno));
  const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    close(err_pipe[0]);
    close(err_pipe[1]);
    if (devnull >= 0) close(devnull);
    return Fail(std::string("core launch: fork: ") + std::strerror(e));
  }
  if (pid == 0) {
    const int w = err_pipe[1];
    // Standard output and standard error both go to errfd.
    const int in = plan.stdin_fd >= 0 ? plan.stdin_fd : devnull;
    const int errfd = plan.stderr_fd >= 0 ? plan.stderr_fd : devnull;
    if (in < 0 || errfd < 0 || dup2(in, 0) < 0 || dup2(errfd, 1) < 0 || dup2(errfd, 2) < 0) {
      ChildFail(w, 0);
    }
    // A new session detaches the core from the caller's controlling terminal and process group.
    setsid();
    // Dropped while still root: after the uid change the right to do it is gone.
    for (int c = 0; c <= last_cap; ++c) {
      if (c == CAP_NET_ADMIN) continue;
      // EINVAL means the kernel does not know that number, so it is skipped instead of failing.
      if (prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0 && errno != EINVAL) ChildFail(w, 1);
    }
    // Groups and gid go before the uid, because after setresuid the process no longer has the
    // right to change them.
    if (setgroups(plan.user.groups.size(), plan.user.groups.data()) != 0) ChildFail(w, 2);
    if (setresgid(plan.user.gid, plan.user.gid, plan.user.gid) != 0) ChildFail(w, 3);
    // Root gains no capabilities at the exec either (its usual full set is what it would get).
    if (plan.user.uid == 0 &&
        prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0) {
      ChildFail(w, 4);
    }
    // Keeps the permitted set through the uid change; without it capset could not set
    // CAP_NET_ADMIN afterwards.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) ChildFail(w, 4);
    if (setresuid(plan.user.uid, plan.user.uid, plan.user.uid) != 0) ChildFail(w, 5);
    // Leaves CAP_NET_ADMIN alone in the effective, permitted and inheritable sets.
    if (syscall(SYS_capset, &cap_header, cap_data) != 0) ChildFail(w, 6);
    // Must follow capset: an ambient raise needs the capability to be both permitted and
    // inheritable.
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
        prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0) {
      ChildFail(w, 7);
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(w, 8);
    // The credential change cleared any earlier death signal; a helper gone already means no one
    // supervises this core.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0) != 0 || getppid() != parent) ChildFail(w, 9);
    // Falls back to / when the home directory is missing or not accessible.
    if (chdir(plan.user.home.c_str()) != 0 && chdir("/") != 0) ChildFail(w, 10);
    // Executes the checked descriptor itself (empty path with AT_EMPTY_PATH); it returns only on
    // failure.
    syscall(SYS_execveat, plan.exe_fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ChildFail(w, 11);
  }
  // The parent's copy of the write end must be closed, or read would never see end of file.
  close(err_pipe[1]);
  if (devnull >= 0) close(devnull);
  ChildFailure f{};
  ssize_t n;
  do {
    n = read(err_pipe[0], &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  close(err_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof f)) {
    // Reaps the child, which has exited with 127.
    waitpid(pid, nullptr, 0);
    const char* step = f.step >= 0 && f.step < static_cast<int>(std::size(kSteps)) ? kSteps[f.step] : "?";
    return Fail(std::string("core launch: ") + step + ": " + std::strerror(f.err));
  }
  LaunchedCore out;
  out.pid = pid;
  // The pidfd refers to this process even if its pid is later reused.
  out.pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (out.pidfd < 0) {
    const int e = errno;
    // Without a pidfd the caller cannot supervise the core, so it is killed and reaped.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return Fail(std::string("core launch: pidfd: ") + std::strerror(e));
  }
  return out;
}

}  // namespace lodestel::helper
