/*
 * Checks a core's JSON configuration against a fixed policy and returns the text the core will
 * actually run with. CheckCoreConfig parses the text, allows only known top-level keys, walks the
 * whole tree for forbidden keys, then checks inbounds, DNS servers and the experimental section in
 * turn. It stops at the first refusal, so only one reason is ever reported. CheckTun edits the tun
 * inbound in place and the route object is forced afterwards, so the returned text carries the
 * forced keys. IP-literal proxy servers are gathered on the way out.
 */
#include "helper/policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include "base/json_util.h"
#include "proxycore/tun_names.h"

namespace lodestel::helper {
namespace {

using proxycore::kCoreSocketMark;

// Every refusal message starts with the same prefix, whichever check failed.
Error Refused(std::string what) { return Error("configuration refused: " + std::move(what)); }

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Gives an empty string both when the key is missing and when its value is not a string. Checks
// against a set of allowed values therefore refuse either case.
std::string TextAt(const json& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsLoopbackLiteral(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// "127.0.0.1:9090" or "[::1]:9090".
bool IsLoopbackHostPort(std::string_view hp) {
  // The last colon is taken as the port separator, so "[::1]:9090" yields "[::1]". A string with
  // no colon, or one that starts with a colon, is refused.
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  return IsLoopbackLiteral(hp.substr(0, colon));
}

// A mark as the core reads it: a number, or a string holding one (hex with 0x).
std::optional<std::uint64_t> MarkValue(const json& v) {
  // A negative integer gives nullopt, which WalkForbidden refuses like any other wrong mark.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(n));
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  // For example, "0x1F" drops the prefix and parses in base 16 to 31. "12abc" stops early and
  // fails the end-pointer test, and a bare "0x" fails the empty check.
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n, base);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// Keys that may appear anywhere only with our value, or not at all.
std::optional<Error> WalkForbidden(const json& node, const std::string& where) {
  // Recurses through objects and arrays, building paths such as outbounds[2].routing_mark for the
  // message. A netns key is refused whatever its value. A routing_mark passes only when it reads
  // as the tunnel's mark, and the walk still descends into its value.
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      const std::string path = where.empty() ? it.key() : where + "." + it.key();
      if (it.key() == "netns") return Refused(path + ": a network namespace");
      if (it.key() == "routing_mark") {
        const auto mark = MarkValue(it.value());
        if (!mark || *mark != kCoreSocketMark) {
          return Refused(path + " " + it.value().dump() + ": a routing mark other than the tunnel's");
        }
      }
      if (auto e = WalkForbidden(it.value(), path)) return e;
    }
  } else if (node.is_array()) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      if (auto e = WalkForbidden(node[i], where + "[" + std::to_string(i) + "]")) return e;
    }
  }
  return std::nullopt;
}

// A tun address: a private IPv4 prefix of /24 to /30, or a unique-local IPv6 prefix of /64 to
// /126. Anything wider would pull a whole network, other users' included, into the tunnel.
bool IsTunPrefix(std::string_view cidr) {
  const auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string addr(cidr.substr(0, slash));
  int len = -1;
  const auto lens = cidr.substr(slash + 1);
  auto [p, ec] = std::from_chars(lens.data(), lens.data() + lens.size(), len);
  if (ec != std::errc() || p != lens.data() + lens.size()) return false;
  in_addr a4{};
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
    const std::uint32_t a = ntohl(a4.s_addr);
    const bool priv = (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
                      (a >> 22) == (100u << 2 | 1);  // 100.64.0.0/10
    return priv && len >= 24 && len <= 30;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    // Masking the low bit of the first byte accepts both fc and fd.
    return (a6.s6_addr[0] & 0xfe) == 0xfc && len >= 64 && len <= 126;
  }
  return false;
}

// The tun inbound: only keys that shape the tunnel itself.
std::optional<Error> CheckTun(json& tun) {
  // A key outside this list refuses the whole configuration; it is not silently dropped.
  static constexpr std::array<std::string_view, 17> kAllowed = {
      "type",          "tag",           "interface_name",          "address",
      "mtu",           "auto_route",    "strict_route",            "route_address",
      "route_exclude_address", "route_address_set", "route_exclude_address_set",
      "iproute2_table_index",  "iproute2_rule_index", "stack",  "udp_timeout",
      "auto_redirect", "loopback_address"};
  for (auto it = tun.begin(); it != tun.end(); ++it) {
    if (std::find(kAllowed.begin(), kAllowed.end(), it.key()) == kAllowed.end()) {
      return Refused("tun inbound key \"" + it.key() + "\"");
    }
  }
  // auto_redirect is allowed only when present as false, and it is erased below.
  if (tun.contains("auto_redirect") && !(tun["auto_redirect"].is_boolean() && !tun["auto_redirect"].get<bool>())) {
    return Refused("tun auto_redirect");
  }
  // TextAt yields "" for a non-string stack, so that case is refused too.
  const auto stack = TextAt(tun, "stack");
  if (tun.contains("stack") && !OneOf(stack, {"system", "gvisor", "mixed"})) {
    return Refused("tun stack " + tun["stack"].dump());
  }
  auto addr = tun.find("address");
  if (addr == tun.end() || !addr->is_array() || addr->empty() || addr->size() > 2) {
    return Refused("tun address: one IPv4 and at most one IPv6 prefix");
  }
  for (const auto& a : *addr) {
    if (!a.is_string() || !IsTunPrefix(a.get_ref<const std::string&>())) {
      return Refused("tun address " + a.dump() + ": not a private /24-/30 or unique-local /64-/126");
    }
  }
  // These assignments run only after every check has passed, and they overwrite whatever the
  // configuration gave. The interface name, table and rule index therefore always match the
  // tunnel's constants.
  tun["interface_name"] = std::string(proxycore::kTunInterfaceName);
  tun["iproute2_table_index"] = proxycore::kTunRouteTable;
  tun["iproute2_rule_index"] = proxycore::kTunRuleIndex;
  tun["auto_route"] = true;
  tun["strict_route"] = true;
  tun.erase("auto_redirect");
  return std::nullopt;
}

std::optional<Error> CheckInbounds(json& doc) {
  auto it = doc.find("inbounds");
  if (it == doc.end() || !it->is_array()) return Refused("no inbounds");
  // Counting lets a second tun fail at once, while a missing tun fails after the loop.
  int tuns = 0;
  for (auto& in : *it) {
    if (!in.is_object()) return Refused("an inbound is not an object");
    const auto type = TextAt(in, "type");
    if (type == "tun") {
      if (++tuns > 1) return Refused("a second tun inbound");
      if (auto e = CheckTun(in)) return e;
      continue;
    }
    if (!OneOf(type, {"mixed", "http", "socks"})) {
      return Refused("inbound type \"" + type + "\"");
    }
    // A missing listen field reads as "" and is refused, as is a host name. Only a loopback IP
    // literal passes.
    if (!IsLoopbackLiteral(TextAt(in, "listen"))) {
      return Refused("inbound \"" + TextAt(in, "tag") + "\" listens beyond loopback");
    }
  }
  if (tuns != 1) return Refused("no tun inbound");
  return std::nullopt;
}

std::optional<Error> CheckDns(const json& doc) {
  auto dns = doc.find("dns");
  if (dns == doc.end()) return std::nullopt;
  if (!dns->is_object()) return Refused("dns is not an object");
  auto servers = dns->find("servers");
  if (servers == dns->end()) return std::nullopt;
  if (!servers->is_array()) return Refused("dns.servers is not a list");
  for (const auto& s : *servers) {
    const auto type = TextAt(s, "type");
    const auto address = TextAt(s, "address");
    // DHCP needs port 68 and resolved's server a bus the core must not be able to reach.
    if (OneOf(type, {"dhcp", "resolved"}) || address.starts_with("dhcp://") || address == "dhcp") {
      return Refused("dns server \"" + TextAt(s, "tag") + "\" of type " + (type.empty() ? address : type));
    }
  }
  return std::nullopt;
}

std::optional<Error> CheckExperimental(const json& doc) {
  auto ex = doc.find("experimental");
  if (ex == doc.end()) return std::nullopt;
  if (!ex->is_object()) return Refused("experimental is not an object");
  for (auto it = ex->begin(); it != ex->end(); ++it) {
    if (!OneOf(it.key(), {"clash_api", "cache_file"})) {
      return Refused("experimental." + it.key());
    }
  }
  if (auto api = ex->find("clash_api"); api != ex->end()) {
    if (!api->is_object() || !IsLoopbackHostPort(TextAt(*api, "external_controller"))) {
      return Refused("experimental.clash_api.external_controller beyond loopback");
    }
  }
  return std::nullopt;
}

void CollectServers(const json& doc, std::vector<ServerEndpoint>& out) {
  auto obs = doc.find("outbounds");
  if (obs == doc.end() || !obs->is_array()) return;
  for (const auto& o : *obs) {
    const auto server = TextAt(o, "server");
    auto port = o.find("server_port");
    // Entries without a server, or without an integer port, are skipped rather than refused, since
    // this step only gathers endpoints.
    if (server.empty() || port == o.end() || !port->is_number_integer()) continue;
    const auto p = port->get<std::int64_t>();
    if (p < 1 || p > 65535) continue;
    in_addr a4{};
    in6_addr a6{};
    const bool v4 = inet_pton(AF_INET, server.c_str(), &a4) == 1;
    const bool v6 = !v4 && inet_pton(AF_INET6, server.c_str(), &a6) == 1;
    if (!v4 && !v6) continue;  // a name: reached by the core's marked sockets
    ServerEndpoint e{server, v6, static_cast<std::uint16_t>(p)};
    // An address and port pair is kept once. The same address on two ports yields two entries.
    if (std::none_of(out.begin(), out.end(), [&](const ServerEndpoint& x) {
          return x.address == e.address && x.port == e.port;
        })) {
      out.push_back(std::move(e));
    }
  }
}

}  // namespace

Result<CheckedConfig> CheckCoreConfig(std::string_view text) {
  // The size is checked before parsing, so an oversized text is never parsed.
  if (text.size() > kMaxConfigBytes) return Fail(Refused("larger than 4 MiB"));
  // With exceptions off, malformed text yields a discarded value instead of throwing.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(Refused("not a JSON object"));
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (!OneOf(it.key(), {"log", "dns", "ntp", "inbounds", "outbounds", "route", "experimental"})) {
      return Fail(Refused("top-level key \"" + it.key() + "\""));
    }
  }
  if (auto e = WalkForbidden(doc, "")) return Fail(*e);
  if (auto e = CheckInbounds(doc)) return Fail(*e);
  if (auto e = CheckDns(doc)) return Fail(*e);
  if (auto e = CheckExperimental(doc)) return Fail(*e);
  // operator[] inserts a null route when the key is absent, and the null is turned into an empty
  // object before the forced keys go in.
  json& route = doc["route"];
  if (route.is_null()) route = json::object();
  if (!route.is_object()) return Fail(Refused("route is not an object"));
  route["default_mark"] = kCoreSocketMark;
  route["auto_detect_interface"] = true;
  CheckedConfig out;
  CollectServers(doc, out.servers);
  // The serialized form is what the core receives, with the tun's and the route's forced keys in
  // place.
  out.text = doc.dump();
  return out;
}

}  // namespace lodestel::helper
