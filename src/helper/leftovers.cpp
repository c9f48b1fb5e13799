/*
 * Removes the policy routing rules and routing-table routes the core puts in place in TUN mode, so
 * none survive a core that has stopped. It opens a netlink route socket and, for IPv4 and then
 * IPv6, takes a snapshot of all rules and all routes, deleting each rule whose priority lies in
 * the core's range and each route in the core's table. Objects already gone are still counted; any
 * other failure returns at once, leaving earlier deletions in place, and success returns how many
 * rules and routes were deleted.
 */
#include "helper/leftovers.h"

#include <netlink/netlink.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netlink/socket.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "proxycore/tun_names.h"

namespace lodestel::helper {
namespace {

struct SockFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheFree {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};

Error NlError(const std::string& what, int err) {
  return Error("routing clean-up: " + what + ": " + nl_geterror(err));
}

// Both ends are included: kTunRuleIndex up to kTunRuleIndex + kTunRuleSpan, which is kTunRuleSpan
// + 1 priorities.
bool InRange(std::uint32_t prio) {
  return prio >= static_cast<std::uint32_t>(proxycore::kTunRuleIndex) &&
         prio <= static_cast<std::uint32_t>(proxycore::kTunRuleIndex + proxycore::kTunRuleSpan);
}

}  // namespace

Result<LeftoverCount> RemoveCoreLeftovers() {
  std::unique_ptr<nl_sock, SockFree> sk(nl_socket_alloc());
  if (!sk) return Fail("routing clean-up: out of memory");
  if (int err = nl_connect(sk.get(), NETLINK_ROUTE); err < 0) return Fail(NlError("connect", err));
  LeftoverCount count;
  for (int family : {AF_INET, AF_INET6}) {
    nl_cache* raw = nullptr;
    if (int err = rtnl_rule_alloc_cache(sk.get(), family, &raw); err < 0) {
      return Fail(NlError("list rules", err));
    }
    std::unique_ptr<nl_cache, CacheFree> rules(raw);
    // The cache is a snapshot, so deleting in the kernel does not disturb this walk.
    for (nl_object* o = nl_cache_get_first(rules.get()); o != nullptr; o = nl_cache_get_next(o)) {
      auto* rule = reinterpret_cast<rtnl_rule*>(o);
      if (!InRange(rtnl_rule_get_prio(rule))) continue;
      // A rule that vanished between the listing and the delete counts as removed.
      if (int err = rtnl_rule_delete(sk.get(), rule, 0); err < 0 && err != -NLE_OBJ_NOTFOUND) {
        return Fail(NlError("delete rule " + std::to_string(rtnl_rule_get_prio(rule)), err));
      }
      ++count.rules;
    }
    // raw now belongs to the rules cache, so it is reset before it receives the route cache.
    raw = nullptr;
    if (int err = rtnl_route_alloc_cache(sk.get(), family, 0, &raw); err < 0) {
      return Fail(NlError("list routes", err));
    }
    std::unique_ptr<nl_cache, CacheFree> routes(raw);
    for (nl_object* o = nl_cache_get_first(routes.get()); o != nullptr; o = nl_cache_get_next(o)) {
      auto* route = reinterpret_cast<rtnl_route*>(o);
      // Only routes in the core's table are removed; the main table is never touched.
      if (rtnl_route_get_table(route) != static_cast<std::uint32_t>(proxycore::kTunRouteTable)) continue;
      if (int err = rtnl_route_delete(sk.get(), route, 0); err < 0 && err != -NLE_OBJ_NOTFOUND) {
        return Fail(NlError("delete route", err));
      }
      ++count.routes;
    }
  }
  return count;
}

}  // namespace lodestel::helper
