// fakecore: the socket helpers over POSIX sockets, poll and an eventfd.
#include "net_io.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/strings.h"
#include "sock_addr.h"

namespace lodestel::fakecore {

namespace {

using Clock = std::chrono::steady_clock;

// The stop signal's native value holds an eventfd descriptor, so it can sit in a poll set beside
// sockets.
int fd_of(const StopSignal& s) { return static_cast<int>(s.native()); }

// Turns an absolute deadline into a poll timeout. It is clamped at 0, so a passed deadline makes
// poll return at once; a deadline 250 ms away gives 250.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on fd; kOk when ready.
IoResult WaitFor(int fd, short events, const StopSignal& stop, Clock::time_point deadline) {
  // The loop exists only to retry after EINTR. The time left is recomputed on each pass, so a
  // retry never extends the deadline.
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {fd_of(stop), POLLIN, 0}};
    int r = poll(p, 2, RemainingMs(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return IoResult::kError;
    }
    // The stop is checked before timeout and readiness, so a raised stop wins even when the socket
    // is ready too.
    if (p[1].revents != 0) return IoResult::kStopped;
    if (r == 0) return IoResult::kTimeout;
    // Any event on fd counts as ready, including POLLERR or POLLHUP, which poll reports without
    // being asked.
    return IoResult::kOk;
  }
}
}  // namespace

// Marks the Fd empty after closing, so a second Reset does not close the same number again.
void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// A non-blocking eventfd whose counter starts at 0. One write makes it readable, so any poll that
// includes it wakes.
StopSignal::StopSignal()
    : native_(static_cast<std::uintptr_t>(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))) {}

StopSignal::~StopSignal() { ::close(fd_of(*this)); }

void StopSignal::Raise() {
  std::uint64_t one = 1;
  // The counter only needs to become non-zero; a full counter is still readable.
  [[maybe_unused]] ssize_t n = ::write(fd_of(*this), &one, sizeof(one));
}

// Polls without reading the counter, so checking does not clear a raised signal.
bool StopSignal::Raised() const {
  pollfd p{fd_of(*this), POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// Returns true as soon as the signal is raised. EINTR retries with the time left, and any other
// poll error is reported as not raised.
bool StopSignal::Wait(std::chrono::milliseconds d) const {
  auto deadline = Clock::now() + d;
  for (;;) {
    pollfd p{fd_of(*this), POLLIN, 0};
    int r = poll(&p, 1, RemainingMs(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

Result<Fd> ListenTCP(const std::string& ip, int port) {
  // An empty ip binds the IPv6 wildcard.
  std::string host = ip.empty() ? "::" : ip;
  const auto addr = SockAddrOf(host, port);
  if (!addr) return Fail("listen tcp " + host + ": not an IP address");
  const int family = addr->storage.ss_family;
  Fd fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  // SO_REUSEADDR lets a restarted listener bind a port still held by closed connections in
  // TIME_WAIT.
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd.get(), addr->get(), addr->len) != 0) {
    return Fail(StrFormat("listen tcp %s:%d: bind: %s", host.c_str(), port, std::strerror(errno)));
  }
  if (listen(fd.get(), 128) != 0) {
    return Fail(StrFormat("listen tcp %s:%d: %s", host.c_str(), port, std::strerror(errno)));
  }
  return fd;
}

Result<Fd> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout,
                   const StopSignal& stop) {
  // One deadline covers the whole dial, across every address tried, not each address separately.
  auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  // Numeric hosts skip the name lookup.
  if (IsIPLiteral(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string port_s = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), port_s.c_str(), &hints, &res); rc != 0) {
    return Fail("dial tcp " + host + ": lookup: " + gai_strerror(rc));
  }
  std::string last = "no address";
  // Tries the addresses in resolver order and returns the first one that connects. A failure on
  // one address moves on and records its error in last.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) continue;
    // A non-blocking connect normally fails with EINPROGRESS; only other errors reject this
    // address at once.
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = std::strerror(errno);
      continue;
    }
    IoResult w = WaitFor(fd.get(), POLLOUT, stop, deadline);
    // Stop and timeout end the whole dial rather than moving on to the next address.
    if (w == IoResult::kStopped) {
      freeaddrinfo(res);
      return Fail("dial: stopped");
    }
    if (w == IoResult::kTimeout) {
      freeaddrinfo(res);
      return Fail(StrFormat("dial tcp %s:%d: i/o timeout", host.c_str(), port),
                  Error::Kind::kTimeout);
    }
    int err = 0;
    socklen_t elen = sizeof(err);
    // Once the socket is writable, SO_ERROR holds the outcome of the connect: 0 when it succeeded,
    // else the errno of the failure.
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen);
    if (err != 0) {
      last = std::strerror(err);
      continue;
    }
    int one = 1;
    // Turns off Nagle batching so small writes go out at once.
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  // Reached only when every address failed. The message carries the last error, or "no address"
  // when no socket could be made.
  return Fail(StrFormat("dial tcp %s:%d: %s", host.c_str(), port, last.c_str()));
}

// Waits without a time limit; a raised stop wins over a pending connection.
IoResult WaitAcceptable(int listener, const StopSignal& stop) {
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {fd_of(stop), POLLIN, 0}};
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return IoResult::kError;
    }
    if (p[1].revents != 0) return IoResult::kStopped;
    return IoResult::kOk;
  }
}

Fd Accept(int listener) {
  // The accepted socket is non-blocking and close-on-exec, like the listener. On failure accept4
  // returns -1, which Reset treats as no socket.
  return Fd(accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

void ShutdownBoth(int fd) { ::shutdown(fd, SHUT_RDWR); }

std::pair<std::string, int> PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // A socket that is unconnected or fails the call gives an empty host and port 0.
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {"", 0};
  return HostPortOf(ss);
}

int LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // For a listener bound to port 0, this is the port the system picked; 0 on failure.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return HostPortOf(ss).second;
}

// Checks a UDP target by connecting a datagram socket to its first resolved address and sending
// one zero byte. A connected socket receives the ICMP error of a closed port as a failing recv,
// while a reply, or silence for the whole of settle, counts as reached.
Status ReachUDP(const std::string& host, int port, std::chrono::milliseconds settle,
                const StopSignal& stop) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  if (IsIPLiteral(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string port_s = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), port_s.c_str(), &hints, &res); rc != 0) {
    return Fail("dial udp " + host + ": lookup: " + gai_strerror(rc));
  }
  const std::string where = StrFormat("udp %s:%d", host.c_str(), port);
  Fd fd(socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  int rc = fd.valid() ? connect(fd.get(), res->ai_addr, res->ai_addrlen) : -1;
  // errno is saved before freeaddrinfo can change it. When socket failed, rc is -1 and errno is
  // the socket error.
  const int err = errno;
  freeaddrinfo(res);
  if (rc != 0) return Fail("dial " + where + ": " + std::strerror(err));
  const char probe[1] = {0};
  if (send(fd.get(), probe, sizeof probe, MSG_NOSIGNAL) < 0) {
    return Fail("write " + where + ": " + std::strerror(errno));
  }
  IoResult w = WaitFor(fd.get(), POLLIN, stop, Clock::now() + settle);
  if (w == IoResult::kStopped) return Fail("dial: stopped");
  // No answer within settle is not a failure, since UDP gives no acknowledgement.
  if (w == IoResult::kTimeout) return Ok();
  char buf[64];
  // A refused port shows up here as an error such as ECONNREFUSED; data or a would-block result
  // passes.
  if (recv(fd.get(), buf, sizeof buf, 0) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    return Fail("read " + where + ": " + std::strerror(errno));
  }
  return Ok();
}

IoResult ReadSome(int fd, char* buf, size_t n, size_t* got, const StopSignal& stop,
                  std::chrono::milliseconds timeout) {
  // recv is tried before any wait, so data already queued returns without polling. The deadline is
  // fixed here, so each wait gets only the time left.
  auto deadline = Clock::now() + timeout;
  *got = 0;
  for (;;) {
    ssize_t r = recv(fd, buf, n, 0);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return IoResult::kOk;
    }
    // The peer shut down its side in order.
    if (r == 0) return IoResult::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kError;
    // Stop, timeout or a poll error is passed to the caller as is.
    if (IoResult w = WaitFor(fd, POLLIN, stop, deadline); w != IoResult::kOk) return w;
  }
}

IoResult WriteAll(int fd, std::string_view data, const StopSignal& stop,
                  std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  // Partial sends are kept: 100 KB with 64 KB accepted leaves 36 KB for the next pass.
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t r = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return IoResult::kError;
    if (IoResult w = WaitFor(fd, POLLOUT, stop, deadline); w != IoResult::kOk) return w;
  }
  return IoResult::kOk;
}

// Copies both ways between client and upstream. It stops when both directions have ended and
// drained, when a stop or interrupt is raised, or when a socket call fails hard.
void Relay(int client, int upstream, const StopSignal& stop, const StopSignal& interrupt,
           const std::function<void(size_t)>& on_upload,
           const std::function<void(size_t)>& on_download) {
  // Each direction holds at most one chunk: it reads only when its buffer is empty and writes
  // until the buffer drains, so a slow receiver stops reading from the sender.
  struct Direction {
    int from;
    int to;
    const std::function<void(size_t)>* count;
    std::vector<char> buf = std::vector<char>(64 * 1024);
    size_t off = 0;
    size_t len = 0;
    bool eof = false;
  };
  Direction dirs[2] = {{client, upstream, &on_upload}, {upstream, client, &on_download}};

  for (;;) {
    short ev_client = 0;
    short ev_upstream = 0;
    // Both directions share the two sockets, so their wanted events are combined per socket.
    auto want = [&](int fd, short ev) { (fd == client ? ev_client : ev_upstream) |= ev; };
    bool active = false;
    for (Direction& d : dirs) {
      if (d.len > 0) {
        want(d.to, POLLOUT);
        active = true;
      } else if (!d.eof) {
        want(d.from, POLLIN);
        active = true;
      }
    }
    // Both directions reached end of stream and have nothing left to send.
    if (!active) return;
    pollfd p[4] = {{client, ev_client, 0},
                   {upstream, ev_upstream, 0},
                   {fd_of(stop), POLLIN, 0},
                   {fd_of(interrupt), POLLIN, 0}};
    if (poll(p, 4, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[2].revents != 0 || p[3].revents != 0) return;
    auto revents = [&](int fd) { return fd == client ? p[0].revents : p[1].revents; };

    for (Direction& d : dirs) {
      // POLLHUP and POLLERR are treated as readable, so recv reports the end or the error.
      if (d.len == 0 && !d.eof && (revents(d.from) & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t r = recv(d.from, d.buf.data(), d.buf.size(), 0);
        if (r > 0) {
          d.off = 0;
          d.len = static_cast<size_t>(r);
        } else if (r == 0) {
          d.eof = true;
          // Half-closes the other side so its peer sees the end, while the opposite direction
          // keeps flowing.
          shutdown(d.to, SHUT_WR);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return;
        }
      }
      if (d.len > 0 && (revents(d.to) & (POLLOUT | POLLERR | POLLHUP))) {
        // After a 1000-byte recv, a send of 600 reports 600 and leaves off 600 and len 400 for the
        // next writable poll.
        ssize_t w = send(d.to, d.buf.data() + d.off, d.len, MSG_NOSIGNAL);
        if (w > 0) {
          (*d.count)(static_cast<size_t>(w));
          d.off += static_cast<size_t>(w);
          d.len -= static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          return;
        }
      }
    }
  }
}

}  // namespace lodestel::fakecore
