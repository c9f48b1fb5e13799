/*
 * Checks the generator that turns a server profile JSON into a core configuration document: which
 * outbound each route yields, which routes are left out for values the core would refuse, the
 * route rules, the document's shape, key order and escaping, TUN mode, and the chooser of TUN
 * addresses. Most tests are tables. Each case type has a PrintTo and a TestWithParam fixture, and
 * is instantiated with the case name as the test name. Expected outbounds are built by helper
 * functions that restate FullProfile's values. Most generated texts are also passed to
 * fakecore::CheckCoreConfig, so each table checks that the core check accepts the document as well
 * as its contents.
 */
#include "proxycore/config_gen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core_config.h"

namespace lodestel::proxycore {
namespace {

// Each key also appears literally inside FullProfile, so expected outbounds built from these
// constants compare equal to what the generator copies out of the profile.
constexpr const char* kKeyPrg = "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ_SlU";
constexpr const char* kKeyExit = "JTA7RlFcZ3J9iJOeqbS_ytXg6_YBDBciLThDTllkb3o";
constexpr const char* kKeyMsk = "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8";
constexpr const char* kKeyOzon = "b3qFkJumsbzH0t3o8_4JFB8qNUBLVmFsd4KNmKOuucQ";

// A profile with every route filled in. Some values test normalisation: prg's host has blanks that
// must be trimmed, prg's empty flow must become the vision flow, and msk's short_id stays empty.
// The second ru_relays entry never shows up in any expected list, because only the first relay is
// built. The top-level bookkeeping keys are not reflected in the outbounds.
json FullProfile() {
  return json::parse(R"({
    "version": 7, "updated_at": "2025-01-01", "node_health": {}, "down_nodes": [],
    "prg": {"host": " prg.example.net ", "reality": {
      "port": 443, "uuid": "11111111-1111-4111-8111-111111111111", "sni": "www.prg.example",
      "public_key": "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ_SlU", "short_id": "0123abcd",
      "flow": ""}},
    "exit": {"ip": "198.51.100.7", "host": "exit.example.net", "tls_server_name": "exit.tls.example",
      "hy2": {"port": 4444, "password": "hy2-pass", "salamander": "salty"},
      "reality_max": {"port": 8443, "uuid": "22222222-2222-4222-8222-222222222222",
        "sni": "www.rm.example", "public_key": "JTA7RlFcZ3J9iJOeqbS_ytXg6_YBDBciLThDTllkb3o",
        "short_id": "ab"},
      "tuic": {"port": 8444, "uuid": "33333333-3333-4333-8333-333333333333",
        "password": "tuic-pass"}},
    "ru_relays": [{"host": "msk.example.net", "vision_port": 9443,
      "uuid": "44444444-4444-4444-8444-444444444444", "sni": "www.msk.example",
      "public_key": "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8", "short_id": ""},
      {"host": "ignored.example.net"}],
    "yc_relay": {"host": "yc.example.net",
      "caddy_httpupgrade": {"host": "cdn.example.net", "sni": "cdn-sni.example.net",
        "path": "/up", "port": 8080, "uuid": "55555555-5555-4555-8555-555555555555"},
      "reality_ozon": {"port": 443, "uuid": "66666666-6666-4666-8666-666666666666",
        "sni": "ozon.example", "public_key": "b3qFkJumsbzH0t3o8_4JFB8qNUBLVmFsd4KNmKOuucQ",
        "short_id": "01"}}
  })");
}

// The exact shape the generator gives every VLESS Reality outbound: uTLS with the chrome
// fingerprint and Reality enabled. `flow` defaults to the vision flow, which is what an empty or
// absent profile flow turns into.
json Reality(const std::string& tag, const std::string& server, int port, const std::string& uuid,
             const std::string& sni, const std::string& key, const std::string& short_id,
             const std::string& flow = "xtls-rprx-vision") {
  return {{"type", "vless"},
          {"tag", tag},
          {"server", server},
          {"server_port", port},
          {"uuid", uuid},
          {"flow", flow},
          {"tls",
           {{"enabled", true},
            {"server_name", sni},
            {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
            {"reality", {{"enabled", true}, {"public_key", key}, {"short_id", short_id}}}}}};
}

// Matches FullProfile's prg route after trimming its host and replacing its empty flow with the
// default.
json PrgOutbound() {
  return Reality("prg-reality", "prg.example.net", 443, "11111111-1111-4111-8111-111111111111",
                 "www.prg.example", kKeyPrg, "0123abcd");
}

// update() replaces top-level members only, so `server` and `server_port` are set whole.
// merge_patch would recurse into objects and delete keys set to null.
json With(json base, const json& members) {
  base.update(members);
  return base;
}

// The server defaults to the exit's `ip`; ExitHostWhenIPEmpty passes the host name instead. `obfs`
// carries the salamander password, and Hy2PortVariants passes the port it expects after port
// parsing.
json Hy2Outbound(const std::string& server = "198.51.100.7", int port = 4444) {
  return With(json::parse(R"({"type": "hysteria2", "tag": "exit-hy2", "password": "hy2-pass",
      "tls": {"enabled": true, "server_name": "exit.tls.example", "insecure": true},
      "obfs": {"type": "salamander", "password": "salty"}})"),
              {{"server", server}, {"server_port", port}});
}

// Uses the exit address like the other exit routes, with port 8443 and short_id "ab" from
// FullProfile's reality_max.
json RealityMaxOutbound(const std::string& server = "198.51.100.7") {
  return Reality("exit-reality-max", server, 8443, "22222222-2222-4222-8222-222222222222",
                 "www.rm.example", kKeyExit, "ab");
}

// TUIC always gets bbr congestion control, h3 ALPN and insecure TLS here; only the server varies
// between cases.
json TuicOutbound(const std::string& server = "198.51.100.7") {
  return With(json::parse(R"({"type": "tuic", "tag": "exit-tuic", "server_port": 8444,
      "uuid": "33333333-3333-4333-8333-333333333333", "password": "tuic-pass",
      "congestion_control": "bbr",
      "tls": {"enabled": true, "server_name": "exit.tls.example", "alpn": ["h3"],
              "insecure": true}})"),
              {{"server", server}});
}

// Port comes from the relay's vision_port (9443), and the empty short_id is written as an empty
// string rather than left out.
json MskOutbound() {
  return Reality("msk-bridge", "msk.example.net", 9443, "44444444-4444-4444-8444-444444444444",
                 "www.msk.example", kKeyMsk, "");
}

// Built from yc_relay.caddy_httpupgrade. The server is that block's host, while both the TLS
// server name and the transport host take its sni. There is no flow and no Reality block.
json XHTTPOutbound() {
  return json::parse(R"({"type": "vless", "tag": "yc-xhttp-max", "server": "cdn.example.net",
      "server_port": 8080, "uuid": "55555555-5555-4555-8555-555555555555",
      "tls": {"enabled": true, "server_name": "cdn-sni.example.net",
              "utls": {"enabled": true, "fingerprint": "chrome"}},
      "transport": {"type": "httpupgrade", "host": "cdn-sni.example.net", "path": "/up"}})");
}

// Built from yc_relay.reality_ozon, with the server taken from the relay's own host.
// YCOzonWithoutRelayHost shows the route dropping when that host is missing.
json OzonOutbound() {
  return Reality("yc-vision-ozon", "yc.example.net", 443, "66666666-6666-4666-8666-666666666666",
                 "ozon.example", kKeyOzon, "01");
}

// The four groups (present tags in each group's candidate order, then "direct"), "direct", then
// the protocol outbounds.
json ExpectedOutbounds(const std::vector<json>& protocol, const std::string& vpn_default = "") {
  // Keeps each group's candidate order, not the order of `protocol`, and appends "direct"
  // unconditionally. So with only prg present, vpn-auto's members are ["prg-reality", "direct"],
  // and with no routes every selector holds just "direct".
  auto members = [&](std::vector<std::string> candidates) {
    json m = json::array();
    for (const auto& c : candidates) {
      for (const json& o : protocol) {
        if (o["tag"] == c) m.push_back(c);
      }
    }
    m.push_back("direct");
    return m;
  };
  // Every selector closes the connections open on its old member when it switches.
  json vpn = {{"type", "selector"},
              {"tag", "vpn-auto"},
              {"outbounds", members({"prg-reality", "exit-hy2", "exit-reality-max", "exit-tuic",
                                     "msk-bridge", "yc-xhttp-max", "yc-vision-ozon"})},
              {"interrupt_exist_connections", true}};
  // The cases pass a default only when the active tag names a built outbound. With
  // ActiveTagNotPresent (active "exit-hy2", only prg built), vpn-auto gets no "default" key.
  if (!vpn_default.empty()) vpn["default"] = vpn_default;
  // Selectors come first, then "direct". tg-auto lists exit-reality-max before exit-hy2, unlike
  // vpn-auto. ai-auto and yt-auto draw only from prg and the two exit routes with a TLS handshake.
  json out = json::array({
      vpn,
      {{"type", "selector"},
       {"tag", "tg-auto"},
       {"outbounds",
        members({"prg-reality", "exit-reality-max", "exit-hy2", "exit-tuic", "msk-bridge"})},
       {"interrupt_exist_connections", true}},
      {{"type", "selector"},
       {"tag", "ai-auto"},
       {"outbounds", members({"prg-reality", "exit-hy2", "exit-reality-max"})},
       {"interrupt_exist_connections", true}},
      {{"type", "selector"},
       {"tag", "yt-auto"},
       {"outbounds", members({"prg-reality", "exit-hy2", "exit-reality-max"})},
       {"interrupt_exist_connections", true}},
      {{"type", "direct"}, {"tag", "direct"}, {"connect_timeout", "3s"}},
  });
  // Protocol outbounds follow in the order given, which the cases write in the generator's
  // building order.
  for (const json& o : protocol) out.push_back(o);
  return out;
}

// merge_patch recurses into objects and deletes a key whose patch value is null. A string patch
// lets cases read like the profile edits they describe.
json Patched(json base, const std::string& patch) {
  base.merge_patch(json::parse(patch));
  return base;
}

// One row of the outbound table: `profile` and `active_tag` go to the generator, and `expected` is
// the whole outbounds array it must produce.
struct OutboundCase {
  std::string name;
  json profile;
  std::string active_tag;
  json expected;
};

// Gives gtest the case name to print instead of a byte dump of the struct.
void PrintTo(const OutboundCase& c, std::ostream* os) { *os << c.name; }

class OutboundTable : public ::testing::TestWithParam<OutboundCase> {};

std::vector<OutboundCase> OutboundCases() {
  // Most cases keep one route, as json{{key, full[key]}}, and then patch it, so each case varies
  // one part while the rest of that route stays as in the full profile.
  json full = FullProfile();
  // Fall-backs traced by the cases: a non-integer port such as "443" and a missing sni or short_id
  // take defaults. Exit uses `host` when `ip` is empty, and drops every exit route when both are
  // blank. A null TLS name gets a fixed default, an empty salamander drops `obfs`, and a
  // non-string TUIC password becomes "". ru_relays must be a list whose first entry is an object.
  // The HTTP-upgrade route falls back to the relay host, port 443 and path "/hu", and is dropped
  // when no host is found anywhere.
  return {
      {"FullProfile", full, "exit-tuic",
       ExpectedOutbounds({PrgOutbound(), Hy2Outbound(), RealityMaxOutbound(), TuicOutbound(),
                          MskOutbound(), XHTTPOutbound(), OzonOutbound()},
                         "exit-tuic")},
      {"OnlyPrg", json{{"prg", full["prg"]}}, "prg-reality",
       ExpectedOutbounds({PrgOutbound()}, "prg-reality")},
      {"PrgWithoutPublicKey",
       Patched(json{{"prg", full["prg"]}}, R"({"prg":{"reality":{"public_key":null}}})"),
       "prg-reality", ExpectedOutbounds({})},
      {"PrgBlankPublicKey",
       Patched(json{{"prg", full["prg"]}}, R"({"prg":{"reality":{"public_key":"  "}}})"), "",
       ExpectedOutbounds({})},
      {"PrgHostWrongType", Patched(json{{"prg", full["prg"]}}, R"({"prg":{"host":12}})"), "",
       ExpectedOutbounds({})},
      {"PrgRealityNotObject", json::parse(R"({"prg":{"host":"h","reality":"x"}})"), "",
       ExpectedOutbounds({})},
      {"PrgDefaultsAndEmptyFlow",
       json::parse(
           std::string(
               R"({"prg":{"host":"h","reality":{"uuid":"77777777-7777-4777-8777-777777777777","public_key":")") +
           kKeyPrg + R"(","port":"443"}}})"),
       "",
       ExpectedOutbounds({Reality("prg-reality", "h", 443, "77777777-7777-4777-8777-777777777777",
                                  "www.microsoft.com", kKeyPrg, "")})},
      {"ExitHostWhenIPEmpty", Patched(json{{"exit", full["exit"]}}, R"({"exit":{"ip":""}})"), "",
       ExpectedOutbounds({Hy2Outbound("exit.example.net"), RealityMaxOutbound("exit.example.net"),
                          TuicOutbound("exit.example.net")})},
      {"ExitWithoutAddress",
       Patched(json{{"exit", full["exit"]}}, R"({"exit":{"ip":"","host":" "}})"), "exit-hy2",
       ExpectedOutbounds({})},
      {"ExitDefaultTLSNameNoSalamanderNoTuicPassword",
       Patched(json{{"exit", full["exit"]}},
               R"({"exit":{"tls_server_name":null,"hy2":{"salamander":""},"tuic":{"password":5},
                   "reality_max":null}})"),
       "",
       ExpectedOutbounds(
           {json::parse(R"({"type":"hysteria2","tag":"exit-hy2","server":"198.51.100.7",
                "server_port":4444,"password":"hy2-pass",
                "tls":{"enabled":true,"server_name":"www.bing.com","insecure":true}})"),
            Patched(TuicOutbound(), R"({"password":"","tls":{"server_name":"www.bing.com"}})")})},
      {"Hy2WithoutPassword",
       Patched(json{{"exit", full["exit"]}}, R"({"exit":{"hy2":{"password":""}}})"), "",
       ExpectedOutbounds({RealityMaxOutbound(), TuicOutbound()})},
      {"RuRelaysFirstNotObject",
       json{{"ru_relays", json::array({"msk.example.net", full["ru_relays"][0]})}}, "msk-bridge",
       ExpectedOutbounds({})},
      {"RuRelaysEmptyList", json{{"ru_relays", json::array()}}, "", ExpectedOutbounds({})},
      {"RuRelaysNotList", json{{"ru_relays", full["ru_relays"][0]}}, "", ExpectedOutbounds({})},
      {"YCHTTPUpgradeDefaults", json::parse(R"({"yc_relay":{"host":"yc.example.net",
           "caddy_httpupgrade":{"uuid":"55555555-5555-4555-8555-555555555555"}}})"),
       "yc-xhttp-max",
       ExpectedOutbounds(
           {json::parse(R"({"type":"vless","tag":"yc-xhttp-max","server":"yc.example.net",
                "server_port":443,"uuid":"55555555-5555-4555-8555-555555555555",
                "tls":{"enabled":true,"server_name":"yc.example.net",
                       "utls":{"enabled":true,"fingerprint":"chrome"}},
                "transport":{"type":"httpupgrade","host":"yc.example.net","path":"/hu"}})")},
           "yc-xhttp-max")},
      // With no host anywhere the core could not name the TLS server and would refuse the
      // whole configuration; the outbound is left out instead.
      {"YCHTTPUpgradeWithoutAnyHost",
       json::parse(
           R"({"yc_relay":{"caddy_httpupgrade":{"uuid":"77777777-7777-4777-8777-777777777777"}}})"),
       "", ExpectedOutbounds({})},
      {"YCOzonWithoutRelayHost",
       Patched(json{{"yc_relay", full["yc_relay"]}}, R"({"yc_relay":{"host":null}})"), "",
       ExpectedOutbounds({XHTTPOutbound()})},
      {"ActiveTagNotPresent", json{{"prg", full["prg"]}}, "exit-hy2",
       ExpectedOutbounds({PrgOutbound()})},
      {"NullProfile", json(), "prg-reality", ExpectedOutbounds({})},
  };
}

// Checks both the outbound builder alone and the same list inside a whole generated document.
TEST_P(OutboundTable, BuildsExactOutbounds) {
  const OutboundCase& c = GetParam();
  EXPECT_EQ(buildOutboundsFromProfile(c.profile, c.active_tag), c.expected);

  // The whole document carries the same list, and the core accepts it.
  auto text = GenerateSingBoxConfig(0, "s", 0, 0, c.active_tag, false, false, {}, c.profile);
  ASSERT_TRUE(text.has_value());
  json doc = json::parse(*text);
  EXPECT_EQ(doc["outbounds"], c.expected);
  // CheckCoreConfig returns an expected-style value; on failure its error message is streamed so
  // the refused detail is visible.
  auto st = fakecore::CheckCoreConfig(*text);
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

// The lambda makes each case name the test name suffix, so the names must be unique and made only
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Profiles, OutboundTable, ::testing::ValuesIn(OutboundCases()),
                         [](const auto& info) { return info.param.name; });

// Each profile carries one value (two in the last rows) that the core would refuse: exactly those
// routes are left out and named, every other route stays, and the double accepts the document.
struct BadValueCase {
  std::string name;
  std::string patch;                 // merged into FullProfile()
  std::vector<std::string> omitted;  // tags left out, in building order
  std::string reason;                // a part of the first omission's reason
};

void PrintTo(const BadValueCase& c, std::ostream* os) { *os << c.name; }

class BadValueTable : public ::testing::TestWithParam<BadValueCase> {};

// Each patch is merged into FullProfile by merge_patch. Because merge_patch replaces arrays whole,
// PublicKeyStandardAlphabet's relay list holds only its one entry. The bounds traced: 70000 and
// 65536 are above 65535. "abc" has an odd number of hex digits, and "0123456789abcdef01" is 18 hex
// digits, so 9 bytes. In TwoRoutesBad, prg-reality precedes exit-tuic because that is the building
// order. The last case expects nothing omitted, because a route lacking its parts is absent, not
// bad.
std::vector<BadValueCase> BadValueCases() {
  return {
      {"PortAbove16Bits", R"({"exit":{"hy2":{"port":70000}}})", {"exit-hy2"}, "server_port 70000"},
      {"RealityPortAbove16Bits",
       R"({"prg":{"reality":{"port":65536}}})",
       {"prg-reality"},
       "server_port 65536"},
      {"FlowNotVision",
       R"({"prg":{"reality":{"flow":"xtls-rprx-vision-udp443"}}})",
       {"prg-reality"},
       "flow \"xtls-rprx-vision-udp443\""},
      {"PublicKeyPadded",
       R"({"exit":{"reality_max":{"public_key":"JTA7RlFcZ3J9iJOeqbS_ytXg6_YBDBciLThDTllkb3o="}}})",
       {"exit-reality-max"},
       "public_key"},
      {"PublicKeyStandardAlphabet",
       R"({"ru_relays":[{"host":"msk.example.net","uuid":"u","public_key":"SlVga3aBjJeirbjDztnk7+oFEBsmMTxHUl1oc36JlJ8"}]})",
       {"msk-bridge"},
       "public_key"},
      {"PublicKeyShort",
       R"({"yc_relay":{"reality_ozon":{"public_key":"b3qFkJumsbzH0t3o"}}})",
       {"yc-vision-ozon"},
       "public_key"},
      {"ShortIDNotHex", R"({"prg":{"reality":{"short_id":"zz"}}})", {"prg-reality"}, "short_id"},
      {"ShortIDOddLength",
       R"({"prg":{"reality":{"short_id":"abc"}}})",
       {"prg-reality"},
       "short_id"},
      {"ShortIDOver8Bytes",
       R"({"prg":{"reality":{"short_id":"0123456789abcdef01"}}})",
       {"prg-reality"},
       "short_id"},
      {"TUICUUIDNotUUID",
       R"({"exit":{"tuic":{"uuid":"not-a-uuid"}}})",
       {"exit-tuic"},
       "not a UUID"},
      {"HTTPUpgradeBadEscape",
       R"({"yc_relay":{"caddy_httpupgrade":{"path":"/up%zz"}}})",
       {"yc-xhttp-max"},
       "transport.path"},
      {"TwoRoutesBad",
       R"({"prg":{"reality":{"flow":"none"}},"exit":{"tuic":{"uuid":"x"}}})",
       {"prg-reality", "exit-tuic"},
       "flow"},
      {"ExitWithoutAddressIsMissingNotBad", R"({"exit":{"ip":"","host":""}})", {}, ""},
  };
}

// Generation must still succeed with bad values present; only the affected routes go.
TEST_P(BadValueTable, LeavesOutExactlyTheBadRoutes) {
  const BadValueCase& c = GetParam();
  json profile = FullProfile();
  profile.merge_patch(json::parse(c.patch));
  OutboundReport report;
  auto text =
      GenerateSingBoxConfig(0, "s", 0, 0, "prg-reality", false, false, {}, profile, &report);
  ASSERT_TRUE(text.has_value()) << text.error().message();

  // Tags are collected in report order, so the comparison also checks that omissions are reported
  // in building order.
  std::vector<std::string> omitted;
  for (const OmittedOutbound& o : report.omitted) omitted.push_back(o.tag);
  EXPECT_EQ(omitted, c.omitted);
  // Only the first omission's reason is checked, as a substring, so reason wording can grow
  // without breaking the table.
  if (!c.reason.empty()) {
    ASSERT_FALSE(report.omitted.empty());
    EXPECT_NE(report.omitted[0].reason.find(c.reason), std::string::npos)
        << report.omitted[0].reason;
  }

  // Every route is either written or named as left out, unless the profile lacks its parts.
  json doc = json::parse(*text);
  // Protocol outbounds in document order, skipping the selectors and "direct" that are always
  // added; the report's present list must match this order exactly.
  std::vector<std::string> written;
  for (const json& o : doc["outbounds"]) {
    std::string type = o["type"];
    if (type != "selector" && type != "direct") written.push_back(o["tag"]);
  }
  EXPECT_EQ(written, report.present);
  // An omitted tag must be gone from the protocol outbounds and also from every selector's
  // members. Otherwise a selector would point at a tag that does not exist.
  for (const std::string& tag : c.omitted) {
    EXPECT_EQ(std::find(written.begin(), written.end(), tag), written.end()) << tag;
    for (const json& o : doc["outbounds"]) {
      if (o["type"] == "selector") {
        EXPECT_FALSE(std::find(o["outbounds"].begin(), o["outbounds"].end(), tag) !=
                     o["outbounds"].end())
            << tag << " still in " << o["tag"];
      }
    }
  }
  // InspectProfileOutbounds must reach the same present list without generating a document.
  EXPECT_EQ(InspectProfileOutbounds(profile).present, report.present);
  auto st = fakecore::CheckCoreConfig(*text);
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

INSTANTIATE_TEST_SUITE_P(Profiles, BadValueTable, ::testing::ValuesIn(BadValueCases()),
                         [](const auto& info) { return info.param.name; });

// A text that is not UTF-8 used to fail the whole generation; now only its route goes.
TEST(ConfigGenTest, TextNotUTF8LeavesOutOnlyItsRoute) {
  json profile = FullProfile();
  profile["exit"]["hy2"]["password"] = std::string("p\xff");
  OutboundReport report;
  auto text = GenerateSingBoxConfig(0, "s", 0, 0, "", false, false, {}, profile, &report);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  ASSERT_EQ(report.omitted.size(), 1u);
  EXPECT_EQ(report.omitted[0].tag, "exit-hy2");
  // FullProfile builds seven routes; with hy2 left out, six remain.
  EXPECT_EQ(report.present.size(), 6u);
  EXPECT_TRUE(fakecore::CheckCoreConfig(*text).has_value());
}

// The same values, each put straight into the generated document, are what the double refuses:
// the generator's check and the core's agree.
TEST(ConfigGenTest, UncheckedBadValuesAreRefusedByTheCore) {
  const std::pair<const char*, const char*> cases[] = {
      {"prg-reality", R"({"server_port":70000})"},
      {"prg-reality", R"({"flow":"xtls-rprx-vision-udp443"})"},
      {"prg-reality", R"({"tls":{"reality":{"short_id":"abc"}}})"},
      {"exit-tuic", R"({"uuid":"not-a-uuid"})"},
      {"yc-xhttp-max", R"({"server":"","tls":{"server_name":""}})"},
      {"yc-xhttp-max", R"({"transport":{"path":"/a%2"}})"},
  };
  for (const auto& [tag, patch] : cases) {
    SCOPED_TRACE(std::string(tag) + " " + patch);
    // Regenerated on each iteration because the previous iteration mutated its document; the
    // dereference relies on FullProfile always generating.
    json doc =
        json::parse(*GenerateSingBoxConfig(0, "s", 0, 0, "", false, false, {}, FullProfile()));
    for (json& o : doc["outbounds"]) {
      if (o["tag"] == tag) {
        o.merge_patch(json::parse(patch));
        // An empty string from CheckOutboundValues means the outbound passes; any text is a reason
        // to refuse it.
        EXPECT_NE(CheckOutboundValues(o), "");
      }
    }
    EXPECT_FALSE(fakecore::CheckCoreConfig(doc.dump()).has_value());
  }
}

// Ports that are not a positive whole number within 16 bits fall back to 4443. The traces: "0.5"
// truncates to 0, which falls back. "443.9" truncates to 443 and is kept. 1e30 is out of range and
// falls back. The string "443", null and true are not numbers and fall back. "1" is the smallest
// port kept.
TEST(ConfigGenTest, Hy2PortVariants) {
  struct Case {
    const char* port_json;
    int expected;
  };
  const Case cases[] = {{"0", 4443},    {"-5", 4443},   {"0.5", 4443},  {"\"443\"", 4443},
                        {"null", 4443}, {"true", 4443}, {"443.9", 443}, {"8443", 8443},
                        {"1e30", 4443}, {"1", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port_json);
    json profile = FullProfile();
    profile["exit"]["hy2"]["port"] = json::parse(c.port_json);
    json outbounds = buildOutboundsFromProfile(profile, "");
    auto it = std::find_if(outbounds.begin(), outbounds.end(),
                           [](const json& o) { return o["tag"] == "exit-hy2"; });
    ASSERT_NE(it, outbounds.end());
    EXPECT_EQ(*it, Hy2Outbound("198.51.100.7", c.expected));
  }
}

// asInt truncates floats (42.7 to 42) and returns the default for negatives, strings, values
// beyond the int range such as 2^64-1, missing keys and a null object pointer. asStr trims blanks
// and tabs and returns "" for non-strings and non-objects.
TEST(ConfigGenTest, AsIntAndAsStr) {
  json o = json::parse(
      R"({"n": 42.7, "neg": -3, "s": "  text \t", "num_s": "12", "big": 18446744073709551615, "obj": {}})");
  EXPECT_EQ(asInt(&o, "n", 9), 42);
  EXPECT_EQ(asInt(&o, "neg", 9), 9);
  EXPECT_EQ(asInt(&o, "num_s", 9), 9);
  EXPECT_EQ(asInt(&o, "big", 9), 9);
  EXPECT_EQ(asInt(&o, "missing", 9), 9);
  EXPECT_EQ(asInt(nullptr, "n", 9), 9);
  EXPECT_EQ(asStr(&o, "s"), "text");
  EXPECT_EQ(asStr(&o, "n"), "");
  EXPECT_EQ(asStr(&o, "obj"), "");
  json not_object = json::array({1});
  EXPECT_EQ(asStr(&not_object, "s"), "");
}

// Any missing piece (server, uuid, public key) or a zero port yields no outbound. An empty sni
// takes the default server name, port 1 is accepted, and the flow is written as given.
TEST(ConfigGenTest, MakeVLESSRealityOutboundRefusesIncompleteInput) {
  EXPECT_FALSE(makeVLESSRealityOutbound("t", "", 443, "u", "", kKeyPrg, "", ""));
  EXPECT_FALSE(makeVLESSRealityOutbound("t", "h", 443, "", "", kKeyPrg, "", ""));
  EXPECT_FALSE(makeVLESSRealityOutbound("t", "h", 443, "u", "", "", "", ""));
  EXPECT_FALSE(makeVLESSRealityOutbound("t", "h", 0, "u", "", kKeyPrg, "", ""));
  auto o = makeVLESSRealityOutbound("t", "h", 1, "u", "", kKeyPrg, "", "custom-flow");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, Reality("t", "h", 1, "u", "www.microsoft.com", kKeyPrg, "", "custom-flow"));
}

// Two overloads: the initializer list serves literal lists, and the std::array template takes the
// domain tables whose length N is deduced at compile time.
json StringArray(std::initializer_list<std::string_view> items) {
  json a = json::array();
  for (auto s : items) a.push_back(std::string(s));
  return a;
}

template <size_t N>
json StringArray(const std::array<std::string_view, N>& items) {
  json a = json::array();
  for (auto s : items) a.push_back(std::string(s));
  return a;
}

// One rule-table row: the active tag and the three rule options passed to the generator, with the
// exact route.rules array expected.
struct RuleCase {
  std::string name;
  std::string active_tag;
  bool low_data;
  bool low_data_auto_yc;
  std::vector<std::string> split;
  json expected;
};

void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class RuleTable : public ::testing::TestWithParam<RuleCase> {};

// Rule order is fixed: the port 7 reject first, then the update-download reject when low data
// applies, then the split-process rule, then AI and video routing. Low data applies when
// `low_data` is set, or when auto is set and the active tag, after trimming and lower-casing, is a
// cloud relay tag. So "  YC-VISION-OZON " qualifies, exit-hy2 does not, and a cloud tag without
// auto does not. The split list is copied as given, empty entry included.
std::vector<RuleCase> RuleCases() {
  json port7 = {{"port", {7}}, {"action", "reject"}};
  json updates = {{"domain_suffix", StringArray(kUpdateDownloadDomains)}, {"action", "reject"}};
  json ai = {{"domain_suffix", StringArray(kAIServiceDomains)}, {"outbound", "ai-auto"}};
  json video = {{"domain_suffix", StringArray(kVideoDomains)}, {"outbound", "yt-auto"}};
  json split = {{"process_name", StringArray({"Telegram.exe", "", "steam"})},
                {"outbound", "direct"}};
  return {
      {"Plain", "prg-reality", false, false, {}, json::array({port7, ai, video})},
      {"LowDataOn", "prg-reality", true, false, {}, json::array({port7, updates, ai, video})},
      {"AutoOnCloudTagInCapitalsWithBlanks",
       "  YC-VISION-OZON ",
       false,
       true,
       {},
       json::array({port7, updates, ai, video})},
      {"AutoOnNonCloudTag", "exit-hy2", false, true, {}, json::array({port7, ai, video})},
      {"CloudTagWithoutAuto", "yc-xhttp-max", false, false, {}, json::array({port7, ai, video})},
      {"SplitListKeptUnchanged",
       "prg-reality",
       false,
       false,
       {"Telegram.exe", "", "steam"},
       json::array({port7, split, ai, video})},
      {"AllRules",
       "yc-xhttp-max",
       true,
       true,
       {"Telegram.exe", "", "steam"},
       json::array({port7, updates, split, ai, video})},
  };
}

// Every row uses FullProfile; only the options vary, so any change in rules comes from them.
TEST_P(RuleTable, BuildsExactRules) {
  const RuleCase& c = GetParam();
  auto text = GenerateSingBoxConfig(0, "s", 0, 0, c.active_tag, c.low_data, c.low_data_auto_yc,
                                    c.split, FullProfile());
  ASSERT_TRUE(text.has_value());
  json doc = json::parse(*text);
  EXPECT_EQ(doc["route"]["rules"], c.expected);
  auto st = fakecore::CheckCoreConfig(*text);
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

INSTANTIATE_TEST_SUITE_P(Options, RuleTable, ::testing::ValuesIn(RuleCases()),
                         [](const auto& info) { return info.param.name; });

// Negative, zero or empty controller port, secret and listener ports all take defaults. The secret
// is then random: 64 lowercase hex digits.
TEST(ConfigGenTest, DocumentShapeAndDefaults) {
  auto text = GenerateSingBoxConfig(-1, "", 0, -7, "prg-reality", false, false, {},
                                    json{{"prg", FullProfile()["prg"]}});
  ASSERT_TRUE(text.has_value());
  json doc = json::parse(*text);

  std::string secret = doc["experimental"]["clash_api"]["secret"];
  ASSERT_EQ(secret.size(), 64u);
  EXPECT_EQ(secret.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The document minus the parts checked elsewhere (outbounds, rules, the random secret) must
  // equal this exactly, so no extra key can slip in.
  json expected_rest = json::parse(R"({
    "log": {"level": "warn"},
    "dns": {"servers": [{"type": "local", "tag": "dns-local"}]},
    "experimental": {"clash_api": {"external_controller": "127.0.0.1:19091"}},
    "inbounds": [
      {"type": "http", "tag": "http-in", "listen": "127.0.0.1", "listen_port": 13808},
      {"type": "socks", "tag": "socks-in", "listen": "127.0.0.1", "listen_port": 13809}],
    "route": {"final": "vpn-auto", "default_domain_resolver": "dns-local"}
  })");
  json rest = doc;
  rest.erase("outbounds");
  rest["experimental"]["clash_api"].erase("secret");
  rest["route"].erase("rules");
  EXPECT_EQ(rest, expected_rest);

  // Two fresh secrets differ.
  auto again = GenerateSingBoxConfig(0, "", 0, 0, "", false, false, {}, json::object());
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(json::parse(*again)["experimental"]["clash_api"]["secret"], secret);
}

TEST(ConfigGenTest, GivenPortsAndSecretAreUsed) {
  auto text =
      GenerateSingBoxConfig(29091, "abc", 23808, 23809, "", false, false, {}, json::object());
  ASSERT_TRUE(text.has_value());
  json doc = json::parse(*text);
  EXPECT_EQ(doc["experimental"]["clash_api"],
            json::parse(R"({"external_controller": "127.0.0.1:29091", "secret": "abc"})"));
  EXPECT_EQ(doc["inbounds"][0]["listen_port"], 23808);
  EXPECT_EQ(doc["inbounds"][1]["listen_port"], 23809);
}

// Sorted keys put "dns" first at the top ("dns" < "experimental" < "inbounds" < "log" <
// "outbounds" < "route") and "tag" before "type" in the DNS server. That yields the exact prefix
// checked below.
TEST(ConfigGenTest, TextIsSortedTwoSpaceIndentedWithoutTrailingNewline) {
  auto text = GenerateSingBoxConfig(0, "s<&>", 0, 0, "exit-hy2", true, false, {"a"}, FullProfile());
  ASSERT_TRUE(text.has_value());
  ASSERT_FALSE(text->empty());
  EXPECT_NE(text->back(), '\n');
  EXPECT_EQ(text->rfind("{\n  \"dns\": {\n    \"servers\": [\n      {\n        \"tag\"", 0), 0u)
      << text->substr(0, 80);
  // Re-encoding the parsed document with sorted keys and the same indent reproduces the text,
  // so every object at every level is in ascending key order.
  json doc = json::parse(*text);
  // EncodeJsonIndented is the sorted, two-space encoder, so an exact round trip pins key order,
  // indentation and the lack of a trailing newline.
  EXPECT_EQ(EncodeJsonIndented(doc), *text);
  EXPECT_NE(text->find("\"server_name\": \"www.prg.example\""), std::string::npos);
  // HTML-sensitive characters are escaped as the rest of the system writes them.
  EXPECT_NE(text->find(R"("secret": "s\u003c\u0026\u003e")"), std::string::npos);
  // The escapes are only in the text; parsing gives back the original characters.
  EXPECT_EQ(doc["experimental"]["clash_api"]["secret"], "s<&>");
}

// ordered_json keeps members in the order they appear in the text, which the sorted json type
// would hide.
TEST(ConfigGenTest, KeyOrderIsByteOrderAtEveryLevel) {
  auto text = GenerateSingBoxConfig(0, "s", 0, 0, "exit-hy2", false, false, {}, FullProfile());
  ASSERT_TRUE(text.has_value());
  // Walk the text's own member order (ordered_json keeps it) and check each object.
  ordered_json doc = ordered_json::parse(*text);
  // The recursion visits every object nested inside arrays and objects. std::string compares chars
  // as unsigned bytes, and the strict less-than also rules out duplicate keys.
  std::function<void(const ordered_json&)> check = [&](const ordered_json& v) {
    if (v.is_object()) {
      std::string prev;
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) {
          EXPECT_LT(prev, it.key());
        }
        prev = it.key();
        first = false;
        check(it.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v) check(e);
    }
  };
  check(doc);
}


// ---- TUN mode ----

json TunInbound(const json& address, const std::string& stack, const json& exclude) {
  json in = {{"type", "tun"},
             {"tag", "tun-in"},
             {"interface_name", "lodestel0"},
             {"address", address},
             {"auto_route", true},
             {"strict_route", true},
             {"iproute2_table_index", 2187},
             {"iproute2_rule_index", 9300},
             {"stack", stack}};
  if (!exclude.empty()) in["route_exclude_address"] = exclude;
  return in;
}

json RemoteDNS(const std::string& server = "1.1.1.1") {
  return {{"type", "https"}, {"tag", "dns-remote"}, {"server", server}, {"detour", "vpn-auto"}};
}
// A plain UDP resolver at a fixed address, used for the proxy servers' names when local DNS cannot
// be used.
json BootstrapDNS(const std::string& server) {
  return {{"type", "udp"}, {"tag", "dns-bootstrap"}, {"server", server}};
}
// The system resolver.
json LocalDNS() { return {{"type", "local"}, {"tag", "dns-local"}}; }

// Every TUN row uses FullProfile with active tag exit-hy2. `options` varies the tunnel, and
// `low_data` and `split` vary the rules that must carry over unchanged.
struct TunCase {
  std::string name;
  TunOptions options;
  json expected_address;
  std::string expected_stack;
  json expected_resolver;  // the DNS server the proxy servers' names go to
  bool low_data = false;
  std::vector<std::string> split;
};

void PrintTo(const TunCase& c, std::ostream* os) { *os << c.name; }

class TunTable : public ::testing::TestWithParam<TunCase> {};

// Starts from default TunOptions and applies `change` only when one is given.
TunOptions Tun(std::function<void(TunOptions&)> change = {}) {
  TunOptions o;
  if (change) change(o);
  return o;
}

std::vector<TunCase> TunCases() {
  const json both = json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"});
  return {
      // 1.12's local server follows resolv.conf into the tunnel: a fixed server instead.
      {"Core1_12", Tun([](TunOptions& o) { o.core_version = "1.12.25"; }), both, "mixed",
       BootstrapDNS("1.1.1.1"), false, {}},
      {"Core1_13", Tun([](TunOptions& o) { o.core_version = "1.13.19"; }), both, "mixed",
       LocalDNS(), false, {}},
      {"Core1_14WithPrefix", Tun([](TunOptions& o) { o.core_version = " v1.14.1 "; }), both,
       "mixed", LocalDNS(), false, {}},
      {"VersionUnknown", Tun(), both, "mixed", BootstrapDNS("1.1.1.1"), false, {}},
      {"VersionNotAVersion", Tun([](TunOptions& o) { o.core_version = "sing-box"; }), both,
       "mixed", BootstrapDNS("1.1.1.1"), false, {}},
      {"GivenBootstrapWinsOn1_13", Tun([](TunOptions& o) {
         o.core_version = "1.13.19";
         o.bootstrap_dns = " 192.168.1.1 ";
       }),
       both, "mixed", BootstrapDNS("192.168.1.1"), false, {}},
      {"IPv6Bootstrap", Tun([](TunOptions& o) { o.bootstrap_dns = "2001:db8::53"; }), both,
       "mixed", BootstrapDNS("2001:db8::53"), false, {}},
      {"CoreWithoutGVisorFallsBackToSystem", Tun([](TunOptions& o) { o.core_has_gvisor = false; }),
       both, "system", BootstrapDNS("1.1.1.1"), false, {}},
      {"GVisorStackWithoutGVisor", Tun([](TunOptions& o) {
         o.stack = TunStack::kGVisor;
         o.core_has_gvisor = false;
       }),
       both, "system", BootstrapDNS("1.1.1.1"), false, {}},
      {"GVisorStack", Tun([](TunOptions& o) { o.stack = TunStack::kGVisor; }), both, "gvisor",
       BootstrapDNS("1.1.1.1"), false, {}},
      {"SystemStack", Tun([](TunOptions& o) { o.stack = TunStack::kSystem; }), both, "system",
       BootstrapDNS("1.1.1.1"), false, {}},
      {"ChosenAddresses", Tun([](TunOptions& o) {
         o.address4 = "10.198.87.5/30";
         o.address6 = "fd4c:6f64:7374:1::5/126";
       }),
       json::array({"10.198.87.5/30", "fd4c:6f64:7374:1::5/126"}), "mixed",
       BootstrapDNS("1.1.1.1"), false, {}},
      {"IPv4Only", Tun([](TunOptions& o) { o.address6 = ""; }), json::array({"172.19.0.1/30"}),
       "mixed", BootstrapDNS("1.1.1.1"), false, {}},
      {"SplitAppsAndLowData", Tun([](TunOptions& o) { o.core_version = "1.13.0"; }), both,
       "mixed", LocalDNS(), true, {"firefox", "Steam Client.exe"}},
  };
}

TEST_P(TunTable, AddsTheTunnelAndKeepsEverythingElse) {
  const TunCase& c = GetParam();
  // The same inputs without TUN options give the proxy-mode document that the TUN document is
  // compared against.
  auto proxy_text = GenerateSingBoxConfig(0, "s", 0, 0, "exit-hy2", c.low_data, false, c.split,
                                          FullProfile());
  OutboundReport report;
  auto text = GenerateSingBoxConfig(0, "s", 0, 0, "exit-hy2", c.low_data, false, c.split,
                                    FullProfile(), &report, &c.options);
  ASSERT_TRUE(proxy_text.has_value());
  ASSERT_TRUE(text.has_value()) << text.error().message();
  const json proxy = json::parse(*proxy_text);
  const json doc = json::parse(*text);

  // The loopback listeners stay as they are, the tunnel comes after them, exactly these keys:
  // no inbound sniffing, no legacy address keys, no gso, no auto_redirect.
  ASSERT_EQ(doc["inbounds"].size(), 3u);
  EXPECT_EQ(doc["inbounds"][0], proxy["inbounds"][0]);
  EXPECT_EQ(doc["inbounds"][1], proxy["inbounds"][1]);
  EXPECT_EQ(doc["inbounds"][2],
            TunInbound(c.expected_address, c.expected_stack, json::array({"198.51.100.7/32"})));

  // Sniffing and the DNS hijack come first, then exactly the proxy-mode rules.
  const json& rules = doc["route"]["rules"];
  // Exactly two rules are added; any other difference would show up here or in the comparison of
  // the remaining rules.
  ASSERT_EQ(rules.size(), proxy["route"]["rules"].size() + 2);
  EXPECT_EQ(rules[0], json::parse(R"({"inbound": ["tun-in"], "action": "sniff"})"));
  EXPECT_EQ(rules[1],
            json::parse(R"({"inbound": ["tun-in"], "protocol": "dns", "action": "hijack-dns"})"));
  EXPECT_EQ(json(rules.begin() + 2, rules.end()), proxy["route"]["rules"]);

  json route = doc["route"];
  route.erase("rules");
  // TUN mode adds interface detection and a fixed routing mark, and points the default domain
  // resolver at the chosen resolver's tag.
  EXPECT_EQ(route, (json{{"final", "vpn-auto"},
                         {"default_domain_resolver", c.expected_resolver["tag"]},
                         {"auto_detect_interface", true},
                         {"default_mark", 0x4c54}}));
  // The remote server comes first and is final, so names from tunnelled traffic go through
  // vpn-auto; the second server serves only the proxy servers' names.
  EXPECT_EQ(doc["dns"], (json{{"servers", json::array({RemoteDNS(), c.expected_resolver})},
                              {"final", "dns-remote"}}));

  EXPECT_EQ(doc["outbounds"], proxy["outbounds"]);
  EXPECT_EQ(doc["experimental"], proxy["experimental"]);
  EXPECT_EQ(doc["log"], proxy["log"]);
  // Equal top-level sizes show that TUN mode adds no new top-level key.
  EXPECT_EQ(doc.size(), proxy.size());
  EXPECT_EQ(report.present, InspectProfileOutbounds(FullProfile()).present);
  auto st = fakecore::CheckCoreConfig(*text);
  EXPECT_TRUE(st.has_value()) << st.error().message();
}

INSTANTIATE_TEST_SUITE_P(Options, TunTable, ::testing::ValuesIn(TunCases()),
                         [](const auto& info) { return info.param.name; });

// The tunnel's route exclusions: the servers given by IP address, each once; names need none.
TEST(ConfigGenTest, TunRouteExclusions) {
  struct Case {
    const char* name;
    json profile;
    json expected;  // null: no route_exclude_address key
  };
  const json full = FullProfile();
  const Case cases[] = {
      {"exit address shared by three routes", full, json::array({"198.51.100.7/32"})},
      {"IPv6 exit", Patched(json{{"exit", full["exit"]}}, R"({"exit":{"ip":"2001:db8::7"}})"),
       json::array({"2001:db8::7/128"})},
      {"names only", Patched(full, R"({"exit":{"ip":null}})"), json()},
      // Not an address to the core either (it reads leading zeros as a name).
      {"leading zeros", Patched(full, R"({"exit":{"ip":"198.051.100.7"}})"), json()},
      {"two addresses",
       Patched(full, R"({"prg":{"host":"203.0.113.9"},"exit":{"ip":"::ffff:198.51.100.7"}})"),
       json::array({"203.0.113.9/32", "::ffff:198.51.100.7/128"})},
      {"nothing usable", json::object(), json()},
  };
  // Default options are shared by every case, so only the profile differs between them.
  TunOptions tun;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = GenerateSingBoxConfig(0, "s", 0, 0, "", false, false, {}, c.profile, nullptr, &tun);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    const json in = json::parse(*text)["inbounds"][2];
    // A null expectation means the key must be missing entirely, not present and empty.
    if (c.expected.is_null()) {
      EXPECT_FALSE(in.contains("route_exclude_address")) << in.dump();
    } else {
      EXPECT_EQ(in["route_exclude_address"], c.expected);
    }
    EXPECT_TRUE(fakecore::CheckCoreConfig(*text).has_value());
  }
}

// address4 must be an IPv4 /30 with valid octets, so a bare address, /31, /8, an empty string, an
// IPv6 prefix and octet 256 fail. address6 must be an IPv6 /126. Remote and bootstrap DNS must be
// bare IP addresses. Errors quote the offending value.
TEST(ConfigGenTest, MalformedTunOptionsFail) {
  struct Case {
    std::function<void(TunOptions&)> change;
    const char* error;  // a part of the message
  };
  const Case cases[] = {
      {[](TunOptions& o) { o.address4 = "172.19.0.1"; }, "address4 \"172.19.0.1\""},
      {[](TunOptions& o) { o.address4 = "172.19.0.1/31"; }, "address4"},
      {[](TunOptions& o) { o.address4 = "10.0.0.1/8"; }, "address4"},
      {[](TunOptions& o) { o.address4 = ""; }, "address4"},
      {[](TunOptions& o) { o.address4 = "fdfe:dcba:9876::1/126"; }, "address4"},
      {[](TunOptions& o) { o.address4 = "172.19.0.256/30"; }, "address4"},
      {[](TunOptions& o) { o.address6 = "fdfe:dcba:9876::1/127"; }, "address6"},
      {[](TunOptions& o) { o.address6 = "172.19.0.1/30"; }, "address6"},
      {[](TunOptions& o) { o.address6 = "fdfe::dcba::1/126"; }, "address6"},
      {[](TunOptions& o) { o.remote_dns = "dns.example"; }, "remote DNS \"dns.example\""},
      {[](TunOptions& o) { o.remote_dns = "1.1.1.1/32"; }, "remote DNS"},
      {[](TunOptions& o) { o.remote_dns = ""; }, "remote DNS"},
      {[](TunOptions& o) { o.bootstrap_dns = "router.lan"; }, "bootstrap DNS \"router.lan\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TunOptions tun;
    c.change(tun);
    auto text =
        GenerateSingBoxConfig(0, "s", 0, 0, "", false, false, {}, FullProfile(), nullptr, &tun);
    ASSERT_FALSE(text.has_value());
    EXPECT_NE(text.error().message().find(c.error), std::string::npos) << text.error().message();
  }
}

// One chooser row: the prefixes already in use, and either the expected pair of addresses or, with
// empty addresses, a part of the error.
struct ChooseCase {
  std::string name;
  std::vector<std::string> in_use;
  std::string address4;  // empty with `error` set
  std::string address6;
  std::string error;  // a part of the message
};

void PrintTo(const ChooseCase& c, std::ostream* os) { *os << c.name; }

class ChooseTable : public ::testing::TestWithParam<ChooseCase> {};

std::vector<ChooseCase> ChooseCases() {
  const std::string d4 = "172.19.0.1/30", d6 = "fdfe:dcba:9876::1/126";
  return {
      {"NothingInUse", {}, d4, d6, ""},
      {"LANAndDockerBridgeOnly",
       {"192.168.1.23/24", "172.17.0.1/16", "fe80::1c2b:3ff:fe4d:5e6f%wlp2s0/64", "::1/128",
        "127.0.0.1/8"},
       d4,
       d6,
       ""},
      {"DefaultRoutesSayNothing", {"0.0.0.0/0", "::/0"}, d4, d6, ""},
      {"DockerNetworkOnTheDefault", {"172.19.0.1/16"}, "10.198.87.1/30", d6, ""},
      {"AnotherTunnelOnBothDefaults",
       {" 172.19.0.1/30 ", "fdfe:dcba:9876::1/126"},
       "10.198.87.1/30",
       "fd4c:6f64:7374:1::1/126",
       ""},
      {"FirstCandidatesPartlyTaken",
       {"172.19.0.0/16", "10.198.87.0/29", "fdfe:dcba:9876::/64", "fd4c:6f64:7374:1::4/126"},
       "10.198.87.9/30",
       "fd4c:6f64:7374:1::1/126",
       ""},
      {"BareHostAddress", {"172.19.0.2", "10.198.87.3"}, "10.198.87.5/30", d6, ""},
      {"WiderRoutesCoverCandidates",
       {"172.16.0.0/12", "fd4c:6f64:7374:1::/64", "fdfe:dcba:9876::/48"},
       "10.198.87.1/30",
       "fd4c:6f64:7374:2::1/126",
       ""},
      {"CorporateTenLeavesTheLastBlock",
       {"10.0.0.0/8", "172.19.0.0/16"},
       "172.16.233.1/30",
       d6,
       ""},
      {"TailscaleAndCGNAT",
       {"100.64.0.0/10", "fd7a:115c:a1e0::/48", "100.101.102.103/32"},
       d4,
       d6,
       ""},
      {"EveryIPv4CandidateTaken", {"10.0.0.0/8", "172.16.0.0/12"}, "", "", "every IPv4 candidate"},
      {"EveryIPv6CandidateTaken",
       {"fd00::/8"},
       "",
       "",
       "every IPv6 candidate"},
      {"NotAPrefix", {"192.168.1.0/24", "eth0"}, "", "", "\"eth0\" is not an IP prefix"},
      {"LengthTooLong", {"10.0.0.0/33"}, "", "", "\"10.0.0.0/33\""},
      {"OctetTooBig", {"300.1.1.1/24"}, "", "", "\"300.1.1.1/24\""},
      {"LeadingZero", {"10.01.0.0/16"}, "", "", "\"10.01.0.0/16\""},
      {"IPv6TooManyGroups", {"1:2:3:4:5:6:7:8:9/64"}, "", "", "not an IP prefix"},
      {"IPv6TwoGaps", {"fd00::1::2/64"}, "", "", "not an IP prefix"},
      {"IPv6LengthTooLong", {"fd00::/129"}, "", "", "not an IP prefix"},
      {"Empty", {""}, "", "", "\"\" is not an IP prefix"},
  };
}

// An empty expected address4 marks a row that must fail.
TEST_P(ChooseTable, PicksTheFirstFreeCandidates) {
  const ChooseCase& c = GetParam();
  auto got = ChooseTunAddresses(c.in_use);
  if (c.address4.empty()) {
    // The streamed values are read only when the assertion fails, which is exactly when `got`
    // holds addresses.
    ASSERT_FALSE(got.has_value()) << got->address4 << " " << got->address6;
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->address4, c.address4);
  EXPECT_EQ(got->address6, c.address6);
  // What the chooser returns, the generator takes.
  TunOptions tun;
  tun.address4 = got->address4;
  tun.address6 = got->address6;
  EXPECT_TRUE(GenerateSingBoxConfig(0, "s", 0, 0, "", false, false, {}, json::object(), nullptr,
                                    &tun)
                  .has_value());
}

INSTANTIATE_TEST_SUITE_P(InUse, ChooseTable, ::testing::ValuesIn(ChooseCases()),
                         [](const auto& info) { return info.param.name; });

// Every candidate after the defaults, found by taking one after the other: none lies in a
// range that Docker, CGNAT or Tailscale allocate from or that home and office LANs commonly use.
TEST(ConfigGenTest, TunCandidatesAvoidCommonRanges) {
  const std::vector<std::string> avoided = {
      "172.17.0.0/16", "172.18.0.0/16",  "172.19.0.0/16",       "172.20.0.0/14",
      "172.24.0.0/13", "192.168.0.0/16", "100.64.0.0/10",       "10.0.0.0/16",
      "10.1.0.0/16",   "10.10.0.0/16",   "10.42.0.0/15",        "10.88.0.0/15",
      "10.96.0.0/12",  "10.244.0.0/16",  "10.233.0.0/16",       "172.16.0.0/20",
      "fd7a:115c:a1e0::/48", "fdfe:dcba:9876::/48"};
  std::vector<std::string> all = {"172.19.0.1/30", "fdfe:dcba:9876::1/126"};
  std::vector<std::string> v4, v6;
  // The loop ends when the chooser reports that candidates are exhausted; the assertion inside
  // stops it if a chosen prefix fails to block itself.
  for (;;) {
    auto got = ChooseTunAddresses(all);
    if (!got) break;
    v4.push_back(got->address4);
    v6.push_back(got->address6);
    all.push_back(got->address4);
    all.push_back(got->address6);
    ASSERT_LT(v4.size(), 1000u) << "a chosen prefix does not block itself";
  }
  // Both families run out together: 128 candidates each after the defaults.
  ASSERT_EQ(v4.size(), 128u);
  for (const auto* family : {&v4, &v6}) {
    for (const std::string& p : *family) {
      SCOPED_TRACE(p);
      EXPECT_TRUE(p.ends_with(family == &v4 ? "/30" : "/126"));
      // With every other candidate of its family taken, `p` is chosen unless the range overlaps
      // it.
      std::vector<std::string> others = {"172.19.0.1/30", "fdfe:dcba:9876::1/126"};
      for (const std::string& q : *family) {
        if (q != p) others.push_back(q);
      }
      for (const std::string& range : avoided) {
        // A range containing ':' is IPv6; ranges of the other family are skipped for this
        // candidate.
        if ((range.find(':') == std::string::npos) != (family == &v4)) continue;
        std::vector<std::string> in_use = others;
        in_use.push_back(range);
        auto got = ChooseTunAddresses(in_use);
        ASSERT_TRUE(got.has_value()) << range << ": " << got.error().message();
        EXPECT_EQ(family == &v4 ? got->address4 : got->address6, p) << range;
      }
    }
  }
}

}  // namespace
}  // namespace lodestel::proxycore
