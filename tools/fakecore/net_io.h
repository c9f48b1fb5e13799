// fakecore: non-blocking socket helpers; every wait also watches a stop descriptor so that the
// double shuts down promptly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::fakecore {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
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

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// A one-shot signal that any number of poll() calls can watch (an eventfd).
class StopSignal {
 public:
  StopSignal();
  void Raise();
  bool Raised() const;
  // Blocks until raised or until `d` has passed; true when raised.
  bool Wait(std::chrono::milliseconds d) const;
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
};

// True for 127.0.0.0/8, ::1, ::ffff:127.x.x.x and "localhost".
bool IsLoopbackHost(std::string_view host);
bool IsIPLiteral(std::string_view host);

// Binds and listens on a TCP address (IP literal; empty means "::"). Non-blocking.
Result<Fd> ListenTCP(const std::string& ip, int port);

// Connects to host:port within `timeout`; fails early when `stop` is raised.
Result<Fd> DialTCP(const std::string& host, int port, std::chrono::milliseconds timeout,
                   const StopSignal& stop);

// Peer address of a connected socket as (ip, port).
std::pair<std::string, int> PeerAddress(int fd);

enum class IoResult { kOk, kEof, kError, kStopped, kTimeout };

// Reads whatever is available (at most n bytes), waiting up to `timeout`.
IoResult ReadSome(int fd, char* buf, size_t n, size_t* got, const StopSignal& stop,
                  std::chrono::milliseconds timeout);
IoResult ReadExact(int fd, char* buf, size_t n, const StopSignal& stop,
                   std::chrono::milliseconds timeout);
IoResult WriteAll(int fd, std::string_view data, const StopSignal& stop,
                  std::chrono::milliseconds timeout);

// Copies bytes both ways until both directions have ended, an error occurs or `stop` is raised.
// Half-closes are passed on. The callbacks see every chunk as it is forwarded.
void Relay(int client, int upstream, const StopSignal& stop,
           const std::function<void(size_t)>& on_upload,
           const std::function<void(size_t)>& on_download);

}  // namespace lodestel::fakecore
