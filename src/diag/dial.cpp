/*
 * Platform-independent pieces shared by the POSIX and Windows dialers: telling IP literals from
 * host names, turning OpenSSL's error queue into text, building the TLS client for the handshake
 * check, and splitting "host:port" strings.
 */
#include "diag/dial.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <openssl/err.h>

#include <charconv>

#include "diag/dial_internal.h"

namespace lodestel::diag {

namespace internal {

bool IsIPLiteral(const std::string& host) {
  // The buffer is sized for in6_addr, so it can hold either result; inet_pton returns 1 only for a
  // complete address, so a name such as "example.com" or a partial "1.2.3" gives false.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string SslErrorText() {
  unsigned long e = ERR_get_error();
  // ERR_get_error returns 0 when OpenSSL queued nothing for the failure.
  if (e == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

Result<TlsClient> NewTlsClient(int fd, std::string_view server_name) {
  TlsClient c;
  c.ctx.reset(SSL_CTX_new(TLS_client_method()));
  if (!c.ctx) return Fail(SslErrorText());
  SSL_CTX_set_min_proto_version(c.ctx.get(), TLS1_2_VERSION);
  // Only the handshake is timed; whose certificate answers does not matter to this check.
  SSL_CTX_set_verify(c.ctx.get(), SSL_VERIFY_NONE, nullptr);
  c.ssl.reset(SSL_new(c.ctx.get()));
  if (!c.ssl || SSL_set_fd(c.ssl.get(), fd) != 1) return Fail(SslErrorText());
  const std::string sni(server_name);
  if (!sni.empty() && !IsIPLiteral(sni)) SSL_set_tlsext_host_name(c.ssl.get(), sni.c_str());
  return c;
}

}  // namespace internal

Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  // Bracketed form: "[::1]:443" gives host "::1" and port "443"; "[::1]" or "[::1]x" fails as
  // missing a port.
  if (!addr.empty() && addr.front() == '[') {
    size_t close_br = addr.find(']');
    if (close_br == std::string_view::npos || close_br + 1 >= addr.size() ||
        addr[close_br + 1] != ':') {
      return Fail("address " + std::string(addr) + ": missing port");
    }
    host = addr.substr(1, close_br - 1);
    port = addr.substr(close_br + 2);
  } else {
    // The last colon splits host from port; "a:b:80" leaves host "a:b", which is rejected, so a
    // bare IPv6 host must be bracketed.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail("address " + std::string(addr) + ": missing port");
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Fail("address " + std::string(addr) + ": too many colons");
    }
  }
  // Brackets only enclose a whole IPv6 host; inside a host they make it mean something else
  // once written back.
  if (host.find_first_of("[]") != std::string_view::npos) {
    return Fail("address " + std::string(addr) + ": invalid host or port");
  }
  int p = 0;
  // The port must be all digits and fully consumed: "80x" stops early, "+80" and "-1" do not
  // parse, and 0 or 65536 fall outside 1..65535.
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (host.empty() || port.empty() || ec != std::errc() || ptr != port.data() + port.size() ||
      p < 1 || p > 65535) {
    return Fail("address " + std::string(addr) + ": invalid host or port");
  }
  return std::pair<std::string, int>(std::string(host), p);
}

}  // namespace lodestel::diag
