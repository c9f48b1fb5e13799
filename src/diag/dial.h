// diag: TCP connects and bare TLS handshakes bound to a Context, for the checks that time a
// connection rather than a request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "net/context.h"

namespace lodestel::diag {

// An owned socket; closed on destruction.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&& o) noexcept;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Splits "host:port" or "[v6host]:port".
Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

// Connects by TCP to "host:port" within `timeout` and while `ctx` lasts. A host name is resolved
// first (inside the same limits); its addresses are tried in order.
Result<Socket> DialTCP(const net::ContextPtr& ctx, std::string_view addr,
                       std::chrono::milliseconds timeout);

// Connects to `addr` and completes a TLS 1.2+ client handshake with `server_name` as SNI (not
// sent for an IP address) within `timeout`. The certificate is not verified and nothing is sent
// after the handshake: the connection is dropped without even a close_notify.
Status TLSHandshake(const net::ContextPtr& ctx, std::string_view addr, std::string_view server_name,
                    std::chrono::milliseconds timeout);

}  // namespace lodestel::diag
