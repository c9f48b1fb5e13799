// fakecore: the socket helpers that are the same on every system.
#include "net_io.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "base/strings.h"
#include "sock_addr.h"

namespace lodestel::fakecore {

// Accepts only IP literals and does no name lookup, so "localhost" or an empty host gives nullopt.
// IPv4 is tried first, then IPv6.
std::optional<SockAddr> SockAddrOf(const std::string& host, int port) {
  SockAddr a;
  const auto p = htons(static_cast<uint16_t>(port));
  if (auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage);
      inet_pton(AF_INET, host.c_str(), &s4->sin_addr) == 1) {
    s4->sin_family = AF_INET;
    s4->sin_port = p;
    a.len = sizeof(sockaddr_in);
    return a;
  }
  // Zeroes the storage so the IPv6 attempt starts from a clean structure, with flow info and scope
  // id left at zero.
  a.storage = {};
  if (auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
      inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) == 1) {
    s6->sin6_family = AF_INET6;
    s6->sin6_port = p;
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

// Any family other than IPv4 or IPv6 yields ("", 0).
std::pair<std::string, int> HostPortOf(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof(buf));
    return {buf, ntohs(s4->sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof(buf));
    return {buf, ntohs(s6->sin6_port)};
  }
  return {"", 0};
}

bool IsIPLiteral(std::string_view host) {
  // Copied because inet_pton needs a NUL-terminated string, which a string_view need not be.
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string AddressText(const unsigned char* bytes, size_t n) {
  char text[64] = {};
  // Any n other than 4 is read as a 16-byte IPv6 address.
  inet_ntop(n == 4 ? AF_INET : AF_INET6, bytes, text, sizeof text);
  return text;
}

bool IsLoopbackHost(std::string_view host) {
  // Lowercased so "LOCALHOST" matches. Any other host name is not a literal and returns false.
  std::string h = ToLowerAscii(host);
  if (h == "localhost") return true;
  unsigned char a4[4];
  if (inet_pton(AF_INET, h.c_str(), a4) == 1) return a4[0] == 127;
  unsigned char a6[16];
  if (inet_pton(AF_INET6, h.c_str(), a6) == 1) {
    bool zero10 = true;
    for (int i = 0; i < 10; ++i) zero10 = zero10 && a6[i] == 0;
    if (!zero10) return false;
    bool loopback = a6[10] == 0 && a6[11] == 0 && a6[12] == 0 && a6[13] == 0 && a6[14] == 0 &&
                    a6[15] == 1;                                      // ::1
    bool mapped = a6[10] == 0xff && a6[11] == 0xff && a6[12] == 127;  // ::ffff:127.x.x.x
    return loopback || mapped;
  }
  return false;
}

IoResult ReadExact(NativeSocket fd, char* buf, size_t n, const StopSignal& stop,
                   std::chrono::milliseconds timeout) {
  // One deadline covers the whole read: each ReadSome gets only the time that is left. Once the
  // deadline has passed, the wait is clamped to 0 and ReadSome decides the result.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t done = 0;
  while (done < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    size_t got = 0;
    IoResult r = ReadSome(fd, buf + done, n - done, &got, stop, left);
    // The first non-OK result is returned as it is. The bytes already read stay in buf, but their
    // count is not reported.
    if (r != IoResult::kOk) return r;
    done += got;
  }
  return IoResult::kOk;
}

}  // namespace lodestel::fakecore
