// fakecore: non-blocking socket helpers; every wait also watches a stop signal so that the
// double shuts down promptly. POSIX sockets and poll in net_io_posix.cpp; Winsock with event
// objects in net_io_win.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::fakecore {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
inline constexpr NativeSocket kNoSocket = ~NativeSocket{0};
#else
using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Owns one socket.
class Fd {
 public:
  Fd() = default;
  explicit Fd(NativeSocket fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  NativeSocket get() const { return fd_; }
  bool valid() const { return fd_ != kNoSocket; }
  NativeSocket Release() {
    NativeSocket f = fd_;
    fd_ = kNoSocket;
    return f;
  }
  void Reset();

 private:
  NativeSocket fd_ = kNoSocket;
};

// A one-shot signal that any number of waits can watch at once (an eventfd; on Windows a
// manual-reset event).
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void Raise();
  bool Raised() const;
  // Blocks until raised or until `d` has passed; true when raised.
  bool Wait(std::chrono::milliseconds d) const;
  // The descriptor (POSIX) or event handle (Windows) the waits watch.
  std::uintptr_t native() const { return native_; }

 private:
  std::uintptr_t native_;
};

// True for 127.0.0.0/8, ::1, ::ffff:127.x.x.x and "localhost".
bool IsLoopbackHost(std::string_view host);
bool IsIPLiteral(std::string_view host);
// The text of a 4-byte (IPv4) or 16-byte (IPv6) address in network order.
std::string AddressText(const unsigned char* bytes, size_t n);

// Binds and listens on a TCP address (IP literal; empty means "::"). Non-blocking.
Result<Fd> ListenTCP(const std::string& ip, int port);

// Connects to host:port within `timeout`; fails early when `stop` is raised.
Result<Fd> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout,
                   const StopSignal& stop);

// Peer address of a connected socket as (ip, port).
std::pair<std::string, int> PeerAddress(NativeSocket fd);
// The port a bound socket has (the one the system chose for port 0); 0 on error.
int LocalPort(NativeSocket fd);

// Whether a UDP server answers host:port: one datagram on a connected socket, then up to
// `settle` for the ICMP error a closed port sends back. Refused or unreachable fails; an answer,
// or silence (a QUIC server drops a datagram it cannot read), counts as reached.
Status ReachUDP(const std::string& host, int port, std::chrono::milliseconds settle,
                const StopSignal& stop);

enum class IoResult { kOk, kEof, kError, kStopped, kTimeout };

// Waits until a listening socket has a connection to accept (kOk) or `stop` is raised.
IoResult WaitAcceptable(NativeSocket listener, const StopSignal& stop);
// Accepts one connection as a non-blocking socket; an invalid Fd when there is none.
Fd Accept(NativeSocket listener);
// Shuts both directions of a connection down (the socket stays open).
void ShutdownBoth(NativeSocket fd);

// Reads whatever is available (at most n bytes), waiting up to `timeout`.
IoResult ReadSome(NativeSocket fd, char* buf, size_t n, size_t* got, const StopSignal& stop,
                  std::chrono::milliseconds timeout);
IoResult ReadExact(NativeSocket fd, char* buf, size_t n, const StopSignal& stop,
                   std::chrono::milliseconds timeout);
IoResult WriteAll(NativeSocket fd, std::string_view data, const StopSignal& stop,
                  std::chrono::milliseconds timeout);

// Copies bytes both ways until both directions have ended, an error occurs, or `stop` or
// `interrupt` is raised. Half-closes are passed on. The callbacks see every chunk as it is
// forwarded.
void Relay(NativeSocket client, NativeSocket upstream, const StopSignal& stop,
           const StopSignal& interrupt, const std::function<void(size_t)>& on_upload,
           const std::function<void(size_t)>& on_download);

}  // namespace lodestel::fakecore
