#include "shell/gtk/single_instance.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/json_util.h"
#include "base/strings.h"

namespace lodestel::shell {
namespace {

// A launch message is a few paths and arguments; anything larger is not ours.
constexpr size_t kMaxMessage = 64 * 1024;
constexpr int kPeerTimeoutMs = 2000;
constexpr std::string_view kAck = "ok\n";

socklen_t MakeAddress(const std::string& name, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // Abstract namespace: leading NUL, no file, gone when the holder exits.
  size_t n = std::min(name.size(), sizeof(addr->sun_path) - 1);
  std::memcpy(addr->sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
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

std::string EncodeLaunch(const SecondLaunch& l) {
  json j = {{"args", l.args}, {"cwd", l.working_dir}, {"data", l.data}};
  return j.dump();
}

SecondLaunch DecodeLaunch(const std::string& text) {
  SecondLaunch l;
  json j = ParseJsonLenient(text);
  if (!j.is_object()) return l;
  if (auto it = j.find("args"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) l.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = j.find("cwd"); it != j.end() && it->is_string()) l.working_dir = *it;
  if (auto it = j.find("data"); it != j.end() && it->is_string()) l.data = *it;
  return l;
}

// Tells the holder about this launch and waits for its acknowledgement.
Status NotifyHolder(int fd, const SecondLaunch& launch) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  if (!WriteAll(fd, EncodeLaunch(launch), deadline)) {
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

std::string SingleInstance::SocketName(const std::string& unique_id) {
  // Keyed by user too: another user's instance must neither block nor receive our launches.
  return StrFormat("%s/uid-%u", unique_id.c_str(), static_cast<unsigned>(geteuid()));
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(const std::string& unique_id,
                                                                const SecondLaunch& launch,
                                                                Handler on_second_launch) {
  sockaddr_un addr;
  socklen_t len = MakeAddress(SocketName(unique_id), &addr);
  // A holder that is just closing refuses connections before its name is free; try again then.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return Fail(StrFormat("single instance: socket: %s", std::strerror(errno)));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      if (listen(fd, 8) != 0) {
        int e = errno;
        close(fd);
        return Fail(StrFormat("single instance: listen: %s", std::strerror(e)));
      }
      int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        int e = errno;
        close(fd);
        return Fail(StrFormat("single instance: eventfd: %s", std::strerror(e)));
      }
      return std::unique_ptr<SingleInstance>(
          new SingleInstance(fd, wake, std::move(on_second_launch)));
    }
    int bind_err = errno;
    close(fd);
    if (bind_err != EADDRINUSE) {
      return Fail(StrFormat("single instance: bind: %s", std::strerror(bind_err)));
    }
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0) return Fail(StrFormat("single instance: socket: %s", std::strerror(errno)));
    if (connect(c, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
      // Only a holder running as this user may take our launch.
      ucred cred{};
      socklen_t cl = sizeof(cred);
      if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &cl) != 0 || cred.uid != geteuid()) {
        close(c);
        return Fail("single instance: the lock is held by another user's process");
      }
      Status s = NotifyHolder(c, launch);
      close(c);
      if (!s) return std::unexpected(s.error());
      return std::unique_ptr<SingleInstance>();
    }
    close(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("single instance: the lock is busy");
}

SingleInstance::SingleInstance(int listen_fd, int wake_fd, Handler handler)
    : listen_fd_(listen_fd), wake_fd_(wake_fd), handler_(std::move(handler)) {
  thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
}

SingleInstance::~SingleInstance() {
  thread_.request_stop();
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof(one));
  if (thread_.joinable()) thread_.join();
  close(listen_fd_);
  close(wake_fd_);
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
  SecondLaunch launch = DecodeLaunch(msg);
  if (handler_) handler_(launch);
  WriteAll(conn, kAck, deadline);
}

}  // namespace lodestel::shell
