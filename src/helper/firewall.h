// helper: the kill switch in TUN mode, one nftables table the helper owns. It lets out only
// loopback, the tunnel (by name, so the rule holds before the device exists and after it is
// gone), the core's own sockets (by their mark), the proxy servers, DHCP and neighbour discovery,
// and optionally the local network; DNS anywhere else is dropped and everything else rejected,
// so programs fail at once instead of hanging or leaking around a dead core.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "helper/policy.h"

namespace lodestel::helper {

inline constexpr const char* kFirewallTable = "lodestel";

struct KillSwitchRules {
  std::vector<ServerEndpoint> servers;
  bool allow_lan = true;
};

// The nft script that replaces the table in one transaction, whether or not it existed.
std::string RenderKillSwitch(const KillSwitchRules& rules);

// Puts the table in place (atomically replacing an older one).
Status ApplyKillSwitch(const KillSwitchRules& rules);

// Removes the table; nothing to do when there is none.
Status RemoveKillSwitch();

// Whether the table exists in this network namespace.
Result<bool> KillSwitchPresent();

}  // namespace lodestel::helper
