// fakecore: IP literals and ports as socket addresses, the same on every system.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <optional>
#include <string>
#include <utility>

namespace lodestel::fakecore {

struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// `host` (an IPv4 or IPv6 literal) and `port`; nullopt when `host` is not an IP literal.
std::optional<SockAddr> SockAddrOf(const std::string& host, int port);

// The IP text and port of an address from getpeername and the like.
std::pair<std::string, int> HostPortOf(const sockaddr_storage& ss);

}  // namespace lodestel::fakecore
