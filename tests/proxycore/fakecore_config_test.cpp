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

json ValidDocument() {
  json profile = json::parse(R"({
    "prg": {"host": "prg.example.net", "reality": {"uuid": "11111111-1111-4111-8111-111111111111",
      "public_key": "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ_SlU", "short_id": "0123456789abcdef"}},
    "exit": {"ip": "198.51.100.7", "hy2": {"password": "p", "salamander": "s"},
      "tuic": {"uuid": "33333333-3333-4333-8333-333333333333"}}
  })");
  auto text =
      proxycore::GenerateSingBoxConfig(0, "s", 0, 0, "prg-reality", true, false, {"a"}, profile);
  return json::parse(text.value());
}

// Index of the outbound with that tag in the generated document.
size_t OutboundIndex(const json& doc, const std::string& tag) {
  for (size_t i = 0; i < doc["outbounds"].size(); ++i) {
    if (doc["outbounds"][i]["tag"] == tag) return i;
  }
  ADD_FAILURE() << "no outbound " << tag;
  return 0;
}

json& Outbound(json& doc, const std::string& tag) {
  return doc["outbounds"][OutboundIndex(doc, tag)];
}

struct RefusalCase {
  std::string name;
  std::function<void(json&)> mutate;
  std::string expected_error;  // a part of the message
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST(FakecoreConfigTest, AcceptsGeneratedDocument) {
  auto cfg = ParseCoreConfig(ValidDocument().dump());
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_TRUE(cfg->has_clash_api);
  EXPECT_EQ(cfg->external_controller.host, "127.0.0.1");
  EXPECT_EQ(cfg->external_controller.port, 19091);
  EXPECT_EQ(cfg->secret, "s");
  ASSERT_EQ(cfg->inbounds.size(), 2u);
  EXPECT_EQ(cfg->inbounds[0].type, "http");
  EXPECT_EQ(cfg->inbounds[0].listen_port, 13808);
  const OutboundSpec* vpn = cfg->FindOutbound("vpn-auto");
  ASSERT_NE(vpn, nullptr);
  EXPECT_EQ(vpn->default_member, "prg-reality");
  EXPECT_EQ(cfg->FindOutbound("direct")->connect_timeout, std::chrono::seconds(3));
  ASSERT_EQ(cfg->rules.size(), 5u);
  EXPECT_EQ(cfg->rules[0].action, "reject");
  EXPECT_EQ(cfg->rules[2].outbound, "direct");
  EXPECT_EQ(cfg->final_outbound, "vpn-auto");
}

TEST_P(Refusals, RefusesLikeSingBox) {
  json doc = ValidDocument();
  GetParam().mutate(doc);
  auto st = CheckCoreConfig(doc.dump());
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(GetParam().expected_error), std::string::npos)
      << st.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Checker, Refusals,
    ::testing::Values(
        RefusalCase{"UnknownTopLevelField", [](json& d) { d["tun"] = json::object(); },
                    "unknown field \"tun\""},
        RefusalCase{"ListenNotIPLiteral", [](json& d) { d["inbounds"][0]["listen"] = "localhost"; },
                    "inbounds[0].listen"},
        RefusalCase{"DuplicateOutboundTag",
                    [](json& d) { Outbound(d, "exit-tuic")["tag"] = "exit-hy2"; },
                    "duplicate outbound/endpoint tag: exit-hy2"},
        RefusalCase{"DuplicateInboundTag", [](json& d) { d["inbounds"][1]["tag"] = "http-in"; },
                    "duplicate inbound tag"},
        RefusalCase{"RealityWithoutUTLS",
                    [](json& d) { Outbound(d, "prg-reality")["tls"].erase("utls"); },
                    "uTLS is required by reality client"},
        RefusalCase{"RealityWithUTLSDisabled",
                    [](json& d) { Outbound(d, "prg-reality")["tls"]["utls"]["enabled"] = false; },
                    "uTLS is required by reality client"},
        RefusalCase{"PublicKeyPadded",
                    [](json& d) {
                      Outbound(d, "prg-reality")["tls"]["reality"]["public_key"] =
                          "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ_SlU=";
                    },
                    "public_key"},
        RefusalCase{"PublicKeyStandardAlphabet",
                    [](json& d) {
                      Outbound(d, "prg-reality")["tls"]["reality"]["public_key"] =
                          "AAsWISw3Qk1YY255hI+apbC7xtHc5/L9CBMeKTQ/SlU";
                    },
                    "public_key"},
        RefusalCase{"PublicKeyWrongLength",
                    [](json& d) {
                      Outbound(d, "prg-reality")["tls"]["reality"]["public_key"] = "AAsWISw3Qk1Y";
                    },
                    "invalid public_key"},
        RefusalCase{
            "ShortIDNotHex",
            [](json& d) { Outbound(d, "prg-reality")["tls"]["reality"]["short_id"] = "xyz1"; },
            "short_id"},
        RefusalCase{
            "ShortIDOddLength",
            [](json& d) { Outbound(d, "prg-reality")["tls"]["reality"]["short_id"] = "abc"; },
            "short_id"},
        RefusalCase{"ShortIDOverEightBytes",
                    [](json& d) {
                      Outbound(d, "prg-reality")["tls"]["reality"]["short_id"] =
                          "0123456789abcdef01";
                    },
                    "invalid short_id"},
        RefusalCase{"Hysteria2WithoutTLS", [](json& d) { Outbound(d, "exit-hy2").erase("tls"); },
                    "TLS required"},
        RefusalCase{"TUICWithTLSDisabled",
                    [](json& d) { Outbound(d, "exit-tuic")["tls"]["enabled"] = false; },
                    "TLS required"},
        RefusalCase{"UnknownCongestionControl",
                    [](json& d) { Outbound(d, "exit-tuic")["congestion_control"] = "reno"; },
                    "unknown congestion control algorithm: reno"},
        RefusalCase{"SelectorDefaultNotMember",
                    [](json& d) { Outbound(d, "vpn-auto")["default"] = "exit-reality-max"; },
                    "default outbound not found: exit-reality-max"},
        RefusalCase{"SelectorMemberMissing",
                    [](json& d) { Outbound(d, "ai-auto")["outbounds"].push_back("ghost"); },
                    "outbound not found: ghost"},
        RefusalCase{"RuleOutboundMissing",
                    [](json& d) { d["route"]["rules"][2]["outbound"] = "ghost"; },
                    "outbound not found: ghost"},
        RefusalCase{"UnknownDNSResolver",
                    [](json& d) { d["route"]["default_domain_resolver"] = "dns-remote"; },
                    "DNS server not found"},
        RefusalCase{"BadConnectTimeout",
                    [](json& d) { Outbound(d, "direct")["connect_timeout"] = "3 seconds"; },
                    "in duration \"3 seconds\""},
        RefusalCase{"PortOutOfRange",
                    [](json& d) { Outbound(d, "exit-hy2")["server_port"] = 70000; }, "server_port"},
        RefusalCase{"InvalidUUID",
                    [](json& d) { Outbound(d, "prg-reality")["uuid"] = "not-a-uuid"; },
                    "invalid uuid"},
        RefusalCase{"UnknownObfs", [](json& d) { Outbound(d, "exit-hy2")["obfs"]["type"] = "xor"; },
                    "unknown obfs type"},
        RefusalCase{"UnknownRealityField",
                    [](json& d) { Outbound(d, "prg-reality")["tls"]["reality"]["shortid"] = "ab"; },
                    "unknown field \"shortid\""},
        RefusalCase{"UnknownOutboundType",
                    [](json& d) { Outbound(d, "exit-tuic")["type"] = "vless2"; },
                    "unknown outbound type"}),
    [](const auto& info) { return info.param.name; });

TEST(FakecoreConfigTest, RefusesNonObjectDocuments) {
  EXPECT_FALSE(CheckCoreConfig("").has_value());
  EXPECT_FALSE(CheckCoreConfig("[]").has_value());
  EXPECT_FALSE(CheckCoreConfig("{\"log\": ").has_value());
  EXPECT_TRUE(CheckCoreConfig("{}").has_value());
}

}  // namespace
}  // namespace lodestel::fakecore
