// Windows sockets for the connection checks: a socket's readiness and the context's cancellation
// are both events, waited on together; a name lookup is asynchronous and cancelled at the
// deadline.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/win_util.h"
#include "diag/dial.h"
#include "diag/dial_internal.h"

// Exported by ws2_32 since Windows 8 but missing from mingw-w64's headers; declared as
// Microsoft documents them.
extern "C" {
INT WSAAPI GetAddrInfoExCancel(LPHANDLE lpHandle);
INT WSAAPI GetAddrInfoExOverlappedResult(LPOVERLAPPED lpOverlapped);
}

namespace lodestel::diag {

namespace {

std::string SocketErrorText(int err) { return Win32ErrorText(static_cast<unsigned long>(err)); }

Error ContextError(const net::ContextPtr& ctx) {
  if (auto e = ctx->Err()) return *e;
  return Error("context deadline exceeded", Error::Kind::kTimeout);
}

Status StartWinsock() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return Fail("WSAStartup: " + SocketErrorText(rc));
  return Ok();
}

// The milliseconds left before the context's deadline, INFINITE without one.
DWORD WaitBudget(const net::ContextPtr& ctx) {
  auto left = ctx->Remaining();
  if (!left) return INFINITE;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  if (ms < 0) ms = 0;
  return static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
}

// An event that is set once the context is cancelled. The cancel callback may still run after
// RemoveCallback; it holds the event itself.
class CancelEvent {
 public:
  explicit CancelEvent(net::ContextPtr ctx) : ctx_(std::move(ctx)) {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    event_ = std::shared_ptr<void>(h, [](HANDLE e) {
      if (e != nullptr) CloseHandle(e);
    });
    if (h == nullptr) return;
    id_ = ctx_->OnCancel([e = event_] { SetEvent(e.get()); });
  }
  ~CancelEvent() { ctx_->RemoveCallback(id_); }
  CancelEvent(const CancelEvent&) = delete;
  CancelEvent& operator=(const CancelEvent&) = delete;

  HANDLE get() const { return event_.get(); }

 private:
  net::ContextPtr ctx_;
  std::shared_ptr<void> event_;
  net::Context::CallbackId id_ = 0;
};

// A socket in event mode: every network event sets `event`, which WSAEnumNetworkEvents resets.
struct EventSocket {
  SOCKET s = INVALID_SOCKET;
  HANDLE event = nullptr;
};

enum class Want { kConnect, kRead, kWrite };

// Waits until the socket is ready for `want`; for a connect, its result. Fails once the context
// is done. Readiness is checked first without waiting (the events only report changes).
Status WaitSocket(const EventSocket& es, Want want, const net::ContextPtr& ctx,
                  const CancelEvent& cancel) {
  while (true) {
    if (ctx->Done()) return Fail(ContextError(ctx));
    if (want != Want::kConnect) {
      WSAPOLLFD pfd{};
      pfd.fd = es.s;
      pfd.events = want == Want::kRead ? POLLRDNORM : POLLWRNORM;
      int r = WSAPoll(&pfd, 1, 0);
      if (r < 0) return Fail("poll: " + SocketErrorText(WSAGetLastError()));
      if (r > 0 && pfd.revents != 0) return Ok();
    }
    HANDLE handles[2] = {es.event, cancel.get()};
    const DWORD n = cancel.get() != nullptr ? 2 : 1;
    DWORD w = WaitForMultipleObjects(n, handles, FALSE, WaitBudget(ctx));
    if (w == WAIT_OBJECT_0 + 1) return Fail(ContextError(ctx));
    if (w == WAIT_TIMEOUT) continue;  // the loop's check reports the deadline
    if (w != WAIT_OBJECT_0) return Fail("wait: " + Win32ErrorText(GetLastError()));
    WSANETWORKEVENTS ne{};
    if (WSAEnumNetworkEvents(es.s, es.event, &ne) != 0) {
      return Fail("socket events: " + SocketErrorText(WSAGetLastError()));
    }
    if (want == Want::kConnect && (ne.lNetworkEvents & FD_CONNECT) != 0) {
      const int err = ne.iErrorCode[FD_CONNECT_BIT];
      if (err != 0) return Fail(SocketErrorText(err));
      return Ok();
    }
    // A closed connection is "ready": the next read or handshake step reports it.
    if ((ne.lNetworkEvents & FD_CLOSE) != 0 && want != Want::kConnect) return Ok();
  }
}

struct Address {
  sockaddr_storage addr{};
  int len = 0;
  int family = 0;
};

template <typename AddrInfo>
void AddAddress(const AddrInfo& ai, std::vector<Address>& out) {
  if (ai.ai_addrlen > sizeof(sockaddr_storage)) return;
  Address a;
  std::memcpy(&a.addr, ai.ai_addr, ai.ai_addrlen);
  a.len = static_cast<int>(ai.ai_addrlen);
  a.family = ai.ai_family;
  out.push_back(a);
}

std::vector<Address> CopyAddresses(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) AddAddress(*ai, out);
  return out;
}

// mingw-w64 declares ADDRINFOEXW's link under another struct's name; it is the same type.
std::vector<Address> CopyAddresses(const ADDRINFOEXW* list) {
  std::vector<Address> out;
  for (const ADDRINFOEXW* ai = list; ai != nullptr;
       ai = reinterpret_cast<const ADDRINFOEXW*>(ai->ai_next)) {
    AddAddress(*ai, out);
  }
  return out;
}

Result<std::vector<Address>> Resolve(const net::ContextPtr& ctx, const std::string& host,
                                     int port) {
  const std::string service = std::to_string(port);
  if (internal::IsIPLiteral(host)) {
    // A numeric lookup answers at once without asking any resolver.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
      return Fail("lookup " + host + ": " + SocketErrorText(rc));
    }
    std::vector<Address> out = CopyAddresses(res);
    freeaddrinfo(res);
    return out;
  }

  // The asynchronous lookup signals an event; at the deadline or on cancellation it is cancelled
  // and its completion awaited, so nothing of it outlives this call.
  ADDRINFOEXW hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICSERV;
  const std::wstring whost = Utf8ToWide(host);
  const std::wstring wservice = Utf8ToWide(service);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) return Fail("lookup " + host + ": " + Win32ErrorText(GetLastError()));
  std::unique_ptr<void, decltype(&CloseHandle)> ov_event(ov.hEvent, &CloseHandle);
  ADDRINFOEXW* result = nullptr;
  HANDLE cancel_handle = nullptr;
  int rc = GetAddrInfoExW(whost.c_str(), wservice.c_str(), NS_DNS, nullptr, &hints, &result,
                          nullptr, &ov, nullptr, &cancel_handle);
  if (rc == WSA_IO_PENDING) {
    CancelEvent cancel(ctx);
    bool finished = false;
    while (!finished) {
      HANDLE handles[2] = {ov.hEvent, cancel.get()};
      const DWORD n = cancel.get() != nullptr ? 2 : 1;
      DWORD w =
          ctx->Done() ? WAIT_TIMEOUT : WaitForMultipleObjects(n, handles, FALSE, WaitBudget(ctx));
      if (w == WAIT_OBJECT_0) {
        finished = true;
      } else if (w == WAIT_TIMEOUT && !ctx->Done()) {
        continue;
      } else {
        GetAddrInfoExCancel(&cancel_handle);
        WaitForSingleObject(ov.hEvent, INFINITE);
        if (result != nullptr) FreeAddrInfoExW(result);
        return Fail(
            Error::Wrap("lookup " + host + ": " + ContextError(ctx).message(), ContextError(ctx)));
      }
    }
    rc = GetAddrInfoExOverlappedResult(&ov);
  }
  if (rc != 0) {
    if (result != nullptr) FreeAddrInfoExW(result);
    return Fail("lookup " + host + ": " + SocketErrorText(rc));
  }
  std::vector<Address> out = CopyAddresses(result);
  if (result != nullptr) FreeAddrInfoExW(result);
  if (out.empty()) return Fail("lookup " + host + ": no addresses");
  return out;
}

// Owns a socket in event mode and its event until handed to a Socket.
class PendingSocket {
 public:
  ~PendingSocket() {
    if (es_.s != INVALID_SOCKET) closesocket(es_.s);
    if (es_.event != nullptr) WSACloseEvent(es_.event);
  }
  Status Open(int family) {
    es_.s = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (es_.s == INVALID_SOCKET) return Fail("socket: " + SocketErrorText(WSAGetLastError()));
    es_.event = WSACreateEvent();
    if (es_.event == WSA_INVALID_EVENT) {
      es_.event = nullptr;
      return Fail("socket event: " + SocketErrorText(WSAGetLastError()));
    }
    // Also makes the socket non-blocking.
    if (WSAEventSelect(es_.s, es_.event, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
      return Fail("socket events: " + SocketErrorText(WSAGetLastError()));
    }
    return Ok();
  }
  const EventSocket& get() const { return es_; }
  // The socket leaves event mode (back to blocking) and goes to its owner; the event is closed.
  Socket Release() {
    WSAEventSelect(es_.s, nullptr, 0);
    u_long blocking = 0;
    ioctlsocket(es_.s, FIONBIO, &blocking);
    // Socket handles fit in 32 bits on Windows, which lets the Socket type keep its int.
    Socket out(static_cast<int>(es_.s));
    es_.s = INVALID_SOCKET;
    return out;
  }

 private:
  EventSocket es_;
};

Result<Socket> ConnectOne(const net::ContextPtr& ctx, const Address& a, const CancelEvent& cancel) {
  PendingSocket ps;
  if (auto st = ps.Open(a.family); !st) return Fail(st.error());
  if (connect(ps.get().s, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    const int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return Fail(SocketErrorText(err));
    if (auto st = WaitSocket(ps.get(), Want::kConnect, ctx, cancel); !st) return Fail(st.error());
  }
  return ps.Release();
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) closesocket(static_cast<SOCKET>(fd_));
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) closesocket(static_cast<SOCKET>(fd_));
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Result<Socket> DialTCP(const net::ContextPtr& parent, std::string_view addr,
                       std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + std::string(addr) + ": ";
  if (auto st = StartWinsock(); !st)
    return Fail(Error::Wrap(prefix + st.error().message(), st.error()));
  auto ctx = net::Context::WithTimeout(parent ? parent : net::Context::Background(), timeout);
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Error::Wrap(prefix + hp.error().message(), hp.error()));
  auto addrs = Resolve(ctx, hp->first, hp->second);
  if (!addrs) return Fail(Error::Wrap(prefix + addrs.error().message(), addrs.error()));
  CancelEvent cancel(ctx);
  return internal::ConnectFirst(ctx, prefix, *addrs,
                                [&](const Address& a) { return ConnectOne(ctx, a, cancel); });
}

Status TLSHandshake(const net::ContextPtr& parent, std::string_view addr,
                    std::string_view server_name, std::chrono::milliseconds timeout) {
  const std::string prefix = "tls handshake " + std::string(addr) + ": ";
  auto ctx = net::Context::WithTimeout(parent ? parent : net::Context::Background(), timeout);
  auto sock = DialTCP(ctx, addr, timeout);
  if (!sock) return Fail(sock.error());

  // The handshake runs non-blocking on the socket in event mode again.
  EventSocket es;
  es.s = static_cast<SOCKET>(sock->fd());
  es.event = WSACreateEvent();
  if (es.event == WSA_INVALID_EVENT) {
    return Fail(prefix + "socket event: " + SocketErrorText(WSAGetLastError()));
  }
  std::unique_ptr<void, decltype(&WSACloseEvent)> event_owner(es.event, &WSACloseEvent);
  if (WSAEventSelect(es.s, es.event, FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    return Fail(prefix + "socket events: " + SocketErrorText(WSAGetLastError()));
  }

  auto tls = internal::NewTlsClient(sock->fd(), server_name);
  if (!tls) return Fail(prefix + tls.error().message());
  SSL* ssl = tls->ssl.get();

  CancelEvent cancel(ctx);
  while (true) {
    ERR_clear_error();
    WSASetLastError(0);
    int r = SSL_connect(ssl);
    if (r == 1) return Ok();
    int e = SSL_get_error(ssl, r);
    Want want;
    if (e == SSL_ERROR_WANT_READ) {
      want = Want::kRead;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      want = Want::kWrite;
    } else if (e == SSL_ERROR_SYSCALL && WSAGetLastError() != 0) {
      return Fail(prefix + SocketErrorText(WSAGetLastError()));
    } else {
      return Fail(prefix + internal::SslErrorText());
    }
    if (auto st = WaitSocket(es, want, ctx, cancel); !st) {
      return Fail(Error::Wrap(prefix + st.error().message(), st.error()));
    }
  }
}

}  // namespace lodestel::diag
