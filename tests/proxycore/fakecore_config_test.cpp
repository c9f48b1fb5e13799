// The core test double's configuration checker: it must refuse what sing-box refuses in the keys
// the generator writes, or the configuration check of the generator tests proves nothing.
#include "core_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json_util.h"
#include "proxycore/config_gen.h"

namespace lodestel::fakecore {
namespace {

// Builds the baseline every strictness row mutates: the generator's output for this profile,
// parsed back into a JSON tree so a row can edit keys and the test can dump it again.
// AcceptsGeneratedDocument pins what it holds, such as secret "s", two inbounds and five route
// rules.
json ValidDocument() {
  // The profile supplies servers for the prg-reality, exit-hy2 and exit-tuic outbounds that the
  // rows below look up by tag.
  json profile = json::parse(R"({
    "prg": {"host": "prg.example.net", "reality": {"uuid": "11111111-1111-4111-8111-111111111111",
      "public_key": "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ_SlU", "short_id": "0123456789abcdef"}},
    "exit": {"ip": "198.51.100.7", "hy2": {"password": "p", "salamander": "s"},
      "tuic": {"uuid": "33333333-3333-4333-8333-333333333333"}}
  })");
  // The fifth argument becomes vpn-auto's default member, as AcceptsGeneratedDocument checks with
  // default_member == "prg-reality".
  auto text =
      proxycore::GenerateSingBoxConfig(0, "s", 0, 0, "prg-reality", true, false, {"a"}, profile);
  return json::parse(text.value());
}

// The same profile's document in TUN mode; its tun inbound is the third.
json TunDocument() {
  // Default-constructed options; passing their address is what adds the tun inbound.
  proxycore::TunOptions tun;
  // Only the hy2 exit is given, so the document stays small; the TUN rows touch nothing but the
  // tun inbound.
  json profile = json::parse(
      R"({"exit": {"ip": "198.51.100.7", "hy2": {"password": "p", "salamander": "s"}}})");
  auto text = proxycore::GenerateSingBoxConfig(0, "s", 0, 0, "exit-hy2", true, false, {"a"},
                                               profile, nullptr, &tun);
  return json::parse(text.value());
}

// Turns the document into the TUN-mode one and changes its tun inbound.
std::function<void(json&)> InTun(std::function<void(json&)> change) {
  // Captures `change` by value, because the returned mutation runs later, after InTun's argument
  // has gone.
  return [change](json& d) {
    // Replaces the whole document the test built from ValidDocument, so a TUN row never sees the
    // non-TUN baseline.
    d = TunDocument();
    // Index 2 is the tun inbound, after the http and socks inbounds at 0 and 1.
    change(d["inbounds"][2]);
  };
}

// Index of the outbound with that tag in the generated document.
size_t OutboundIndex(const json& doc, const std::string& tag) {
  // Linear scan comparing each tag with the JSON string; the first match wins.
  for (size_t i = 0; i < doc["outbounds"].size(); ++i) {
    if (doc["outbounds"][i]["tag"] == tag) return i;
  }
  // Records a non-fatal failure, so the row fails with a message naming the tag instead of
  // crashing.
  ADD_FAILURE() << "no outbound " << tag;
  // Index 0 keeps the caller's reference valid after a failed lookup; the row is already marked
  // failed.
  return 0;
}

// Mutable reference into the document, so a row's edit lands in the tree that is later dumped and
// checked.
json& Outbound(json& doc, const std::string& tag) {
  return doc["outbounds"][OutboundIndex(doc, tag)];
}

// One row of the strictness table: a change to the generated document, the sing-box file (at
// v1.12.24 / v1.13.2) that decides it, and the verdict: "" for accepted, else a part of the
// refusal message.
struct StrictnessCase {
  // Also the generated test name via the naming lambda, so it must stay a valid gtest identifier
  // and be unique.
  std::string name;
  // Only printed, through PrintTo, to point at the rule the row copies.
  std::string source;
  // Applied to a fresh ValidDocument; a row may also replace the whole document, as InTun does.
  std::function<void(json&)> mutate;
  // Matched as a substring of the error message, so a fragment such as "short_id" accepts any
  // wording that contains it.
  std::string refusal;
};

// gtest calls this to describe a failing parameter; without it, it would dump the struct's bytes,
// std::function included.
void PrintTo(const StrictnessCase& c, std::ostream* os) {
  *os << c.name << " (" << c.source << ")";
}

// Empty fixture whose only purpose is to carry StrictnessCase as the parameter type.
class Strictness : public ::testing::TestWithParam<StrictnessCase> {};

TEST(FakecoreConfigTest, AcceptsGeneratedDocument) {
  // Full parse into the typed config, not just the accept or refuse verdict that CheckCoreConfig
  // gives.
  auto cfg = ParseCoreConfig(ValidDocument().dump());
  // ASSERT stops the test here, so the field checks below never touch a missing value.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_TRUE(cfg->has_clash_api);
  EXPECT_EQ(cfg->external_controller.host, "127.0.0.1");
  EXPECT_EQ(cfg->external_controller.port, 19091);
  EXPECT_EQ(cfg->secret, "s");
  // Two inbounds: http at 0 and socks at 1, which the UnknownSocksInboundField row edits.
  ASSERT_EQ(cfg->inbounds.size(), 2u);
  EXPECT_EQ(cfg->inbounds[0].type, "http");
  EXPECT_EQ(cfg->inbounds[0].listen_port, 13808);
  const OutboundSpec* vpn = cfg->FindOutbound("vpn-auto");
  ASSERT_NE(vpn, nullptr);
  EXPECT_EQ(vpn->default_member, "prg-reality");
  // connect_timeout is read from a duration string; BadConnectTimeout shows that "3 seconds" is
  // refused.
  EXPECT_EQ(cfg->FindOutbound("direct")->connect_timeout, std::chrono::seconds(3));
  // Rule 0 rejects and rule 2 routes direct, which is why RejectRuleWithOutbound and
  // RuleOutboundMissingLoads edit those indices.
  ASSERT_EQ(cfg->rules.size(), 5u);
  EXPECT_EQ(cfg->rules[0].action, "reject");
  EXPECT_EQ(cfg->rules[2].outbound, "direct");
  EXPECT_EQ(cfg->final_outbound, "vpn-auto");
}

TEST_P(Strictness, DecidesLikeSingBox) {
  json doc = ValidDocument();
  // Each row starts from its own freshly generated document, so edits never leak between rows.
  GetParam().mutate(doc);
  // Round-trips through text, so the checker sees exactly what a core would read from the file.
  auto st = CheckCoreConfig(doc.dump());
  // An empty refusal means the real core accepts this change, and the checker must accept it too.
  if (GetParam().refusal.empty()) {
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return;
  }
  // ASSERT, so the message lookup below never reads the error of a success.
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(GetParam().refusal), std::string::npos)
      << st.error().message();
}

// Adds `"bogus": 1` to the object at the JSON pointer.
std::function<void(json&)> Bogus(const std::string& pointer) {
  // The pointer must name an object that exists in the generated document, for example
  // "/dns/servers/0" for the first DNS server.
  return [pointer](json& d) { d[json::json_pointer(pointer)]["bogus"] = 1; };
}

// The final lambda names each instance after its row, so a failure reads as
// Checker/Strictness.DecidesLikeSingBox/<name>.
INSTANTIATE_TEST_SUITE_P(
    Checker, Strictness,
    ::testing::Values(
        // Unknown keys, refused at every level (sing common/json/badjson/merge_objects.go).
        StrictnessCase{"UnknownTopLevelField", "option/options.go",
                       [](json& d) { d["tun"] = json::object(); }, "unknown field \"tun\""},
        StrictnessCase{"UnknownLogField", "option/options.go", Bogus("/log"),
                       "unknown field \"bogus\""},
        StrictnessCase{"UnknownDNSField", "option/dns.go", Bogus("/dns"),
                       "unknown field \"bogus\""},
        StrictnessCase{"UnknownDNSServerField", "option/dns.go", Bogus("/dns/servers/0"),
                       "unknown field \"bogus\""},
        StrictnessCase{"UnknownInboundField", "option/inbound.go", Bogus("/inbounds/0"),
                       "unknown field \"bogus\""},
        StrictnessCase{"UnknownSocksInboundField", "option/inbound.go", Bogus("/inbounds/1"),
                       "unknown field \"bogus\""},
        StrictnessCase{"UnknownSelectorField", "option/group.go", Bogus("/outbounds/0"),
                       "unknown field \"bogus\""},
        StrictnessCase{"UnknownDirectField", "option/direct.go", Bogus("/outbounds/4"),
                       "unknown field \"bogus\""},
        StrictnessCase{"UnknownVLESSField", "option/outbound.go, option/vless.go",
                       [](json& d) { Outbound(d, "prg-reality")["server_nme"] = "x"; },
                       "unknown field \"server_nme\""},
        StrictnessCase{"UnknownHysteria2Field", "option/hysteria2.go",
                       [](json& d) { Outbound(d, "exit-hy2")["server_nme"] = "x"; },
                       "unknown field \"server_nme\""},
        StrictnessCase{"UnknownTUICField", "option/tuic.go",
                       [](json& d) { Outbound(d, "exit-tuic")["bogus"] = 1; },
                       "unknown field \"bogus\""},
        StrictnessCase{"UnknownTLSField", "option/tls.go",
                       [](json& d) { Outbound(d, "exit-tuic")["tls"]["bogus"] = 1; },
                       "unknown field \"bogus\""},
        StrictnessCase{
            "UnknownRealityField", "option/tls.go",
            [](json& d) { Outbound(d, "prg-reality")["tls"]["reality"]["shortid"] = "ab"; },
            "unknown field \"shortid\""},
        StrictnessCase{"UnknownObfsField", "option/hysteria2.go",
                       [](json& d) { Outbound(d, "exit-hy2")["obfs"]["bogus"] = 1; },
                       "unknown field \"bogus\""},
        StrictnessCase{"UnknownRouteField", "option/route.go", Bogus("/route"),
                       "unknown field \"bogus\""},
        StrictnessCase{"MisspeltRouteResolver", "option/route.go",
                       [](json& d) { d["route"]["default_domain_reslover"] = "dns-local"; },
                       "unknown field \"default_domain_reslover\""},
        StrictnessCase{"UnknownRuleField", "option/rule.go, option/rule_action.go",
                       [](json& d) { d["route"]["rules"][3]["domain_suffixes"] = json::array(); },
                       "unknown field \"domain_suffixes\""},
        StrictnessCase{"RejectRuleWithOutbound", "option/rule_action.go",
                       [](json& d) { d["route"]["rules"][0]["outbound"] = "direct"; },
                       "unknown field \"outbound\""},
        StrictnessCase{"UnknownExperimentalField", "option/experimental.go", Bogus("/experimental"),
                       "unknown field \"bogus\""},
        StrictnessCase{"UnknownClashAPIField", "option/experimental.go",
                       Bogus("/experimental/clash_api"), "unknown field \"bogus\""},
        StrictnessCase{
            "InterruptFlagKnown", "option/group.go",
            [](json& d) { Outbound(d, "tg-auto")["interrupt_exist_connections"] = false; }, ""},
        // Inbounds and tags.
        StrictnessCase{"ListenNotIPLiteral", "option/inbound.go (badoption.Addr)",
                       [](json& d) { d["inbounds"][0]["listen"] = "localhost"; },
                       "inbounds[0].listen"},
        StrictnessCase{"DuplicateOutboundTag", "adapter/outbound/manager.go",
                       [](json& d) { Outbound(d, "exit-tuic")["tag"] = "exit-hy2"; },
                       "duplicate outbound/endpoint tag: exit-hy2"},
        StrictnessCase{"DuplicateInboundTag", "adapter/inbound/manager.go",
                       [](json& d) { d["inbounds"][1]["tag"] = "http-in"; },
                       "duplicate inbound tag"},
        // TLS, uTLS and REALITY.
        StrictnessCase{"UTLSWithoutServerName", "common/tls/utls_client.go",
                       [](json& d) {
                         // Clearing both server and server_name leaves uTLS no name to fall back
                         // on; UTLSServerNameFromServer shows that dropping server_name alone is
                         // accepted while server remains.
                         Outbound(d, "prg-reality")["server"] = "";
                         Outbound(d, "prg-reality")["tls"]["server_name"] = "";
                       },
                       "missing server_name or insecure=true"},
        StrictnessCase{"UTLSServerNameFromServer", "common/tls/utls_client.go",
                       [](json& d) { Outbound(d, "prg-reality")["tls"].erase("server_name"); }, ""},
        StrictnessCase{"StdTLSInsecureWithoutNames", "common/tls/std_client.go",
                       [](json& d) {
                         // Accepted even with no names, so the generated tuic TLS block must
                         // already allow insecure; the next row differs only by setting insecure
                         // false, and that is refused.
                         Outbound(d, "exit-tuic")["server"] = "";
                         Outbound(d, "exit-tuic")["tls"]["server_name"] = "";
                       },
                       ""},
        StrictnessCase{"StdTLSWithoutNames", "common/tls/std_client.go",
                       [](json& d) {
                         Outbound(d, "exit-tuic")["server"] = "";
                         Outbound(d, "exit-tuic")["tls"]["server_name"] = "";
                         // Explicitly false, so standard TLS has neither a name nor insecure and
                         // refuses.
                         Outbound(d, "exit-tuic")["tls"]["insecure"] = false;
                       },
                       "missing server_name or insecure=true"},
        StrictnessCase{"RealityWithoutUTLS", "common/tls/reality_client.go",
                       [](json& d) { Outbound(d, "prg-reality")["tls"].erase("utls"); },
                       "uTLS is required by reality client"},
        StrictnessCase{
            "RealityWithUTLSDisabled", "common/tls/reality_client.go",
            [](json& d) { Outbound(d, "prg-reality")["tls"]["utls"]["enabled"] = false; },
            "uTLS is required by reality client"},
        StrictnessCase{"PublicKeyPadded", "common/tls/reality_client.go",
                       [](json& d) {
                         // Same key with "=" padding added; only unpadded input is allowed.
                         Outbound(d, "prg-reality")["tls"]["reality"]["public_key"] =
                             "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ_SlU=";
                       },
                       "public_key"},
        StrictnessCase{"PublicKeyStandardAlphabet", "common/tls/reality_client.go",
                       [](json& d) {
                         // The same key written with the standard alphabet ('+' and '/' in place
                         // of '-' and '_') is refused; only the URL-safe alphabet is accepted.
                         Outbound(d, "prg-reality")["tls"]["reality"]["public_key"] =
                             "AAsWISw3Qk1YY255hI+apbC7xtHc5/L9CBMeKTQ/SlU";
                       },
                       "public_key"},
        StrictnessCase{"PublicKeyWrongLength", "common/tls/reality_client.go",
                       [](json& d) {
                         // Valid alphabet and no padding, so length is the only thing wrong.
                         Outbound(d, "prg-reality")["tls"]["reality"]["public_key"] =
                             "AAsWISw3Qk1Y";
                       },
                       "invalid public_key"},
        StrictnessCase{
            "ShortIDNotHex", "common/tls/reality_client.go",
            [](json& d) { Outbound(d, "prg-reality")["tls"]["reality"]["short_id"] = "xyz1"; },
            "short_id"},
        StrictnessCase{
            "ShortIDOddLength", "common/tls/reality_client.go",
            [](json& d) { Outbound(d, "prg-reality")["tls"]["reality"]["short_id"] = "abc"; },
            "short_id"},
        StrictnessCase{"ShortIDOverEightBytes", "common/tls/reality_client.go",
                       [](json& d) {
                         // 18 hex digits make 9 bytes, one more than the limit; the generated
                         // 16-digit id is exactly 8 bytes.
                         Outbound(d, "prg-reality")["tls"]["reality"]["short_id"] =
                             "0123456789abcdef01";
                       },
                       "invalid short_id"},
        StrictnessCase{
            "ShortIDEmpty", "common/tls/reality_client.go",
            [](json& d) { Outbound(d, "prg-reality")["tls"]["reality"]["short_id"] = ""; }, ""},
        StrictnessCase{
            "NewerChromeFingerprint", "common/tls/utls_client.go",
            [](json& d) { Outbound(d, "prg-reality")["tls"]["utls"]["fingerprint"] = "chrome_pq"; },
            ""},
        // VLESS (sing-vmess vless/client.go).
        StrictnessCase{"VLESSUUIDAnyText", "sing-vmess vless/client.go",
                       [](json& d) { Outbound(d, "prg-reality")["uuid"] = "not-a-uuid"; }, ""},
        StrictnessCase{"VLESSFlowVision", "sing-vmess vless/client.go",
                       [](json& d) { Outbound(d, "prg-reality")["flow"] = "xtls-rprx-vision"; },
                       ""},
        StrictnessCase{
            "VLESSFlowOther", "sing-vmess vless/client.go",
            [](json& d) { Outbound(d, "prg-reality")["flow"] = "xtls-rprx-vision-udp443"; },
            "unsupported flow: xtls-rprx-vision-udp443"},
        StrictnessCase{"PortOutOfRange", "option/outbound.go (uint16 server_port)",
                       [](json& d) { Outbound(d, "exit-hy2")["server_port"] = 70000; },
                       "server_port"},
        // Hysteria2 and TUIC.
        StrictnessCase{"Hysteria2WithoutTLS", "protocol/hysteria2/outbound.go",
                       [](json& d) { Outbound(d, "exit-hy2").erase("tls"); }, "TLS required"},
        StrictnessCase{"UnknownObfs", "protocol/hysteria2/outbound.go",
                       [](json& d) { Outbound(d, "exit-hy2")["obfs"]["type"] = "xor"; },
                       "unknown obfs type: xor"},
        StrictnessCase{"ObfsWithoutType", "protocol/hysteria2/outbound.go",
                       [](json& d) { Outbound(d, "exit-hy2")["obfs"].erase("type"); },
                       "unknown obfs type: "},
        StrictnessCase{"ObfsWithoutPassword", "protocol/hysteria2/outbound.go",
                       [](json& d) { Outbound(d, "exit-hy2")["obfs"]["password"] = ""; },
                       "missing obfs password"},
        StrictnessCase{"TUICWithTLSDisabled", "protocol/tuic/outbound.go",
                       [](json& d) { Outbound(d, "exit-tuic")["tls"]["enabled"] = false; },
                       "TLS required"},
        StrictnessCase{"TUICUUIDNotUUID", "protocol/tuic/outbound.go",
                       [](json& d) { Outbound(d, "exit-tuic")["uuid"] = "not-a-uuid"; },
                       "invalid uuid"},
        StrictnessCase{"TUICUUIDBraced", "protocol/tuic/outbound.go (gofrs/uuid FromString)",
                       [](json& d) {
                         // Braces are accepted around the hyphenated form, as in the generated
                         // TUIC uuid.
                         Outbound(d, "exit-tuic")["uuid"] =
                             "{33333333-3333-4333-8333-333333333333}";
                       },
                       ""},
        StrictnessCase{"TUICUUIDURN", "protocol/tuic/outbound.go (gofrs/uuid FromString)",
                       [](json& d) {
                         // The urn:uuid prefix with 32 bare hex digits is also accepted, unlike
                         // VLESSUUIDAnyText, where the VLESS uuid is not parsed at all.
                         Outbound(d, "exit-tuic")["uuid"] =
                             "urn:uuid:33333333333343338333333333333333";
                       },
                       ""},
        StrictnessCase{"UnknownCongestionControl", "sing-quic tuic/client.go",
                       [](json& d) { Outbound(d, "exit-tuic")["congestion_control"] = "reno"; },
                       "unknown congestion control algorithm: reno"},
        // HTTP upgrade transport.
        StrictnessCase{"HTTPUpgradeBadEscape", "transport/v2rayhttpupgrade/client.go",
                       [](json& d) {
                         // This row and the next start from prg-reality because it is a VLESS
                         // outbound that can carry a transport.
                         json& o = Outbound(d, "prg-reality");
                         // Dropping reality and flow leaves a plain TLS VLESS outbound, so the
                         // path escape is the only thing under test.
                         o["tls"].erase("reality");
                         o.erase("flow");
                         // "%zz" is not a two-hex-digit escape, so decoding the path fails.
                         o["transport"] = {{"type", "httpupgrade"}, {"path", "/a%zz"}};
                       },
                       "invalid URL escape"},
        StrictnessCase{"HTTPUpgradeGoodEscape", "transport/v2rayhttpupgrade/client.go",
                       [](json& d) {
                         json& o = Outbound(d, "prg-reality");
                         o["tls"].erase("reality");
                         o.erase("flow");
                         // "%20" is a well-formed escape, so the same outbound is accepted; this
                         // is the control row for the one above.
                         o["transport"] = {{"type", "httpupgrade"}, {"path", "/a%20b"}};
                       },
                       ""},
        // Groups, rules and the route.
        StrictnessCase{"RuleOutboundMissingLoads", "route/route.go (fails per connection)",
                       [](json& d) { d["route"]["rules"][2]["outbound"] = "ghost"; }, ""},
        StrictnessCase{"RuleWithOnlyOutbound", "route/rule/rule_default.go",
                       [](json& d) {
                         // A rule with no match fields and only an outbound still loads.
                         d["route"]["rules"].push_back({{"outbound", "direct"}});
                       },
                       ""},
        StrictnessCase{"BypassActionIn112", "constant/rule.go (v1.12.24)",
                       [](json& d) { d["route"]["rules"][0]["action"] = "bypass"; },
                       "unknown rule action: bypass"},
        StrictnessCase{"UnknownDNSResolver", "common/dialer/dialer.go",
                       [](json& d) { d["route"]["default_domain_resolver"] = "dns-remote"; },
                       "DNS server not found"},
        StrictnessCase{"ResolverObjectWithoutServer", "option/outbound.go (DomainResolveOptions)",
                       [](json& d) { d["route"]["default_domain_resolver"] = json::object(); },
                       "empty domain_resolver.server"},
        StrictnessCase{"BadConnectTimeout", "option/outbound.go (badoption.Duration)",
                       [](json& d) { Outbound(d, "direct")["connect_timeout"] = "3 seconds"; },
                       "in duration \"3 seconds\""},
        StrictnessCase{"DirectOverrideIn113", "option/direct.go (v1.13.2)",
                       [](json& d) { Outbound(d, "direct")["override_port"] = 53; },
                       "removed in sing-box 1.13.0"},
        StrictnessCase{"WireGuardOutboundIn113", "include/registry.go (v1.13.2)",
                       [](json& d) {
                         // A minimal wireguard outbound is enough, because the type itself is
                         // refused before any of its fields are read.
                         d["outbounds"].push_back({{"type", "wireguard"}, {"tag", "wg"}});
                       },
                       "removed in sing-box 1.13.0"},
        StrictnessCase{"UnknownOutboundType", "include/registry.go",
                       [](json& d) { Outbound(d, "exit-tuic")["type"] = "vless2"; },
                       "unknown outbound type"},
        // TUN mode (option/tun.go, protocol/tun/inbound.go at v1.12.25 / v1.13.19).
        StrictnessCase{"TunDocument", "protocol/tun/inbound.go", InTun([](json&) {}), ""},
        StrictnessCase{"UnknownTunField", "option/tun.go", InTun([](json& t) { t["bogus"] = 1; }),
                       "inbounds[2]: json: unknown field \"bogus\""},
        StrictnessCase{"LegacyTunAddress", "protocol/tun/inbound.go",
                       InTun([](json& t) { t["inet6_address"] = "fdfe:dcba:9876::1/126"; }),
                       "legacy tun address fields"},
        StrictnessCase{"LegacyTunAddressEmptyList", "protocol/tun/inbound.go",
                       InTun([](json& t) { t["inet4_address"] = json::array(); }), ""},
        StrictnessCase{"TunGSO", "protocol/tun/inbound.go", InTun([](json& t) { t["gso"] = true; }),
                       "GSO option in tun"},
        StrictnessCase{"TunSniffIn113", "protocol/tun/inbound.go (v1.13.19)",
                       InTun([](json& t) { t["sniff"] = true; }), "legacy inbound fields"},
        StrictnessCase{"TunSniffOff", "protocol/tun/inbound.go (v1.13.19)",
                       InTun([](json& t) { t["sniff"] = false; }), ""},
        StrictnessCase{"UnknownTunStackAtStart", "sing-tun stack.go",
                       InTun([](json& t) { t["stack"] = "lwip"; }),
                       "start service: start inbound/tun[tun-in]: unknown stack: lwip"}),
    [](const auto& info) { return info.param.name; });

// What only `run` refuses, as it starts the outbounds and the router (`check` builds them but
// never starts one): the document decodes, and the start check gives the exact text sing-box
// 1.12.25 and 1.13.19 die with.
struct StartCase {
  // Unique per row; it is also the test name.
  std::string name;
  // Must leave a document that still decodes; OnlyRunRefuses asserts that ParseCoreConfig
  // succeeds.
  std::function<void(json&)> mutate;
  // Compared whole, unlike StrictnessCase's substring match, because these are the exact lines the
  // core dies with.
  std::string refusal;
};

// Prints only the name, because the mutation and the refusal text are not useful in a parameter
// label.
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartChecks : public ::testing::TestWithParam<StartCase> {};

// Three steps: parsing succeeds, the start check alone fails, and CheckCoreConfig gives the same
// text, so CheckCoreConfig must run the start check after a successful parse.
TEST_P(StartChecks, OnlyRunRefuses) {
  json doc = ValidDocument();
  GetParam().mutate(doc);
  auto cfg = ParseCoreConfig(doc.dump());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Takes the parsed config, so it sees only what decoding kept.
  auto st = CheckStartable(*cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), GetParam().refusal);
  // Re-parses from text rather than reusing cfg, so this exercises the full path that a `run`
  // would take.
  auto both = CheckCoreConfig(doc.dump());
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error().message(), GetParam().refusal);
}

// Baseline for StartChecks: with no mutation, the start check passes, so each row's refusal comes
// from its own edit.
TEST(FakecoreConfigTest, GeneratedDocumentStarts) {
  auto cfg = ParseCoreConfig(ValidDocument().dump());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Separate from AcceptsGeneratedDocument, which only parses.
  auto st = CheckStartable(*cfg);
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Checker, StartChecks,
    ::testing::Values(
        // protocol/group/selector.go Start
        StartCase{"SelectorDefaultNotMember",
                  [](json& d) { Outbound(d, "vpn-auto")["default"] = "exit-reality-max"; },
                  "start service: start outbound/selector[vpn-auto]: default outbound not found: "
                  "exit-reality-max"},
        // adapter/outbound/manager.go startOutbounds: a member is a dependency
        StartCase{"SelectorMemberMissing",
                  [](json& d) { Outbound(d, "ai-auto")["outbounds"].push_back("ghost"); },
                  "start service: dependency[ghost] not found for outbound[ai-auto]"},
        StartCase{"GroupsInACircle",
                  [](json& d) {
                    // x (a selector) and y (a urltest) each list only the other, so neither can
                    // start first; the message traces the cycle from x.
                    d["outbounds"].push_back(
                        {{"type", "selector"}, {"tag", "x"}, {"outbounds", json::array({"y"})}});
                    d["outbounds"].push_back(
                        {{"type", "urltest"}, {"tag", "y"}, {"outbounds", json::array({"x"})}});
                  },
                  "start service: circular outbound dependency: x -> y -> x"},
        // A group whose members all start reaches its own start first.
        StartCase{"StartableGroupFailsBeforeTheLint",
                  [](json& d) {
                    // Two faults at once: vpn-auto gains a member that does not exist, and ai-auto
                    // gets a default that is not a member.
                    Outbound(d, "vpn-auto")["outbounds"].push_back("ghost");
                    // The expected text is ai-auto's, so ai-auto, whose members all exist, reaches
                    // its own start before vpn-auto's missing dependency is reported.
                    Outbound(d, "ai-auto")["default"] = "direct2";
                  },
                  "start service: start outbound/selector[ai-auto]: default outbound not found: "
                  "direct2"},
        // adapter/outbound/manager.go Start: the default outbound before anything starts
        StartCase{"FinalUnknown", [](json& d) { d["route"]["final"] = "ghost"; },
                  "start service: default outbound not found: ghost"},
        StartCase{"FinalComesFirst",
                  [](json& d) {
                    // Both faults are present, but the unknown final is reported, so the default
                    // outbound is checked before any selector starts.
                    d["route"]["final"] = "ghost";
                    Outbound(d, "vpn-auto")["default"] = "exit-reality-max";
                  },
                  "start service: default outbound not found: ghost"}),
    [](const auto& info) { return info.param.name; });

// Only a JSON object passes; an empty string, a top-level array and truncated text are all
// refused.
TEST(FakecoreConfigTest, RefusesNonObjectDocuments) {
  EXPECT_FALSE(CheckCoreConfig("").has_value());
  EXPECT_FALSE(CheckCoreConfig("[]").has_value());
  EXPECT_FALSE(CheckCoreConfig("{\"log\": ").has_value());
  // An empty object is accepted: it has no unknown keys and nothing to start, so both decoding and
  // the start check pass.
  EXPECT_TRUE(CheckCoreConfig("{}").has_value());
}

}  // namespace
}  // namespace lodestel::fakecore
