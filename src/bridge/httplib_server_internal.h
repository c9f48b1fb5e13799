// bridge: the loopback server's Host and Origin checks, for tests and fuzzing.
#pragma once

#include <string_view>

namespace lodestel::bridge::internal {

// The host part of a Host header value ("[::1]:80" -> "[::1]", "a:1" -> "a"); empty when the
// value is not a well-formed host with an optional port (a bare IPv6 literal, say).
std::string_view HostName(std::string_view host);

// Our own pages are the only ones allowed to call in: "http://127.0.0.1:<port>" or
// "http://localhost:<port>" (letter case and blanks around ignored). Another port on loopback
// is another server, perhaps one that serves anything at all.
bool IsOwnOrigin(std::string_view origin, int port);

}  // namespace lodestel::bridge::internal
