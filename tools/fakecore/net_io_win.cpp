// fakecore: the socket helpers over Winsock. Sockets are non-blocking; each wait associates the
// socket with an event object (WSAEventSelect) and waits on it together with the stop event.
// Readiness is checked with a zero-timeout WSAPoll after the association, since the events only
// report changes from then on.
// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <ws2tcpip.h>
// (separate block: kept after the Winsock headers)
#include <windows.h>

#include <vector>

#include "base/strings.h"
#include "base/win_util.h"
#include "net_io.h"
#include "sock_addr.h"

namespace lodestel::fakecore {

namespace {

using Clock = std::chrono::steady_clock;

// The stop signal's native value is a Win32 event handle here.
HANDLE EventOf(const StopSignal& s) { return reinterpret_cast<HANDLE>(s.native()); }

// Same clamp as on POSIX: a passed deadline gives 0, and the result feeds WaitForMultipleObjects.
DWORD RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<DWORD>(left.count());
}

std::string SocketErrorText(int code) { return Win32ErrorText(static_cast<unsigned long>(code)); }

// Winsock is started once per process and stays up until it ends.
bool StartWinsock() {
  // The lambda runs once, on the first call, under C++ static initialisation. Its result is kept,
  // so a failed start is not retried.
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc == 0;
}

// WSAEINTR is retried like a would-block result.
bool WouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR; }

// FIONBIO set to 1 makes recv, send, connect and accept return WSAEWOULDBLOCK instead of blocking.
Status SetNonBlocking(SOCKET s) {
  u_long one = 1;
  if (ioctlsocket(s, FIONBIO, &one) != 0) {
    return Fail("ioctlsocket: " + SocketErrorText(WSAGetLastError()));
  }
  return Ok();
}

// An event object for one wait on sockets; the sockets' associations are removed on
// destruction, so a later wait (or none) starts clean.
class SocketEvents {
 public:
  SocketEvents() = default;
  // Removes each association and closes its event, so the socket is left with no event selection.
  ~SocketEvents() {
    for (const auto& [s, ev] : entries_) {
      WSAEventSelect(s, nullptr, 0);
      WSACloseEvent(ev);
    }
  }
  SocketEvents(const SocketEvents&) = delete;
  SocketEvents& operator=(const SocketEvents&) = delete;

  // Associates `s` with a fresh event for `mask`; false when Winsock refuses.
  bool Add(SOCKET s, long mask) {
    // When the association fails, the fresh event is closed at once. Only pairs that took are
    // kept, so the destructor undoes only those.
    WSAEVENT ev = WSACreateEvent();
    if (ev == WSA_INVALID_EVENT) return false;
    if (WSAEventSelect(s, ev, mask) != 0) {
      WSACloseEvent(ev);
      return false;
    }
    entries_.emplace_back(s, ev);
    return true;
  }
  const std::vector<std::pair<SOCKET, WSAEVENT>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<SOCKET, WSAEVENT>> entries_;
};

// FD_CLOSE is always asked for, so a peer's close wakes a wait of either kind. Read interest also
// takes FD_ACCEPT for listeners and write interest also takes FD_CONNECT for a pending connect;
// POLLRDNORM gives FD_CLOSE|FD_READ|FD_ACCEPT.
long MaskFor(short poll_events) {
  long mask = FD_CLOSE;
  if (poll_events & POLLRDNORM) mask |= FD_READ | FD_ACCEPT;
  if (poll_events & POLLWRNORM) mask |= FD_WRITE | FD_CONNECT;
  return mask;
}

// Waits until one of `fds` is ready for its events (kOk, with `fds[i].revents` filled), `stop`
// or `interrupt` is raised (kStopped), or `deadline` passes (kTimeout). A null deadline waits
// without limit.
IoResult WaitSockets(std::vector<WSAPOLLFD>& fds, const StopSignal& stop,
                     const StopSignal* interrupt, const Clock::time_point* deadline) {
  // Only entries with events set get an event object and are polled; entries with events 0 come
  // back with revents 0.
  SocketEvents events;
  for (const WSAPOLLFD& p : fds) {
    if (p.events != 0 && !events.Add(p.fd, MaskFor(p.events))) return IoResult::kError;
  }
  // Handle order matters: stop is at index 0, interrupt at 1 when given, then one handle per
  // socket. An index below the socket handles therefore means a stop.
  std::vector<HANDLE> handles = {EventOf(stop)};
  if (interrupt != nullptr) handles.push_back(EventOf(*interrupt));
  for (const auto& [s, ev] : events.entries()) handles.push_back(ev);
  for (;;) {
    // A raised stop is checked first on each pass and wins over socket readiness.
    if (stop.Raised() || (interrupt != nullptr && interrupt->Raised())) return IoResult::kStopped;
    std::vector<WSAPOLLFD> asked;
    for (const WSAPOLLFD& p : fds) {
      if (p.events != 0) asked.push_back(p);
    }
    // Runs a zero-timeout poll on a copy that holds only the asked entries. With none asked, it
    // skips polling and waits on the stop events alone.
    int ready = asked.empty() ? 0 : WSAPoll(asked.data(), static_cast<ULONG>(asked.size()), 0);
    if (ready == SOCKET_ERROR) return IoResult::kError;
    if (ready > 0) {
      size_t j = 0;
      // Copies revents back by walking the asked entries in the same order they were gathered.
      for (WSAPOLLFD& p : fds) p.revents = p.events != 0 ? asked[j++].revents : 0;
      return IoResult::kOk;
    }
    // The deadline is fixed, so each pass waits only the time left.
    DWORD timeout = deadline == nullptr ? INFINITE : RemainingMs(*deadline);
    DWORD w =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, timeout);
    if (w == WAIT_TIMEOUT) return IoResult::kTimeout;
    if (w == WAIT_FAILED) return IoResult::kError;
    DWORD index = w - WAIT_OBJECT_0;
    if (index < 1 + (interrupt != nullptr ? 1u : 0u)) return IoResult::kStopped;
    // A socket event: reset it and look at the sockets again.
    WSAResetEvent(handles[index]);
  }
}

// A single-socket wait with a deadline and no interrupt.
IoResult WaitFor(SOCKET s, short events, const StopSignal& stop, Clock::time_point deadline) {
  std::vector<WSAPOLLFD> fds = {{s, events, 0}};
  return WaitSockets(fds, stop, nullptr, &deadline);
}

}  // namespace

// kNoSocket marks the Fd empty, so a second Reset closes nothing.
void Fd::Reset() {
  if (fd_ != kNoSocket) closesocket(static_cast<SOCKET>(fd_));
  fd_ = kNoSocket;
}

// A manual-reset event that starts unsignalled. Raise leaves it signalled and waiting on it does
// not clear it, so every waiter sees the stop.
StopSignal::StopSignal()
    : native_(reinterpret_cast<std::uintptr_t>(CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

StopSignal::~StopSignal() {
  // CreateEventW gives null on failure, so there may be no handle to close.
  if (HANDLE h = EventOf(*this); h != nullptr) CloseHandle(h);
}

void StopSignal::Raise() { SetEvent(EventOf(*this)); }

bool StopSignal::Raised() const { return WaitForSingleObject(EventOf(*this), 0) == WAIT_OBJECT_0; }

bool StopSignal::Wait(std::chrono::milliseconds d) const {
  // A negative duration becomes 0, which makes this a plain check.
  DWORD ms = d.count() < 0 ? 0 : static_cast<DWORD>(d.count());
  return WaitForSingleObject(EventOf(*this), ms) == WAIT_OBJECT_0;
}

Result<Fd> ListenTCP(const std::string& ip, int port) {
  // Socket calls fail until WSAStartup has succeeded, so every entry point here starts Winsock
  // first.
  if (!StartWinsock()) return Fail("listen tcp: Winsock did not start");
  std::string host = ip.empty() ? "::" : ip;
  const auto addr = SockAddrOf(host, port);
  if (!addr) return Fail("listen tcp " + host + ": not an IP address");
  const int family = addr->storage.ss_family;
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  SOCKET s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Fail("socket: " + SocketErrorText(WSAGetLastError()));
  Fd fd(s);
  // Windows lets SO_REUSEADDR take a port another socket listens on; exclusive use instead, so
  // a busy port fails here as it does on Linux.
  BOOL one = TRUE;
  setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  if (family == AF_INET6) {
    // "::" takes IPv4 too, as on Linux.
    DWORD zero = 0;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  }
  if (bind(s, addr->get(), addr->len) != 0) {
    return Fail(StrFormat("listen tcp %s:%d: bind: %s", host.c_str(), port,
                          SocketErrorText(WSAGetLastError()).c_str()));
  }
  if (listen(s, 128) != 0) {
    return Fail(StrFormat("listen tcp %s:%d: %s", host.c_str(), port,
                          SocketErrorText(WSAGetLastError()).c_str()));
  }
  // The listener is made non-blocking only after listen has succeeded.
  if (auto st = SetNonBlocking(s); !st) return Fail(st.error());
  return fd;
}

Result<Fd> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout,
                   const StopSignal& stop) {
  if (!StartWinsock()) return Fail("dial tcp: Winsock did not start");
  auto deadline = Clock::now() + timeout;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (IsIPLiteral(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string port_s = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), port_s.c_str(), &hints, &res); rc != 0) {
    // getaddrinfo returns a Winsock error code here, so it is turned into text the same way as
    // socket errors.
    return Fail("dial tcp " + host + ": lookup: " + SocketErrorText(rc));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    SOCKET s =
        WSASocketW(ai->ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    Fd fd(s);
    // Each address gets its own socket, made non-blocking before connect so connect returns at
    // once.
    if (!SetNonBlocking(s)) continue;
    // WSAEWOULDBLOCK from a non-blocking connect means the connect is under way.
    if (connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK) {
      last = SocketErrorText(WSAGetLastError());
      continue;
    }
    IoResult w = WaitFor(s, POLLWRNORM, stop, deadline);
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
    int elen = sizeof(err);
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &elen);
    // A failed wait also moves on to the next address. SO_ERROR holds the connect outcome, and
    // when it is 0 the wait's own error is used.
    if (w == IoResult::kError || err != 0) {
      last = SocketErrorText(err != 0 ? err : WSAGetLastError());
      continue;
    }
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    freeaddrinfo(res);
    return fd;
  }
  freeaddrinfo(res);
  return Fail(StrFormat("dial tcp %s:%d: %s", host.c_str(), port, last.c_str()));
}

IoResult WaitAcceptable(NativeSocket listener, const StopSignal& stop) {
  std::vector<WSAPOLLFD> fds = {{static_cast<SOCKET>(listener), POLLRDNORM, 0}};
  // A null deadline waits without a limit.
  return WaitSockets(fds, stop, nullptr, nullptr);
}

Fd Accept(NativeSocket listener) {
  // Plain accept takes no flags, so inheritance and non-blocking mode are set after it.
  SOCKET c = accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (c == INVALID_SOCKET) return Fd();
  Fd fd(c);
  // Handles are inherited only when asked for; a started child never holds a connection.
  SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  // Any failure gives an empty Fd.
  if (!SetNonBlocking(c)) return Fd();
  return fd;
}

// SD_BOTH ends both directions.
void ShutdownBoth(NativeSocket fd) { ::shutdown(static_cast<SOCKET>(fd), SD_BOTH); }

std::pair<std::string, int> PeerAddress(NativeSocket fd) {
  sockaddr_storage ss{};
  int len = sizeof(ss);
  if (getpeername(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return {"", 0};
  }
  return HostPortOf(ss);
}

int LocalPort(NativeSocket fd) {
  sockaddr_storage ss{};
  int len = sizeof(ss);
  if (getsockname(static_cast<SOCKET>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  return HostPortOf(ss).second;
}

Status ReachUDP(const std::string& host, int port, std::chrono::milliseconds settle,
                const StopSignal& stop) {
  if (!StartWinsock()) return Fail("dial udp: Winsock did not start");
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  if (IsIPLiteral(host)) hints.ai_flags = AI_NUMERICHOST;
  addrinfo* res = nullptr;
  std::string port_s = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), port_s.c_str(), &hints, &res); rc != 0) {
    return Fail("dial udp " + host + ": lookup: " + SocketErrorText(rc));
  }
  const std::string where = StrFormat("udp %s:%d", host.c_str(), port);
  SOCKET s =
      WSASocketW(res->ai_family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  Fd fd(s);
  // A connected UDP socket reports the ICMP error of a closed port as WSAECONNRESET on the
  // next receive.
  bool connected = s != INVALID_SOCKET && SetNonBlocking(s) &&
                   connect(s, res->ai_addr, static_cast<int>(res->ai_addrlen)) == 0;
  // Saved before freeaddrinfo; when socket creation failed, this is that error.
  const int err = WSAGetLastError();
  freeaddrinfo(res);
  if (!connected) return Fail("dial " + where + ": " + SocketErrorText(err));
  const char probe[1] = {0};
  if (send(s, probe, sizeof probe, 0) == SOCKET_ERROR) {
    return Fail("write " + where + ": " + SocketErrorText(WSAGetLastError()));
  }
  IoResult w = WaitFor(s, POLLRDNORM, stop, Clock::now() + settle);
  if (w == IoResult::kStopped) return Fail("dial: stopped");
  // Silence within settle counts as reached.
  if (w == IoResult::kTimeout) return Ok();
  char buf[64];
  // The ICMP error of a closed port surfaces from this recv. A would-block result means nothing
  // came, which still counts as reached.
  if (recv(s, buf, sizeof buf, 0) == SOCKET_ERROR && !WouldBlock(WSAGetLastError())) {
    return Fail("read " + where + ": " + SocketErrorText(WSAGetLastError()));
  }
  return Ok();
}

IoResult ReadSome(NativeSocket fd, char* buf, size_t n, size_t* got, const StopSignal& stop,
                  std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto s = static_cast<SOCKET>(fd);
  *got = 0;
  for (;;) {
    // recv takes an int length, so each call is capped at 1 GiB; asking for 3 GiB reads at most 1
    // GiB per call.
    int r = recv(s, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
    if (r > 0) {
      *got = static_cast<size_t>(r);
      return IoResult::kOk;
    }
    if (r == 0) return IoResult::kEof;
    if (!WouldBlock(WSAGetLastError())) return IoResult::kError;
    // Stop, timeout or a wait error goes back to the caller unchanged.
    if (IoResult w = WaitFor(s, POLLRDNORM, stop, deadline); w != IoResult::kOk) return w;
  }
}

IoResult WriteAll(NativeSocket fd, std::string_view data, const StopSignal& stop,
                  std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto s = static_cast<SOCKET>(fd);
  while (!data.empty()) {
    // Same cap as ReadSome. Larger data goes out over several passes, each remove_prefix dropping
    // what was sent.
    int r = send(s, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
    if (r > 0) {
      data.remove_prefix(static_cast<size_t>(r));
      continue;
    }
    // Both a send returning 0 and a would-block error lead to a wait for writability.
    if (r < 0 && !WouldBlock(WSAGetLastError())) return IoResult::kError;
    if (IoResult w = WaitFor(s, POLLWRNORM, stop, deadline); w != IoResult::kOk) return w;
  }
  return IoResult::kOk;
}

void Relay(NativeSocket client, NativeSocket upstream, const StopSignal& stop,
           const StopSignal& interrupt, const std::function<void(size_t)>& on_upload,
           const std::function<void(size_t)>& on_download) {
  // One chunk is buffered per direction: a direction reads only with an empty buffer and writes
  // until the buffer drains, so a slow receiver holds back the sender.
  struct Direction {
    SOCKET from;
    SOCKET to;
    const std::function<void(size_t)>* count;
    std::vector<char> buf = std::vector<char>(64 * 1024);
    size_t off = 0;
    size_t len = 0;
    bool eof = false;
  };
  const auto c = static_cast<SOCKET>(client);
  const auto u = static_cast<SOCKET>(upstream);
  Direction dirs[2] = {{c, u, &on_upload}, {u, c, &on_download}};
  // Hangup and error count as both readable and writable, so recv or send reports the close or the
  // error.
  constexpr short kHangup = POLLHUP | POLLERR;

  for (;;) {
    // Rebuilt on each pass because the wanted events change as buffers fill and drain.
    std::vector<WSAPOLLFD> fds = {{c, 0, 0}, {u, 0, 0}};
    auto want = [&](SOCKET s, short ev) { fds[s == c ? 0 : 1].events |= ev; };
    bool active = false;
    for (Direction& d : dirs) {
      if (d.len > 0) {
        want(d.to, POLLWRNORM);
        active = true;
      } else if (!d.eof) {
        want(d.from, POLLRDNORM);
        active = true;
      }
    }
    // Both directions reached end of stream with nothing left to send.
    if (!active) return;
    // There is no deadline; stop, interrupt and wait errors all end the relay.
    if (WaitSockets(fds, stop, &interrupt, nullptr) != IoResult::kOk) return;
    auto revents = [&](SOCKET s) { return fds[s == c ? 0 : 1].revents; };

    for (Direction& d : dirs) {
      if (d.len == 0 && !d.eof && (revents(d.from) & (POLLRDNORM | kHangup))) {
        int r = recv(d.from, d.buf.data(), static_cast<int>(d.buf.size()), 0);
        if (r > 0) {
          d.off = 0;
          d.len = static_cast<size_t>(r);
        } else if (r == 0) {
          d.eof = true;
          // Half-closes the other side so its peer sees the end, while the opposite direction
          // continues.
          shutdown(d.to, SD_SEND);
        } else if (!WouldBlock(WSAGetLastError())) {
          return;
        }
      }
      if (d.len > 0 && (revents(d.to) & (POLLWRNORM | kHangup))) {
        int w = send(d.to, d.buf.data() + d.off, static_cast<int>(d.len), 0);
        if (w > 0) {
          (*d.count)(static_cast<size_t>(w));
          d.off += static_cast<size_t>(w);
          d.len -= static_cast<size_t>(w);
        } else if (w < 0 && !WouldBlock(WSAGetLastError())) {
          return;
        }
      }
    }
  }
}

}  // namespace lodestel::fakecore
