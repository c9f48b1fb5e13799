// helper: what configuration the privileged helper lets a core run with. The core runs with
// CAP_NET_ADMIN in the machine's own network, so a configuration could otherwise reshape routing
// and firewalling for every user: the check forces the keys our firewall and clean-up depend on
// and refuses every key that would reach beyond the calling user's own traffic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lodestel::helper {

inline constexpr std::size_t kMaxConfigBytes = 4u << 20;

// A proxy server the configuration names by address: let through the firewall even before the
// core marks its sockets.
struct ServerEndpoint {
  std::string address;  // an IPv4 or IPv6 literal
  bool ipv6 = false;
  std::uint16_t port = 0;
};

struct CheckedConfig {
  std::string text;  // the document the core gets, with the forced keys in place
  std::vector<ServerEndpoint> servers;
};

// Checks a core configuration (JSON text) against the helper's fixed policy. Forced: the tun
// inbound's name, route table and rule index, auto_route and strict_route; the route's socket
// mark and interface detection. Refused, each with a message naming the key: anything but
// exactly one tun inbound plus loopback-only mixed/http/socks listeners; tun keys that capture
// other interfaces' or users' traffic, auto_redirect, legacy or ignored keys; a routing mark
// other than ours or a network namespace anywhere; DHCP or resolved DNS servers; services and
// endpoints; a control API outside loopback.
Result<CheckedConfig> CheckCoreConfig(std::string_view text);

}  // namespace lodestel::helper
