/*
 * Builds and applies an nftables table, inet lodestel, that drops outgoing traffic except through
 * the tunnel, from the core's marked sockets, to listed servers and for a few local protocols.
 * RenderKillSwitch produces the whole script as text; ApplyKillSwitch, RemoveKillSwitch and
 * KillSwitchPresent each hand one script to RunNft, which runs it in a fresh libnftables context
 * and returns the buffered output or the library's error text.
 */
#include "helper/firewall.h"

#include <nftables/libnftables.h>

#include <cstdio>
#include <memory>

#include "proxycore/tun_names.h"

namespace lodestel::helper {
namespace {

// Frees the context on every return path.
struct CtxFree {
  void operator()(nft_ctx* c) const { nft_ctx_free(c); }
};
using Ctx = std::unique_ptr<nft_ctx, CtxFree>;

// Runs one nft script in one transaction; the library's own error text on failure.
Result<std::string> RunNft(const std::string& script) {
  Ctx ctx(nft_ctx_new(NFT_CTX_DEFAULT));
  if (!ctx) return Fail("firewall: cannot start nftables");
  // Output and errors are buffered instead of printed, so they can be returned.
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), script.c_str()) != 0) {
    std::string err = nft_ctx_get_error_buffer(ctx.get());
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
    return Fail("firewall: " + (err.empty() ? std::string("nftables refused the rules") : err));
  }
  return std::string(nft_ctx_get_output_buffer(ctx.get()));
}

std::string ServerElements(const std::vector<ServerEndpoint>& servers, bool v6) {
  std::string out;
  for (const auto& s : servers) {
    if (s.ipv6 != v6) continue;
    for (const char* proto : {"tcp", "udp"}) {
      if (!out.empty()) out += ", ";
      out += s.address + " . " + proto + " . " + std::to_string(s.port);
    }
  }
  return out;
}

}  // namespace

std::string RenderKillSwitch(const KillSwitchRules& rules) {
  const std::string tun(proxycore::kTunInterfaceName);
  char mark[16];
  std::snprintf(mark, sizeof mark, "0x%x", proxycore::kCoreSocketMark);
  const std::string s4 = ServerElements(rules.servers, false);
  const std::string s6 = ServerElements(rules.servers, true);
  std::string t;
  // Add is a no-op on an existing table, so the delete never fails; as one transaction, the old
  // table is replaced without a gap.
  t += "add table inet lodestel\ndelete table inet lodestel\ntable inet lodestel {\n";
  t += "  set servers4 { type ipv4_addr . inet_proto . inet_service;";
  // An empty elements clause is left out, but the set is still declared because the rules refer to
  // it.
  if (!s4.empty()) t += " elements = { " + s4 + " };";
  t += " }\n";
  t += "  set servers6 { type ipv6_addr . inet_proto . inet_service;";
  if (!s6.empty()) t += " elements = { " + s6 + " };";
  t += " }\n";
  t += "  set lan4 { type ipv4_addr; flags interval; elements = { 10.0.0.0/8, 172.16.0.0/12, "
       "192.168.0.0/16, 169.254.0.0/16 }; }\n";
  t += "  set lan6 { type ipv6_addr; flags interval; elements = { fe80::/10, fc00::/7 }; }\n";
  t += "  chain output {\n    type filter hook output priority filter; policy drop;\n";
  // The first matching accept wins, so the core's marked traffic and the servers pass before the
  // DNS drop.
  t += "    meta oiftype loopback accept\n";
  t += "    oifname \"" + tun + "\" accept\n";
  t += "    meta mark " + std::string(mark) + " accept\n";
  t += "    ip daddr . meta l4proto . th dport @servers4 accept\n";
  t += "    ip6 daddr . meta l4proto . th dport @servers6 accept\n";
  // DHCP client traffic for IPv4 and IPv6, so the machine can still get addresses.
  t += "    udp sport 68 udp dport 67 accept\n";
  t += "    udp sport 546 udp dport 547 accept\n";
  // Neighbour discovery, without which IPv6 cannot reach even the local router.
  t += "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } accept\n";
  // DNS to anyone but the tunnel would name every site the user visits to the local network.
  t += "    meta l4proto { tcp, udp } th dport { 53, 853 } counter drop\n";
  if (rules.allow_lan) {
    t += "    ip daddr @lan4 accept\n";
    t += "    ip6 daddr @lan6 accept\n";
  }
  // TCP gets a reset so connections fail at once instead of timing out; everything else an ICMP
  // refusal.
  t += "    meta l4proto tcp counter reject with tcp reset\n";
  t += "    counter reject with icmpx admin-prohibited\n  }\n";
  // Containers and virtual machines routed through this machine obey the same rule.
  t += "  chain forward {\n    type filter hook forward priority filter; policy accept;\n";
  t += "    oifname \"" + tun + "\" accept\n";
  if (rules.allow_lan) {
    t += "    ip daddr @lan4 accept\n";
    t += "    ip6 daddr @lan6 accept\n";
  }
  // Forwarded traffic neither to the tunnel nor, when allowed, to the LAN is dropped.
  t += "    counter drop\n  }\n}\n";
  return t;
}

Status ApplyKillSwitch(const KillSwitchRules& rules) {
  auto r = RunNft(RenderKillSwitch(rules));
  if (!r) return Fail(r.error());
  return Ok();
}

Status RemoveKillSwitch() {
  // The same add-then-delete, so removal succeeds when the table is absent.
  auto r = RunNft("add table inet lodestel\ndelete table inet lodestel\n");
  if (!r) return Fail(r.error());
  return Ok();
}

Result<bool> KillSwitchPresent() {
  auto r = RunNft("list tables inet");
  if (!r) return Fail(r.error());
  // Looks for the table's own line in the listing of inet tables.
  return r->find("table inet lodestel\n") != std::string::npos;
}

}  // namespace lodestel::helper
