// The helper's configuration policy: what it forces, what it refuses, and the servers it lets
// through the firewall.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json_util.h"
#include "helper/policy.h"
#include "proxycore/tun_names.h"

namespace lodestel::helper {
namespace {

// A configuration the policy accepts as it stands (the first test asserts this). Its tun inbound
// sets interface_name, route table and rule index to values of its own, with auto_route and
// strict_route false, so the test can see the policy overwrite them. It has one server given as
// IPv4, one as IPv6 and one as a host name, and a mixed listener and clash API both on loopback.
// Each table case makes one edit to a fresh copy.
json BaseConfig() {
  return json::parse(R"({
    "log": {"level": "warn"},
    "dns": {"servers": [{"type": "https", "tag": "dns-remote", "server": "1.1.1.1", "detour": "vpn-auto"},
                        {"type": "local", "tag": "dns-local"}], "final": "dns-remote"},
    "inbounds": [
      {"type": "tun", "tag": "tun-in", "interface_name": "other0", "address": ["172.19.0.1/30", "fdfe:dcba:9876::1/126"],
       "auto_route": false, "strict_route": false, "stack": "mixed", "iproute2_table_index": 2022, "iproute2_rule_index": 9000},
      {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": 13808}],
    "outbounds": [
      {"type": "selector", "tag": "vpn-auto", "outbounds": ["a", "b", "c"]},
      {"type": "vless", "tag": "a", "server": "198.51.100.10", "server_port": 443},
      {"type": "hysteria2", "tag": "b", "server": "2001:db8::10", "server_port": 8443},
      {"type": "trojan", "tag": "c", "server": "example.com", "server_port": 443},
      {"type": "direct", "tag": "direct"}],
    "route": {"rules": [{"action": "sniff"}, {"protocol": "dns", "action": "hijack-dns"}], "final": "vpn-auto"},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:19091", "secret": "s"},
                     "cache_file": {"enabled": true, "path": "/run/user/1000/lodestel/cache.db"}}
  })");
}

// Parses the checked text back and compares it. The tun keys and the route's mark must equal the
// proxycore constants whatever BaseConfig held, while route rules and dns must come through
// unchanged.
TEST(HelperPolicy, ForcesTheKeysTheFirewallAndCleanUpDependOn) {
  auto checked = CheckCoreConfig(BaseConfig().dump());
  ASSERT_TRUE(checked) << checked.error().message();
  const json doc = json::parse(checked->text);
  const json& tun = doc["inbounds"][0];
  EXPECT_EQ(tun["interface_name"], proxycore::kTunInterfaceName);
  EXPECT_EQ(tun["iproute2_table_index"], proxycore::kTunRouteTable);
  EXPECT_EQ(tun["iproute2_rule_index"], proxycore::kTunRuleIndex);
  EXPECT_EQ(tun["auto_route"], true);
  EXPECT_EQ(tun["strict_route"], true);
  EXPECT_EQ(doc["route"]["default_mark"], proxycore::kCoreSocketMark);
  EXPECT_EQ(doc["route"]["auto_detect_interface"], true);
  // Everything else is left as given.
  EXPECT_EQ(doc["route"]["rules"], BaseConfig()["route"]["rules"]);
  EXPECT_EQ(doc["dns"], BaseConfig()["dns"]);
  // Only servers named by address; a name is left to the core's marked sockets.
  ASSERT_EQ(checked->servers.size(), 2u);
  // Servers keep the outbounds' order: "a" (IPv4) first, then "b" (IPv6). "c" names example.com,
  // so it is the one left out, which is why the count is two.
  EXPECT_EQ(checked->servers[0].address, "198.51.100.10");
  EXPECT_FALSE(checked->servers[0].ipv6);
  EXPECT_EQ(checked->servers[0].port, 443);
  EXPECT_EQ(checked->servers[1].address, "2001:db8::10");
  EXPECT_TRUE(checked->servers[1].ipv6);
}

// One edit of BaseConfig and the outcome it should have. The name also becomes the generated
// test's name through the lambda given to INSTANTIATE_TEST_SUITE_P, so it must stay unique and use
// only letters, digits and underscores.
struct PolicyCase {
  const char* name;
  const char* pointer;  // JSON pointer to set (or "-" to append to the inbounds)
  const char* value;    // JSON; "DELETE" removes the key
  const char* refusal;  // expected part of the refusal; empty: accepted
};

class HelperPolicyTable : public testing::TestWithParam<PolicyCase> {};

// Applies the case's edit, then checks the outcome. "-" appends to the inbounds, "DELETE" erases
// the pointed-to key or element, and anything else sets the value at the pointer.
TEST_P(HelperPolicyTable, RefusesWhatReachesBeyondTheUsersOwnTraffic) {
  const PolicyCase& c = GetParam();
  json doc = BaseConfig();
  if (std::string(c.pointer) == "-") {
    doc["inbounds"].push_back(json::parse(c.value));
  } else if (std::string(c.value) == "DELETE") {
    // An array parent needs a numeric erase: "/inbounds/0" becomes erase(0), which shifts the
    // mixed inbound to index 0. An object parent erases by key.
    const json::json_pointer p(c.pointer);
    json& parent = doc[p.parent_pointer()];
    if (parent.is_array()) {
      parent.erase(std::stoul(p.back()));
    } else {
      parent.erase(p.back());
    }
  } else {
    // The non-const pointer operator[] creates keys that are missing, so cases such as
    // include_interface or v2ray_api add a key BaseConfig lacks rather than failing.
    doc[json::json_pointer(c.pointer)] = json::parse(c.value);
  }
  auto checked = CheckCoreConfig(doc.dump());
  // An empty refusal means the edit must pass. The streamed message, which reads error(), is
  // evaluated only when the expectation fails, that is only when the result holds an error.
  if (std::string(c.refusal).empty()) {
    EXPECT_TRUE(checked) << checked.error().message();
  } else {
    // ASSERT stops the test before error() is read on an accepted result. Every refusal must both
    // contain the case's fragment and begin with the common "configuration refused: " prefix.
    ASSERT_FALSE(checked) << "accepted";
    EXPECT_NE(checked.error().message().find(c.refusal), std::string::npos) << checked.error().message();
    EXPECT_EQ(checked.error().message().rfind("configuration refused: ", 0), 0u);
  }
}

const PolicyCase kPolicyCases[] = {
    {"second_tun", "-", R"({"type":"tun","tag":"t2","address":["10.1.0.1/30"]})", "a second tun"},
    {"tproxy", "-", R"({"type":"tproxy","tag":"tp","listen":"127.0.0.1","listen_port":1})", "inbound type \"tproxy\""},
    {"redirect", "-", R"({"type":"redirect","tag":"rd","listen":"127.0.0.1","listen_port":1})", "inbound type \"redirect\""},
    {"listener_on_all", "/inbounds/1/listen", R"("0.0.0.0")", "listens beyond loopback"},
    {"listener_on_lan", "/inbounds/1/listen", R"("192.168.1.5")", "listens beyond loopback"},
    {"listener_without_address", "/inbounds/1/listen", "DELETE", "listens beyond loopback"},
    {"listener_v6_loopback", "/inbounds/1/listen", R"("::1")", ""},
    {"no_tun", "/inbounds/0", "DELETE", "no tun inbound"},
    {"include_interface", "/inbounds/0/include_interface", R"(["eth1"])", "\"include_interface\""},
    {"exclude_interface", "/inbounds/0/exclude_interface", R"(["eth1"])", "\"exclude_interface\""},
    {"include_uid", "/inbounds/0/include_uid", "[0]", "\"include_uid\""},
    {"exclude_uid_range", "/inbounds/0/exclude_uid_range", R"(["1000:2000"])", "\"exclude_uid_range\""},
    {"auto_redirect", "/inbounds/0/auto_redirect", "true", "auto_redirect"},
    {"auto_redirect_off", "/inbounds/0/auto_redirect", "false", ""},
    {"redirect_mark", "/inbounds/0/auto_redirect_output_mark", "1", "auto_redirect_output_mark"},
    {"inbound_sniff", "/inbounds/0/sniff", "true", "\"sniff\""},
    {"eim_nat", "/inbounds/0/endpoint_independent_nat", "true", "endpoint_independent_nat"},
    {"legacy_address", "/inbounds/0/inet4_address", R"("172.19.0.1/30")", "inet4_address"},
    {"gso", "/inbounds/0/gso", "true", "\"gso\""},
    {"public_tun_address", "/inbounds/0/address", R"(["8.8.8.1/30"])", "not a private"},
    {"wide_tun_address", "/inbounds/0/address", R"(["10.0.0.1/8"])", "not a private"},
    {"global_v6_tun_address", "/inbounds/0/address", R"(["2001:db8::1/126"])", "not a private"},
    {"no_tun_address", "/inbounds/0/address", "[]", "tun address"},
    {"bad_stack", "/inbounds/0/stack", R"("kernel")", "stack"},
    {"foreign_mark_outbound", "/outbounds/1/routing_mark", "51820", "routing mark other"},
    {"foreign_mark_hex", "/outbounds/1/routing_mark", R"("0xca6c")", "routing mark other"},
    {"our_mark_outbound", "/outbounds/1/routing_mark", "19540", ""},
    {"our_mark_hex", "/outbounds/1/routing_mark", R"("0x4c54")", ""},
    {"foreign_mark_dns", "/dns/servers/0/routing_mark", "1", "dns.servers[0].routing_mark"},
    {"netns", "/outbounds/4/netns", R"("/run/netns/x")", "network namespace"},
    {"dhcp_dns", "/dns/servers/1/type", R"("dhcp")", "type dhcp"},
    {"resolved_dns", "/dns/servers/1/type", R"("resolved")", "type resolved"},
    {"legacy_dhcp_dns", "/dns/servers/1", R"({"tag":"d","address":"dhcp://auto"})", "dhcp://auto"},
    {"services", "/services", R"([{"type":"resolved"}])", "top-level key \"services\""},
    {"endpoints", "/endpoints", R"([{"type":"wireguard","tag":"wg"}])", "top-level key \"endpoints\""},
    {"api_on_all", "/experimental/clash_api/external_controller", R"("0.0.0.0:19091")", "external_controller"},
    {"api_v6_loopback", "/experimental/clash_api/external_controller", R"("[::1]:19091")", ""},
    {"v2ray_api", "/experimental/v2ray_api", R"({"listen":"0.0.0.0:1"})", "experimental.v2ray_api"},
    {"no_route", "/route", "DELETE", ""},
};

// Generated names take the form
// Cases/HelperPolicyTable.RefusesWhatReachesBeyondTheUsersOwnTraffic/second_tun.
INSTANTIATE_TEST_SUITE_P(Cases, HelperPolicyTable, testing::ValuesIn(kPolicyCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HelperPolicy, RefusesWhatIsNotAConfiguration) {
  // Empty text, a JSON array, truncated JSON, a bare string, and kMaxConfigBytes + 1 spaces must
  // all be refused with the common prefix. Only the first ten characters are printed, which keeps
  // the oversized case's failure message short.
  for (const std::string& text : std::vector<std::string>{"", "[]", "{", "\"x\"", std::string(kMaxConfigBytes + 1, ' ')}) {
    auto checked = CheckCoreConfig(text);
    ASSERT_FALSE(checked) << text.substr(0, 10);
    EXPECT_EQ(checked.error().message().rfind("configuration refused: ", 0), 0u);
  }
}

}  // namespace
}  // namespace lodestel::helper
