// diag: what the POSIX and the Windows dialers share: the order addresses are tried in, the TLS
// client of the handshake check and its error texts. Only the waits differ between the two.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/dial.h"
#include "net/context.h"

namespace lodestel::diag::internal {

// True for an IPv4 or IPv6 address in text form (no SNI is sent for those).
bool IsIPLiteral(const std::string& host);

// OpenSSL's first queued error, or "handshake failed" when it queued none.
std::string SslErrorText();

struct TlsClient {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, &SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, &SSL_free};
};

// A TLS 1.2+ client on the connected socket `fd` that does not verify the peer (only the
// handshake is timed) and names `server_name` as SNI unless it is an IP address.
Result<TlsClient> NewTlsClient(int fd, std::string_view server_name);

// Tries the addresses in order until one connects, while `ctx` lasts; the error is the last
// attempt's, prefixed.
template <typename Address, typename Connect>
Result<Socket> ConnectFirst(const net::ContextPtr& ctx, const std::string& prefix,
                            const std::vector<Address>& addrs, Connect connect) {
  Error last("no addresses");
  for (const Address& a : addrs) {
    auto s = connect(a);
    if (s) return s;
    last = s.error();
    if (ctx->Done()) break;
  }
  return Fail(Error::Wrap(prefix + last.message(), last));
}

}  // namespace lodestel::diag::internal
