/*
 * Builds the core's JSON configuration from a decoded client profile. buildProtocolOutbounds turns
 * profile sections into protocol outbounds and screens each with CheckOutboundValues, so that one
 * bad value cannot make the core refuse the whole document. buildOutboundsFromProfile wraps the
 * outbounds that survive into selector groups and adds a direct outbound. GenerateSingBoxConfig
 * adds logging, DNS, the control API, loopback inbounds and route rules, and AddTun can then
 * rewrite the document for tunnel mode. ChooseTunAddresses picks tunnel prefixes that overlap none
 * of the prefixes the machine already uses.
 */
#include "proxycore/config_gen.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>

#include "base/strings.h"
#include "proxycore/clash_secret.h"
#include "routing/route_info.h"

namespace lodestel::proxycore {

namespace {

// Protocol outbound tags, shared with the route table and the control API.
constexpr std::string_view kTagPrgReality = "prg-reality";
constexpr std::string_view kTagExitHy2 = "exit-hy2";
constexpr std::string_view kTagExitRealityMax = "exit-reality-max";
constexpr std::string_view kTagExitTuic = "exit-tuic";
constexpr std::string_view kTagMskBridge = "msk-bridge";
constexpr std::string_view kTagYCXHTTPMax = "yc-xhttp-max";
constexpr std::string_view kTagYCVisionOzon = "yc-vision-ozon";
constexpr std::string_view kTagDirect = "direct";

constexpr std::string_view kVisionFlow = "xtls-rprx-vision";
constexpr std::string_view kDNSLocalTag = "dns-local";

struct Group {
  std::string_view tag;
  std::vector<std::string_view> candidates;
};

// Each group lists its candidate tags in order of preference; only candidates that were actually
// built become members (see buildOutboundsFromProfile). The table is built on the first call and
// shared by every later call.
const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {kVPNGroupTag,
       {kTagPrgReality, kTagExitHy2, kTagExitRealityMax, kTagExitTuic, kTagMskBridge,
        kTagYCXHTTPMax, kTagYCVisionOzon}},
      {"tg-auto", {kTagPrgReality, kTagExitRealityMax, kTagExitHy2, kTagExitTuic, kTagMskBridge}},
      {"ai-auto", {kTagPrgReality, kTagExitHy2, kTagExitRealityMax}},
      {"yt-auto", {kTagPrgReality, kTagExitHy2, kTagExitRealityMax}},
  };
  return groups;
}

// obj[key] when obj is an object and that member is an object too; nullptr counts as missing.
const json* ObjAt(const json* obj, std::string_view key) {
  // A null pointer and a non-object parent both give nullptr, so lookups chain: ObjAt(ObjAt(&p,
  // "prg"), "reality") is null when either level is missing or is not an object.
  if (obj == nullptr || !obj->is_object()) return nullptr;
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_object()) return nullptr;
  return &*it;
}

template <size_t N>
json StringList(const std::array<std::string_view, N>& items) {
  json out = json::array();
  for (std::string_view s : items) out.push_back(std::string(s));
  return out;
}

// Returns a new uTLS block with a Chrome fingerprint on each call; CheckOutboundValues refuses a
// Reality outbound unless such a block is present and enabled.
json UTLSChrome() { return {{"enabled", true}, {"fingerprint", "chrome"}}; }

std::optional<json> makeHysteria2Outbound(const json& hy2, const std::string& server,
                                          const std::string& tls_server_name) {
  // A missing server or password gives no outbound at all rather than a half-filled one. The port
  // defaults to 4443 when it is absent, not positive, or of another type (see asInt).
  std::string password = asStr(&hy2, "password");
  if (server.empty() || password.empty()) return std::nullopt;
  json out = {
      {"type", "hysteria2"},
      {"tag", kTagExitHy2},
      {"server", server},
      {"server_port", asInt(&hy2, "port", 4443)},
      {"password", password},
      {"tls", {{"enabled", true}, {"server_name", tls_server_name}, {"insecure", true}}},
  };
  std::string salamander = asStr(&hy2, "salamander");
  // Without a salamander password the outbound has no obfs member. CheckOutboundValues checks obfs
  // only when it is present.
  if (!salamander.empty()) out["obfs"] = {{"type", "salamander"}, {"password", salamander}};
  return out;
}

std::optional<json> makeTUICOutbound(const json& tuic, const std::string& server,
                                     const std::string& tls_server_name) {
  // An empty uuid gives no outbound, and CheckOutboundValues later also requires the uuid to parse
  // as a UUID; the password may be empty. The TLS block fixes ALPN to h3 and turns off certificate
  // verification.
  std::string uuid = asStr(&tuic, "uuid");
  if (server.empty() || uuid.empty()) return std::nullopt;
  return json{
      {"type", "tuic"},
      {"tag", kTagExitTuic},
      {"server", server},
      {"server_port", asInt(&tuic, "port", 8443)},
      {"uuid", uuid},
      {"password", asStr(&tuic, "password")},
      {"congestion_control", "bbr"},
      {"tls",
       {{"enabled", true},
        {"server_name", tls_server_name},
        {"alpn", json::array({"h3"})},
        {"insecure", true}}},
  };
}

std::optional<json> makeHTTPUpgradeOutbound(const json& hu, const std::string& relay_host) {
  std::string uuid = asStr(&hu, "uuid");
  if (uuid.empty()) return std::nullopt;
  // The host falls back to the relay's host, the SNI to the server, and the path to "/hu". For
  // example, {"uuid":"u"} with relay host "r" gives server "r", server_name "r", port 443 and path
  // "/hu".
  std::string server = asStr(&hu, "host");
  if (server.empty()) server = relay_host;
  std::string server_name = asStr(&hu, "sni");
  if (server_name.empty()) server_name = server;
  std::string path = asStr(&hu, "path");
  if (path.empty()) path = "/hu";
  return json{
      {"type", "vless"},
      {"tag", kTagYCXHTTPMax},
      {"server", server},
      {"server_port", asInt(&hu, "port", 443)},
      {"uuid", uuid},
      {"tls", {{"enabled", true}, {"server_name", server_name}, {"utls", UTLSChrome()}}},
      {"transport", {{"type", "httpupgrade"}, {"host", server_name}, {"path", path}}},
  };
}

std::optional<json> makeRealityFrom(std::string_view tag, const std::string& server, const json& o,
                                    std::string_view port_key, std::int64_t default_port,
                                    std::string_view flow) {
  // Reads the port, uuid, sni, public_key and short_id from `o`. asStr trims each text and asInt
  // falls back to default_port. The result is checked in makeVLESSRealityOutbound and again later
  // by CheckOutboundValues.
  return makeVLESSRealityOutbound(tag, server, asInt(&o, port_key, default_port), asStr(&o, "uuid"),
                                  asStr(&o, "sni"), asStr(&o, "public_key"), asStr(&o, "short_id"),
                                  flow);
}

// The protocol outbounds in building order; those with a value the core would refuse go to
// `report` instead (when given).
std::vector<json> buildProtocolOutbounds(const json& profile, OutboundReport* report) {
  std::vector<json> out;
  // An outbound without a non-empty string tag is dropped and not reported. One that fails
  // CheckOutboundValues goes to report->omitted with its reason. Any other outbound is listed in
  // report->present and kept, in building order.
  auto add = [&out, report](std::optional<json> o) {
    if (!o) return;
    auto tag = o->find("tag");
    if (tag == o->end() || !tag->is_string() || tag->get_ref<const std::string&>().empty()) {
      return;
    }
    std::string why = CheckOutboundValues(*o);
    if (!why.empty()) {
      if (report) report->omitted.push_back({tag->get<std::string>(), std::move(why)});
      return;
    }
    if (report) report->present.push_back(tag->get<std::string>());
    out.push_back(std::move(*o));
  };

  // prg may be null; the nested ObjAt then returns null, and the prg section is skipped.
  const json* prg = ObjAt(&profile, "prg");
  if (const json* reality = ObjAt(prg, "reality")) {
    add(makeRealityFrom(kTagPrgReality, asStr(prg, "host"), *reality, "port", 443,
                        asStr(reality, "flow")));
  }

  if (const json* exit = ObjAt(&profile, "exit")) {
    // The exit's "ip" wins over its "host". hy2, reality_max and tuic all share this server, and
    // the TLS name defaults to kDefaultExitTLSServerName.
    std::string server = asStr(exit, "ip");
    if (server.empty()) server = asStr(exit, "host");
    std::string tls_name = asStr(exit, "tls_server_name");
    if (tls_name.empty()) tls_name = std::string(kDefaultExitTLSServerName);
    if (const json* hy2 = ObjAt(exit, "hy2")) add(makeHysteria2Outbound(*hy2, server, tls_name));
    if (const json* rm = ObjAt(exit, "reality_max")) {
      add(makeRealityFrom(kTagExitRealityMax, server, *rm, "port", 8443, kVisionFlow));
    }
    if (const json* tuic = ObjAt(exit, "tuic")) add(makeTUICOutbound(*tuic, server, tls_name));
  }

  // A non-object profile gets profile.end() here, so find is never called on it. Only the first
  // relay is used, and only when that relay is an object.
  if (auto it = profile.is_object() ? profile.find("ru_relays") : profile.end();
      it != profile.end() && it->is_array() && !it->empty() && it->front().is_object()) {
    const json& relay = it->front();
    add(makeRealityFrom(kTagMskBridge, asStr(&relay, "host"), relay, "vision_port", 8443,
                        kVisionFlow));
  }

  // Both relay outbounds default to the relay's host; the HTTP-upgrade outbound can replace it
  // with its own "host".
  if (const json* yc = ObjAt(&profile, "yc_relay")) {
    std::string relay_host = asStr(yc, "host");
    if (const json* hu = ObjAt(yc, "caddy_httpupgrade")) {
      add(makeHTTPUpgradeOutbound(*hu, relay_host));
    }
    if (const json* ozon = ObjAt(yc, "reality_ozon")) {
      add(makeRealityFrom(kTagYCVisionOzon, relay_host, *ozon, "port", 443, kVisionFlow));
    }
  }
  return out;
}

// ---- Values the core refuses ----
// The core refuses the whole configuration for one bad value, so each protocol outbound is checked
// the way the core's constructors check it and left out when it would fail.

// The values' texts; the keys are the generator's own.
bool AllTextIsUTF8(const json& j) {
  // Recurses through arrays and objects. Iterating an object yields its values, so keys are never
  // checked.
  if (j.is_string()) return IsValidUtf8(j.get_ref<const std::string&>());
  if (j.is_structured()) {
    for (const json& v : j) {
      if (!AllTextIsUTF8(v)) return false;
    }
  }
  return true;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

// A UUID in one of the forms the core's UUID parser takes: 8-4-4-4-12 hex, 32 bare hex digits,
// either of those in braces, or either after "urn:uuid:".
bool IsUUIDText(std::string_view s) {
  // Strips the braces or the "urn:uuid:" prefix first, then accepts 32 bare hex digits, or 36
  // characters with dashes at positions 8, 13, 18 and 23 and hex everywhere else.
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  } else if (s.starts_with("urn:uuid:")) {
    s.remove_prefix(9);
  }
  if (s.size() == 32) return AllHex(s);
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHexDigit(s[i])) return false;
  }
  return true;
}

// Unpadded URL-safe Base64 of exactly 32 bytes: 43 characters of the URL alphabet.
bool IsRealityPublicKey(std::string_view s) {
  // 43 characters of 6 bits each carry 258 bits, enough for 32 bytes without padding. Only the
  // length and the alphabet are checked.
  if (s.size() != 43) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Every "%" of an HTTP-upgrade path starts a two-digit hex escape.
bool IsEscapedPath(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Fewer than two characters after a "%" fail. "a%4" is refused; "a%41" passes, and the loop
    // then skips the two digits.
    if (s.size() - i < 3) return false;
    if (!IsHexDigit(s[i + 1]) || !IsHexDigit(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// A missing or non-string member gives a reference to one static empty string, so callers can keep
// the reference without a copy.
const std::string& TextAt(const json& o, std::string_view key) {
  static const std::string kEmpty;
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get_ref<const std::string&>() : kEmpty;
}

const json* ObjectAt(const json& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? &*it : nullptr;
}

json BuildRules(std::string_view active_tag, bool low_data_mode, bool low_data_auto_on_yc,
                const std::vector<std::string>& split_processes, bool tun) {
  json rules = json::array();
  if (tun) {
    // Before anything that could reject or misroute a DNS packet: the tunnel carries every query
    // on the machine, and sniffing is what tells a query from other traffic. Only the tunnel's
    // traffic: the loopback listeners behave as in proxy mode.
    json from_tun = json::array({std::string(kTunInboundTag)});
    rules.push_back({{"inbound", from_tun}, {"action", "sniff"}});
    rules.push_back({{"inbound", from_tun}, {"protocol", "dns"}, {"action", "hijack-dns"}});
  }
  // Rules are matched in order, so this reject and the low-data reject come before the process and
  // domain routes.
  rules.push_back({{"port", json::array({7})}, {"action", "reject"}});
  // Update downloads are rejected in low-data mode. They are also rejected when the auto option is
  // on and IsYCTag accepts the active tag.
  if (low_data_mode || (low_data_auto_on_yc && routing::IsYCTag(active_tag))) {
    rules.push_back({{"domain_suffix", StringList(kUpdateDownloadDomains)}, {"action", "reject"}});
  }
  if (!split_processes.empty()) {
    // The listed processes skip the selector groups and go straight to direct, ahead of the AI and
    // video domain rules.
    rules.push_back({{"process_name", split_processes}, {"outbound", kTagDirect}});
  }
  rules.push_back({{"domain_suffix", StringList(kAIServiceDomains)}, {"outbound", "ai-auto"}});
  rules.push_back({{"domain_suffix", StringList(kVideoDomains)}, {"outbound", "yt-auto"}});
  return rules;
}

// ---- TUN mode ----

// An IPv4 or IPv6 prefix; IPv4 addresses use the first four bytes.
struct IPPrefix {
  bool v6 = false;
  std::array<std::uint8_t, 16> addr{};
  int len = 0;
};

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Dotted quad as the core reads it: four decimal parts of 0-255 without leading zeros.
bool ParseIPv4(std::string_view s, std::uint8_t* out) {
  for (int i = 0; i < 4; ++i) {
    size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return false;
    std::string_view part = s.substr(0, dot);
    if (!AllDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int v = 0;
    for (char c : part) v = v * 10 + (c - '0');
    if (v > 255) return false;
    out[i] = static_cast<std::uint8_t>(v);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  return s.empty();
}

// Colon-separated hex groups, at most one "::", an optional dotted quad as the last 32 bits.
bool ParseIPv6(std::string_view s, std::uint8_t* out) {
  // Appends two bytes for each hex group. In the last part, a final group that contains a dot is
  // read as an IPv4 address and adds four bytes.
  auto parse_groups = [](std::string_view part, std::vector<std::uint8_t>& bytes, bool last) {
    if (part.empty()) return true;
    size_t start = 0;
    for (;;) {
      size_t colon = part.find(':', start);
      const size_t end = colon == std::string_view::npos ? part.size() : colon;
      std::string_view g = part.substr(start, end - start);
      if (last && colon == std::string_view::npos && g.find('.') != std::string_view::npos) {
        std::uint8_t v4[4];
        if (!ParseIPv4(g, v4)) return false;
        bytes.insert(bytes.end(), v4, v4 + 4);
        return true;
      }
      if (g.empty() || g.size() > 4 || !AllHex(g)) return false;
      unsigned v = 0;
      for (char c : g) {
        v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      }
      bytes.push_back(static_cast<std::uint8_t>(v >> 8));
      bytes.push_back(static_cast<std::uint8_t>(v & 0xff));
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  };
  std::vector<std::uint8_t> head, tail;
  size_t gap = s.find("::");
  if (gap == std::string_view::npos) {
    // Without "::", the groups must fill exactly 16 bytes, which means eight groups, or six groups
    // and a dotted quad.
    if (!parse_groups(s, head, true) || head.size() != 16) return false;
  } else {
    if (s.find("::", gap + 1) != std::string_view::npos) return false;
    if (!parse_groups(s.substr(0, gap), head, false) ||
        !parse_groups(s.substr(gap + 2), tail, true)) {
      return false;
    }
    if (head.size() + tail.size() > 14) return false;  // "::" stands for at least one group
  }
  std::fill(out, out + 16, 0);
  std::copy(head.begin(), head.end(), out);
  // The head fills from the front and the tail from the back, with zeros between. "fe80::1" gives
  // fe 80 in bytes 0-1 and 00 01 in bytes 14-15.
  std::copy(tail.begin(), tail.end(), out + 16 - tail.size());
  return true;
}

// "address/length", or a bare address (a single host).
std::optional<IPPrefix> ParsePrefix(std::string_view text) {
  text = TrimView(text);
  IPPrefix p;
  std::string_view addr = text;
  std::string_view len;
  bool has_len = false;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = text.substr(0, slash);
    len = text.substr(slash + 1);
    has_len = true;
  }
  // A colon marks IPv6. A bare address gets its family's full length, 32 or 128. An explicit
  // length may have at most three digits and may not exceed that maximum.
  p.v6 = addr.find(':') != std::string_view::npos;
  if (p.v6 ? !ParseIPv6(addr, p.addr.data()) : !ParseIPv4(addr, p.addr.data())) {
    return std::nullopt;
  }
  const int max_len = p.v6 ? 128 : 32;
  p.len = max_len;
  if (has_len) {
    if (!AllDigits(len) || len.size() > 3) return std::nullopt;
    p.len = 0;
    for (char c : len) p.len = p.len * 10 + (c - '0');
    if (p.len > max_len) return std::nullopt;
  }
  return p;
}

std::optional<IPPrefix> ParseAddress(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return std::nullopt;
  return ParsePrefix(text);
}

// Whether two prefixes share an address: they agree on the shorter one's leading bits.
bool Overlaps(const IPPrefix& a, const IPPrefix& b) {
  if (a.v6 != b.v6) return false;
  int bits = std::min(a.len, b.len);
  // Compares whole bytes, then the high bits of a last partial byte. For a length of 20, bytes 0
  // and 1 are compared in full and byte 2 under mask 0xf0. A length of 0 overlaps every prefix of
  // its family.
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.addr[i] & mask) != (b.addr[i] & mask)) return false;
  }
  return true;
}

// The tunnel's candidates after the defaults: every /30 (IPv4) and /126 (IPv6) of two blocks of
// 256 addresses each that no container runtime, CGNAT or VPN service allocates by default and
// that home and office networks rarely use.
std::vector<std::string> TunCandidates(bool v6) {
  std::vector<std::string> out = {std::string(v6 ? kTunAddress6 : kTunAddress4)};
  for (int block = 0; block < 2; ++block) {
    for (int host = 1; host < 256; host += 4) {
      if (v6) {
        out.push_back(StrFormat("fd4c:6f64:7374:%d::%x/126", block + 1, host));
      } else {
        out.push_back(StrFormat(block == 0 ? "10.198.87.%d/30" : "172.16.233.%d/30", host));
      }
    }
  }
  return out;
}

// The tunnel's own prefix: the right family and no wider than the helper lets a tunnel be.
Status CheckTunPrefix(const std::string& text, bool v6) {
  auto p = ParsePrefix(text);
  // A slash is required, because a bare address would parse as /32 or /128. The family must match,
  // and the length must be /24 to /30 for IPv4 or /64 to /126 for IPv6.
  const bool ok = p && text.find('/') != std::string::npos && p->v6 == v6 &&
                  (v6 ? p->len >= 64 && p->len <= 126 : p->len >= 24 && p->len <= 30);
  if (!ok) {
    return Fail(StrFormat("tun: address%c \"%s\": not an %s prefix of %s", v6 ? '6' : '4',
                          text.c_str(), v6 ? "IPv6" : "IPv4", v6 ? "/64 to /126" : "/24 to /30"));
  }
  return Ok();
}

// "1.13.19" → 13; 12 when the text is no 1.x version (the older line's DNS is the safe one).
int CoreMinorVersion(std::string_view version) {
  // Drops a leading "v", requires a major part of "1", and reads up to four digits after the first
  // dot. "v1.12.3" gives 12 and "1.13.19" gives 13, while "2.0", "1.x" and "abc" all give 12.
  version = TrimView(version);
  if (!version.empty() && version[0] == 'v') version.remove_prefix(1);
  size_t dot = version.find('.');
  if (dot == std::string_view::npos || !AllDigits(version.substr(0, dot))) return 12;
  std::string_view rest = version.substr(dot + 1);
  size_t end = 0;
  while (end < rest.size() && end < 4 && rest[end] >= '0' && rest[end] <= '9') ++end;
  if (end == 0 || version.substr(0, dot) != "1") return 12;
  int minor = 0;
  for (size_t i = 0; i < end; ++i) minor = minor * 10 + (rest[i] - '0');
  return minor;
}

constexpr std::string_view kDNSRemoteTag = "dns-remote";
constexpr std::string_view kDNSBootstrapTag = "dns-bootstrap";

// Turns the proxy-mode document into the TUN-mode one.
Status AddTun(json& doc, const TunOptions& tun) {
  // Every input is checked before the document is changed, so a failing call leaves doc in its
  // proxy-mode form.
  const std::string address4(TrimView(tun.address4));
  const std::string address6(TrimView(tun.address6));
  if (auto st = CheckTunPrefix(address4, false); !st) return st;
  if (!address6.empty()) {
    if (auto st = CheckTunPrefix(address6, true); !st) return st;
  }
  const std::string remote(TrimView(tun.remote_dns));
  // The remote DNS is required and must be a bare IP address; the bootstrap may be empty.
  if (!ParseAddress(remote)) {
    return Fail(StrFormat("tun: remote DNS \"%s\": not an IP address", remote.c_str()));
  }
  const std::string bootstrap(TrimView(tun.bootstrap_dns));
  if (!bootstrap.empty() && !ParseAddress(bootstrap)) {
    return Fail(StrFormat("tun: bootstrap DNS \"%s\": not an IP address", bootstrap.c_str()));
  }

  json address = json::array({address4});
  if (!address6.empty()) address.push_back(address6);
  // gVisor is used only when the core has it and the system stack was not asked for. Then kGVisor
  // gives "gvisor" and any other stack gives "mixed".
  const bool gvisor_stack = tun.stack != TunStack::kSystem && tun.core_has_gvisor;
  json inbound = {
      {"type", "tun"},
      {"tag", kTunInboundTag},
      {"interface_name", kTunInterfaceName},
      {"address", std::move(address)},
      {"auto_route", true},
      {"strict_route", true},
      {"iproute2_table_index", kTunRouteTable},
      {"iproute2_rule_index", kTunRuleIndex},
      {"stack", !gvisor_stack                    ? "system"
                : tun.stack == TunStack::kGVisor ? "gvisor"
                                                 : "mixed"},
  };
  // Proxy servers given by address are routed around the tunnel, so that they stay reachable
  // for whatever does not carry the core's own binding (the core's sockets are bound to the
  // physical interface anyway). Servers given by name need no route: only the core dials them.
  json exclude = json::array();
  // Each outbound whose server is an IP literal adds one /32 or /128 host exclusion; two outbounds
  // on the same address add only one. Host names do not parse as addresses and are skipped.
  for (const json& o : doc["outbounds"]) {
    auto server = o.find("server");
    if (server == o.end() || !server->is_string()) continue;
    auto ip = ParseAddress(server->get_ref<const std::string&>());
    if (!ip) continue;
    std::string prefix = server->get<std::string>() + (ip->v6 ? "/128" : "/32");
    if (std::find(exclude.begin(), exclude.end(), prefix) == exclude.end()) {
      exclude.push_back(std::move(prefix));
    }
  }
  if (!exclude.empty()) inbound["route_exclude_address"] = std::move(exclude);
  doc["inbounds"].push_back(std::move(inbound));

  // The bootstrap server is dialled like any core socket: bound to the physical interface and
  // marked, never into the tunnel.
  json resolver;
  // A UDP bootstrap resolver is used when one is given, or when the core's minor version is below
  // 13 (unreadable versions count as 12). Otherwise the core's local resolver is used, and the
  // bootstrap default kTunBootstrapDNS is not needed.
  if (!bootstrap.empty() || CoreMinorVersion(tun.core_version) < 13) {
    resolver = {{"type", "udp"},
                {"tag", kDNSBootstrapTag},
                {"server", bootstrap.empty() ? std::string(kTunBootstrapDNS) : bootstrap}};
  } else {
    resolver = {{"type", "local"}, {"tag", kDNSLocalTag}};
  }
  // Read before resolver is moved into the server list below.
  const std::string resolver_tag = resolver["tag"];
  // Replaces the whole proxy-mode DNS section. Queries go to the remote address over HTTPS through
  // the VPN group, and the resolver added here is the only other server.
  doc["dns"] = {
      {"servers",
       json::array({{{"type", "https"},
                     {"tag", kDNSRemoteTag},
                     {"server", remote},
                     {"detour", kVPNGroupTag}},
                    std::move(resolver)})},
      {"final", kDNSRemoteTag},
  };
  json& route = doc["route"];
  // Only these route members are set; final and rules keep their proxy-mode values.
  route["default_domain_resolver"] = resolver_tag;
  // Binding the core's sockets to the physical interface keeps them out of the tunnel; the
  // mark is how the firewall knows them.
  route["auto_detect_interface"] = true;
  route["default_mark"] = kCoreSocketMark;
  return Ok();
}

}  // namespace

// Returns an empty string when the outbound passes, and otherwise the first reason found. The
// checks run in this order: object, UTF-8, port, TLS and Reality, type-specific fields, transport
// path, then an empty server.
std::string CheckOutboundValues(const json& o) {
  if (!o.is_object()) return "not an object";
  if (!AllTextIsUTF8(o)) return "a text is not valid UTF-8";
  const std::string& type = TextAt(o, "type");
  const std::string& server = TextAt(o, "server");
  if (auto it = o.find("server_port"); it != o.end()) {
    // The core reads ports as unsigned 16-bit numbers.
    bool ok = false;
    // The port must be an integer from 1 to 65535. A float such as 443.0, a string, 0 or 70000
    // fails.
    if (it->is_number_unsigned()) {
      ok = it->get<std::uint64_t>() >= 1 && it->get<std::uint64_t>() <= 65535;
    } else if (it->is_number_integer()) {
      ok = it->get<std::int64_t>() >= 1 && it->get<std::int64_t>() <= 65535;
    }
    if (!ok) {
      return "server_port " + it->dump() + ": not a port (1-65535)";
    }
  }
  if (const json* tls = ObjectAt(o, "tls")) {
    const json* reality = ObjectAt(*tls, "reality");
    const json* utls = ObjectAt(*tls, "utls");
    const bool insecure = tls->value("insecure", false);
    // With insecure set, no name is needed. Otherwise an enabled TLS block needs a server_name or
    // a server address.
    if (tls->value("enabled", false) && !insecure && TextAt(*tls, "server_name").empty() &&
        server.empty()) {
      return "tls: no server_name and no server address";
    }
    if (reality && reality->value("enabled", false)) {
      if (!utls || !utls->value("enabled", false)) return "tls.reality: needs uTLS";
      const std::string& key = TextAt(*reality, "public_key");
      if (!IsRealityPublicKey(key)) {
        return "tls.reality.public_key \"" + key + "\": not 32 bytes of unpadded URL-safe Base64";
      }
      const std::string& short_id = TextAt(*reality, "short_id");
      // Requires an even length, only hex digits and at most 16 characters. "" and "0a1b" pass;
      // "abc" and "0g" fail.
      if (short_id.size() % 2 != 0 || !AllHex(short_id) || short_id.size() > 16) {
        return "tls.reality.short_id \"" + short_id + "\": not up to 8 bytes of hexadecimal";
      }
    }
  }
  if (type == "vless") {
    const std::string& flow = TextAt(o, "flow");
    if (!flow.empty() && flow != kVisionFlow) {
      return "flow \"" + flow + "\": only \"" + std::string(kVisionFlow) + "\" is supported";
    }
    if (TextAt(o, "uuid").empty()) return "uuid: empty";
  } else if (type == "tuic") {
    const std::string& uuid = TextAt(o, "uuid");
    if (!IsUUIDText(uuid)) return "uuid \"" + uuid + "\": not a UUID";
    const std::string& cc = TextAt(o, "congestion_control");
    if (!cc.empty() && cc != "cubic" && cc != "new_reno" && cc != "bbr") {
      return "congestion_control \"" + cc + "\": not cubic, new_reno or bbr";
    }
  } else if (type == "hysteria2") {
    if (const json* obfs = ObjectAt(o, "obfs")) {
      if (TextAt(*obfs, "type") != "salamander") return "obfs.type: only \"salamander\"";
      if (TextAt(*obfs, "password").empty()) return "obfs.password: empty";
    }
  }
  if (const json* transport = ObjectAt(o, "transport")) {
    if (TextAt(*transport, "type") == "httpupgrade") {
      const std::string& path = TextAt(*transport, "path");
      if (!IsEscapedPath(path)) {
        return "transport.path \"" + path + "\": a \"%\" without two hexadecimal digits";
      }
    }
  }
  // Checked last, so an outbound with an empty server reports another bad value first if it has
  // one.
  if (server.empty() && (type == "vless" || type == "tuic" || type == "hysteria2")) {
    return "server: empty";
  }
  return {};
}

std::string asStr(const json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return {};
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string()) return {};
  // The text is trimmed, so a value of only white space reads as empty, and the outbound builders
  // treat it as missing.
  return Trim(it->get_ref<const std::string&>());
}

std::int64_t asInt(const json* obj, std::string_view key, std::int64_t def) {
  if (obj == nullptr || !obj->is_object()) return def;
  auto it = obj->find(key);
  if (it == obj->end()) return def;
  // Only a positive value within the int64 range is returned. Zero, negatives, strings, booleans
  // and values too large give def.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return def;
    }
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v > 0 ? v : def;
  }
  if (it->is_number_float()) {
    // A float is truncated: 443.9 gives 443, while 0.5 truncates to 0 and gives def. A NaN also
    // fails the t >= 1.0 test and gives def.
    double t = std::trunc(it->get<double>());
    // 2^63 is exactly representable; anything at or past it would overflow the conversion.
    if (!(t >= 1.0) || t >= 9223372036854775808.0) return def;
    return static_cast<std::int64_t>(t);
  }
  return def;
}

std::optional<json> makeVLESSRealityOutbound(std::string_view tag, std::string_view server,
                                             std::int64_t port, std::string_view uuid,
                                             std::string_view server_name,
                                             std::string_view public_key, std::string_view short_id,
                                             std::string_view flow) {
  // A port that is not positive, or a missing server, uuid or public key, gives no outbound. An
  // empty flow becomes the Vision flow, and an empty server name becomes
  // kDefaultRealityServerName.
  if (server.empty() || uuid.empty() || public_key.empty() || port <= 0) return std::nullopt;
  return json{
      {"type", "vless"},
      {"tag", tag},
      {"server", server},
      {"server_port", port},
      {"uuid", uuid},
      {"flow", flow.empty() ? kVisionFlow : flow},
      {"tls",
       {{"enabled", true},
        {"server_name", server_name.empty() ? kDefaultRealityServerName : server_name},
        {"utls", UTLSChrome()},
        {"reality", {{"enabled", true}, {"public_key", public_key}, {"short_id", short_id}}}}},
  };
}

OutboundReport InspectProfileOutbounds(const json& profile) {
  OutboundReport report;
  (void)buildProtocolOutbounds(profile, &report);
  return report;
}

json buildOutboundsFromProfile(const json& profile, std::string_view active_tag,
                               OutboundReport* report) {
  std::vector<json> protocol = buildProtocolOutbounds(profile, report);
  std::set<std::string, std::less<>> present;
  // The tags that survived the checks decide which candidates may join a group.
  for (const json& o : protocol) present.insert(o["tag"].get<std::string>());

  json out = json::array();
  for (const Group& g : Groups()) {
    json members = json::array();
    for (std::string_view c : g.candidates) {
      if (present.contains(c)) members.push_back(std::string(c));
    }
    // direct is always the last member, so a group whose candidates all failed still has a route.
    members.push_back(std::string(kTagDirect));
    json group = {{"type", "selector"},
                  {"tag", g.tag},
                  {"outbounds", std::move(members)},
                  {"interrupt_exist_connections", true}};
    // Only the VPN group gets a default, and only when the active tag was built; otherwise no
    // default member is written.
    if (g.tag == kVPNGroupTag && !active_tag.empty() && present.contains(active_tag)) {
      group["default"] = active_tag;
    }
    out.push_back(std::move(group));
  }
  // The output order is the groups, then direct, then the protocol outbounds in building order.
  out.push_back({{"type", "direct"}, {"tag", kTagDirect}, {"connect_timeout", "3s"}});
  for (json& o : protocol) out.push_back(std::move(o));
  return out;
}

Result<std::string> GenerateSingBoxConfig(int control_port, std::string_view secret, int http_port,
                                          int socks_port, std::string_view active_tag,
                                          bool low_data_mode, bool low_data_auto_on_yc,
                                          const std::vector<std::string>& split_processes,
                                          const json& profile, OutboundReport* report,
                                          const TunOptions* tun) {
  // Ports of zero or below fall back to the built-in defaults.
  if (control_port <= 0) control_port = kClashAPIPort;
  if (http_port <= 0) http_port = kHTTPInboundPort;
  if (socks_port <= 0) socks_port = kSOCKSInboundPort;
  // An empty secret is replaced by a new random one, which appears only in the generated text; the
  // caller learns it from there.
  std::string secret_value = secret.empty() ? RotateClashSecret() : std::string(secret);

  // Any exception thrown while the document is built or encoded becomes a "config: encode: ..."
  // error instead of escaping.
  try {
    json doc = {
        {"log", {{"level", "warn"}}},
        {"dns", {{"servers", json::array({{{"type", "local"}, {"tag", kDNSLocalTag}}})}}},
        {"experimental",
         {{"clash_api",
           {{"external_controller",
             std::string(kLoopbackIPv4) + ":" + std::to_string(control_port)},
            {"secret", secret_value}}}}},
        {"inbounds", json::array({
                         {{"type", "http"},
                          {"tag", "http-in"},
                          {"listen", kLoopbackIPv4},
                          {"listen_port", http_port}},
                         {{"type", "socks"},
                          {"tag", "socks-in"},
                          {"listen", kLoopbackIPv4},
                          {"listen_port", socks_port}},
                     })},
        {"outbounds", buildOutboundsFromProfile(profile, active_tag, report)},
        {"route",
         {{"final", kVPNGroupTag},
          {"default_domain_resolver", kDNSLocalTag},
          {"rules", BuildRules(active_tag, low_data_mode, low_data_auto_on_yc, split_processes,
                               tun != nullptr)}}},
    };
    if (tun != nullptr) {
      // The document is returned only after AddTun succeeds. When AddTun fails, nothing is encoded
      // and its error is returned unchanged.
      if (auto st = AddTun(doc, *tun); !st) return Fail(st.error());
    }
    return EncodeJsonIndented(doc);
  } catch (const std::exception& e) {
    return Fail(StrFormat("config: encode: %s", e.what()));
  }
}

Result<TunAddresses> ChooseTunAddresses(const std::vector<std::string>& in_use) {
  std::vector<IPPrefix> taken;
  for (const std::string& entry : in_use) {
    std::string_view text = TrimView(entry);
    // A link-local address may carry its interface: "fe80::1%eth0/64".
    std::string without_zone(text);
    if (size_t pct = without_zone.find('%'); pct != std::string::npos) {
      size_t slash = without_zone.find('/', pct);
      // Erases from the "%" up to the slash, or to the end when there is no slash:
      // "fe80::1%eth0/64" becomes "fe80::1/64".
      without_zone.erase(pct, slash == std::string::npos ? std::string::npos : slash - pct);
    }
    auto p = ParsePrefix(without_zone);
    if (!p) {
      return Fail(StrFormat("tun addresses: \"%s\" is not an IP prefix", entry.c_str()));
    }
    // A /0 entry is left out, so it does not mark every address of its family as taken.
    if (p->len > 0) taken.push_back(*p);
  }
  TunAddresses out;
  // IPv4 is chosen first, then IPv6. In each family the first candidate that overlaps nothing
  // taken wins, and a family with no free candidate fails the whole call.
  for (bool v6 : {false, true}) {
    std::string chosen;
    for (const std::string& candidate : TunCandidates(v6)) {
      const IPPrefix c = *ParsePrefix(candidate);
      if (std::none_of(taken.begin(), taken.end(),
                       [&](const IPPrefix& t) { return Overlaps(c, t); })) {
        chosen = candidate;
        break;
      }
    }
    if (chosen.empty()) {
      return Fail(StrFormat("tun addresses: every %s candidate overlaps a prefix in use",
                            v6 ? "IPv6" : "IPv4"));
    }
    (v6 ? out.address6 : out.address4) = std::move(chosen);
  }
  return out;
}

}  // namespace lodestel::proxycore
