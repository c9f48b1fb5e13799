// Loopback stand-ins for every target of a diagnostics run: a TCP listener for the gateway and
// messenger connects, one plain HTTP server for every URL, one HTTPS server for the TLS check.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "diag/diag.h"
#include "testmirror/test_mirror.h"

namespace lodestel::diag::testing {

using testmirror::Reply;
using testmirror::TestMirror;

inline Reply Status(int status, std::string body = "", net::Headers extra = {}) {
  Reply r;
  r.body = std::move(body);
  r.status = status;
  r.content_type = "text/plain";
  r.signature = testmirror::SignatureMode::kMissing;
  r.extra_headers = std::move(extra);
  return r;
}

// Answers `status` only after `delay`.
inline Reply Delayed(int status, std::chrono::milliseconds delay) {
  Reply r = Status(status);
  r.header_delay = delay;
  return r;
}

// A mirror that answers every path (unknown ones with 404) without failing the test.
inline testmirror::MirrorOptions Lenient(bool tls = false) {
  testmirror::MirrorOptions o;
  o.tls = tls;
  o.fail_on_unexpected = false;
  return o;
}

#ifdef _WIN32
inline void StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}

// A loopback port nobody listens on (bound, then released).
inline int ClosedPort() {
  StartWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  bind(s, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

inline std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A TCP listener that accepts every connection and closes it at once. Closing the listener ends
// the blocked accept.
class TcpSink {
 public:
  TcpSink() {
    StartWinsock();
    sock_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    bind(sock_, reinterpret_cast<sockaddr*>(&a), len);
    listen(sock_, 512);
    getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([s = sock_] {
      while (true) {
        SOCKET c = accept(s, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        closesocket(c);
      }
    });
  }
  ~TcpSink() {
    closesocket(sock_);
    thread_.join();
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;
  int port() const { return port_; }

 private:
  SOCKET sock_ = INVALID_SOCKET;
  int port_ = 0;
  std::jthread thread_;
};
#else
// A loopback port nobody listens on (bound, then released).
inline int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

inline std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A TCP listener that accepts every connection and closes it at once.
class TcpSink {
 public:
  TcpSink() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    listen(fd_, 512);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    stop_ = eventfd(0, EFD_CLOEXEC);
    thread_ = std::jthread([this] {
      while (true) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR) return;
        if (p[1].revents != 0) return;
        if (p[0].revents != 0) {
          int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) close(c);
        }
      }
    });
  }
  ~TcpSink() {
    std::uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
    close(stop_);
    close(fd_);
  }
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::jthread thread_;
};
#endif  // _WIN32

class LoopbackTargets {
 public:
  LoopbackTargets() { AllHealthy(); }

  // Every check succeeds and the captive probe answers 204.
  void AllHealthy() {
    http.Set("/direct", Status(200, "portal"));
    http.Set("/web", Status(204));
    http.Set("/video", Status(206, std::string(200 * 1024, 'v')));
    http.Set("/ai", Status(200, "User-agent: *"));
    http.Set("/captive", Status(204));
  }

  Options Opts() const {
    Options o;
    o.TCPTarget = Loopback(tcp.port());
    o.TLSTarget = Loopback(tls.Port());
    o.TLSSNI = "localhost";
    o.DirectURL = http.BaseUrl() + "/direct";
    o.WebURL = http.BaseUrl() + "/web";
    o.VideoURL = http.BaseUrl() + "/video";
    o.AIURL = http.BaseUrl() + "/ai";
    o.CaptiveURL = http.BaseUrl() + "/captive";
    o.MessengerAddr = Loopback(tcp.port());
    return o;
  }

  TcpSink tcp;
  TestMirror http{Lenient()};
  TestMirror tls{Lenient(/*tls=*/true)};
};

inline const StepResult& Step(const Report& r, std::string_view id) {
  for (const auto& s : r.Steps) {
    if (s.ID == id) return s;
  }
  static const StepResult kMissing;
  return kMissing;
}

}  // namespace lodestel::diag::testing
