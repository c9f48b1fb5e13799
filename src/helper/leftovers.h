// helper: what a core killed before it could clean up leaves in the routing policy. The tun
// device and its routes go with the process, but its ip rules stay, and the IPv6 "unreachable"
// rule of strict routing would keep IPv6 black-holed until the next start. Only our own rule
// range and route table are touched: other programs' rules and tables are theirs.
#pragma once

#include "base/error.h"

namespace lodestel::helper {

struct LeftoverCount {
  int rules = 0;
  int routes = 0;
};

// Deletes every ip rule whose priority is in the tunnel's range and every route in its table,
// both address families, in this network namespace.
Result<LeftoverCount> RemoveCoreLeftovers();

}  // namespace lodestel::helper
