#include "shell/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/json_util.h"
#include "base/strings.h"
#include "shell/gtk/single_instance_internal.h"
#include "shell/launch_message.h"

namespace lodestel::shell {
namespace {

// A launch message is a few paths and arguments; anything larger is not ours.
constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kPeerTimeoutMs = 2000;
constexpr std::string_view kAck = "ok\n";

constexpr std::string_view kLockDirName = "lodestel";
constexpr size_t kMaxIdChars = 64;

std::string PrivateDirError(const std::string& path, const char* why) {
  return StrFormat("single instance: %s %s", path.c_str(), why);
}

// Opens `path` as a folder that only this user can enter. With `tighten`, a folder of ours with
// looser permissions is made 0700; otherwise it is refused.
Result<int> OpenPrivateDir(const std::string& path, bool tighten) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    return Fail(StrFormat("single instance: open %s: %s", path.c_str(), std::strerror(errno)));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(fd);
    return Fail(PrivateDirError(path, "is not a folder"));
  }
  if (st.st_uid != geteuid()) {
    close(fd);
    return Fail(PrivateDirError(path, "belongs to another user"));
  }
  if ((st.st_mode & 077) != 0) {
    if (!tighten || fchmod(fd, 0700) != 0) {
      close(fd);
      return Fail(PrivateDirError(path, "is open to other users"));
    }
  }
  return fd;
}

struct LockFolder {
  int fd = -1;
  std::string path;
};

Result<LockFolder> OpenLockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    if (auto fd = OpenPrivateDir(runtime, /*tighten=*/false)) return LockFolder{*fd, runtime};
  }
  std::string base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') {
    base = cache;
  } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    base = std::string(home) + "/.cache";
  } else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
    base = std::string(pw->pw_dir) + "/.cache";
  } else {
    return Fail("single instance: no runtime folder and no home folder");
  }
  // The parent may be missing on a fresh account; it is ours to create, privately.
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(StrFormat("single instance: mkdir %s: %s", base.c_str(), std::strerror(errno)));
  }
  std::string dir = base + "/" + std::string(kLockDirName);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(StrFormat("single instance: mkdir %s: %s", dir.c_str(), std::strerror(errno)));
  }
  auto fd = OpenPrivateDir(dir, /*tighten=*/true);
  if (!fd) return std::unexpected(fd.error());
  return LockFolder{*fd, dir};
}

// The socket address for a file in the lock folder. A long folder path does not fit in
// sun_path; the folder's descriptor under /proc names the same folder in a few bytes.
Result<socklen_t> MakeAddress(const LockFolder& folder, const std::string& name,
                              sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  std::string path = folder.path + "/" + name;
  if (path.size() >= sizeof(addr->sun_path)) {
    path = StrFormat("/proc/self/fd/%d/%s", folder.fd, name.c_str());
  }
  if (path.size() >= sizeof(addr->sun_path)) {
    return Fail("single instance: the socket path is too long");
  }
  std::memcpy(addr->sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool WriteAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(fd, POLLOUT, deadline)) {
      continue;
    }
    return false;
  }
  return true;
}

// Reads until EOF, the limit or the deadline; false unless EOF was reached.
bool ReadToEnd(int fd, std::string* out, size_t limit,
               std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n == 0) return true;
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      if (out->size() > limit) return false;
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(fd, POLLIN, deadline)) continue;
    return false;
  }
}

// Tells the holder about this launch and waits for its acknowledgement.
Status NotifyHolder(int fd, const SecondLaunch& launch) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  if (!WriteAll(fd, internal::EncodeLaunch(launch), deadline)) {
    return Fail("single instance: cannot reach the running instance");
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  if (!ReadToEnd(fd, &reply, 64, deadline) || reply != kAck) {
    return Fail("single instance: the running instance did not answer");
  }
  return Ok();
}

}  // namespace

namespace internal {

std::string SocketFileName(std::string_view unique_id) {
  return LockName(unique_id, kMaxIdChars) + ".sock";
}

}  // namespace internal

Result<std::string> SingleInstance::LockDir() {
  auto folder = OpenLockFolder();
  if (!folder) return std::unexpected(folder.error());
  close(folder->fd);
  return folder->path;
}

Result<std::string> SingleInstance::SocketPath(const std::string& unique_id) {
  auto dir = LockDir();
  if (!dir) return dir;
  return *dir + "/" + internal::SocketFileName(unique_id);
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& unique_id,
                                                                const SecondLaunch& launch,
                                                                Handler on_second_launch) {
  auto folder = OpenLockFolder();
  if (!folder) return std::unexpected(folder.error());
  const int dir_fd = folder->fd;
  auto close_dir = [&] { close(dir_fd); };
  const std::string name = internal::SocketFileName(unique_id);
  sockaddr_un addr;
  auto len = MakeAddress(*folder, name, &addr);
  if (!len) {
    close_dir();
    return std::unexpected(len.error());
  }
  // The socket file outlives a crashed holder, so it cannot say who holds the lock; an flock on
  // a file beside it can, and the kernel drops it with its process.
  int lock_fd =
      openat(dir_fd, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    int e = errno;
    close_dir();
    return Fail(StrFormat("single instance: lock file: %s", std::strerror(e)));
  }
  auto fail = [&](std::string msg) -> Result<std::unique_ptr<SingleInstance>> {
    close(lock_fd);
    close_dir();
    return Fail(std::move(msg));
  };
  // A holder that is starting has the flock before it listens, and one that is closing still
  // has it after its socket is gone; try again a little later then.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      // We hold the lock: whatever socket file is there is a crashed holder's.
      if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return fail(StrFormat("single instance: remove stale socket: %s", std::strerror(errno)));
      }
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return fail(StrFormat("single instance: socket: %s", std::strerror(errno)));
      if (bind(fd, reinterpret_cast<sockaddr*>(&addr), *len) != 0 || listen(fd, 8) != 0) {
        int e = errno;
        close(fd);
        unlinkat(dir_fd, name.c_str(), 0);
        return fail(StrFormat("single instance: listen: %s", std::strerror(e)));
      }
      int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        int e = errno;
        close(fd);
        unlinkat(dir_fd, name.c_str(), 0);
        return fail(StrFormat("single instance: eventfd: %s", std::strerror(e)));
      }
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(fd, wake, dir_fd, lock_fd, name, std::move(on_second_launch)));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return fail(StrFormat("single instance: flock: %s", std::strerror(errno)));
    }
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return fail(StrFormat("single instance: socket: %s", std::strerror(errno)));
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), *len) == 0) {
      // Only a holder running as this user may take our launch.
      ucred cred{};
      socklen_t cl = sizeof(cred);
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != geteuid()) {
        close(c);
        return fail("single instance: the lock is held by another user's process");
      }
      Status s = NotifyHolder(c, launch);
      close(c);
      close(lock_fd);
      close_dir();
      if (!s) return std::unexpected(s.error());
      return std::unique_ptr<SingleInstance>();
    }
    close(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return fail("single instance: the lock is busy");
}

SingleInstance::SingleInstance(int listen_fd, int wake_fd, int dir_fd, int lock_fd,
                               std::string socket_name, Handler handler)
    : listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      dir_fd_(dir_fd),
      lock_fd_(lock_fd),
      socket_name_(std::move(socket_name)),
      handler_(std::move(handler)) {
  thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
}

SingleInstance::~SingleInstance() {
  thread_.request_stop();
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  // The socket goes while the flock is still ours, so it never removes a successor's socket.
  unlinkat(dir_fd_, socket_name_.c_str(), 0);
  close(listen_fd_);
  close(wake_fd_);
  close(lock_fd_);
  close(dir_fd_);
}

void SingleInstance::Serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0) continue;
    ServeOne(conn);
    close(conn);
  }
}

void SingleInstance::ServeOne(int conn) {
  ucred cred{};
  socklen_t cl = sizeof(cred);
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != geteuid()) {
    return;  // not this user's launch: no answer, no action
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  std::string msg;
  if (!ReadToEnd(conn, &msg, kMaxMessage, deadline)) return;
  SecondLaunch launch = internal::DecodeLaunch(msg);
  if (handler_) handler_(launch);
  WriteAll(conn, kAck, deadline);
}

}  // namespace lodestel::shell
