/*
 * Checks a sing-box style JSON configuration the way the real core's decoder and startup would,
 * keeping only what the double needs. ParseCoreConfig parses the text and hands it to
 * CheckDocument, which walks the top-level sections in a fixed order (log, dns, inbounds,
 * outbounds, route, experimental) through per-object checkers. The checkers refuse through Refuse,
 * which throws CheckError; ParseCoreConfig catches it and turns it into an Error carrying a path
 * such as "outbounds[2].tls: ...". The CoreConfig that comes out keeps inbounds, outbounds, rules,
 * the final outbound and the Clash API fields. CheckStartable then replays the startup checks that
 * only fail when services start, and CheckCoreConfig runs both in that order.
 */
#include "core_config.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cctype>
#include <cmath>
#include <initializer_list>
#include <map>
#include <set>
#include <stdexcept>

#include "base/json_util.h"
#include "base/strings.h"

namespace lodestel::fakecore {

namespace {

// Thrown inside the checker only; ParseCoreConfig turns it into an Error.
struct CheckError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds "path: what", or just `what` when the path is empty (the document root), so
// Refuse("log.level", "x") throws "log.level: x". It never returns, so every checker can call it
// mid-expression and rely on ParseCoreConfig to catch the CheckError.
[[noreturn]] void Refuse(const std::string& path, const std::string& what) {
  throw CheckError(path.empty() ? what : path + ": " + what);
}

// Adds the quotes with no escaping; the result only goes into error messages.
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

// For each key of `obj`, scans `known` linearly and refuses the first key that is missing from it,
// in the JSON object's iteration order. Callers make sure `obj` is an object first, through
// RequireObject or an is_object test.
void CheckKnownFields(const json& obj, const std::string& path,
                      const std::vector<std::string_view>& known) {
  for (const auto& [key, value] : obj.items()) {
    bool found = false;
    for (std::string_view k : known) found = found || k == key;
    if (!found) Refuse(path, "json: unknown field " + Quote(key));
  }
}

// Returns the same reference, so a caller can check and bind in one step, as the dns.servers loop
// does.
const json& RequireObject(const json& v, const std::string& path) {
  if (!v.is_object())
    Refuse(path, "json: cannot unmarshal " + std::string(v.type_name()) + " into object");
  return v;
}

// Members that are absent or null read as their zero value, as the Go decoder does.
const json* Member(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absent or null gives "". Any other non-string is refused under "path.key", e.g.
// "outbounds[0].type" when type is a number.
std::string GetString(const json& obj, std::string_view key, const std::string& path) {
  const json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) {
    Refuse(path + "." + std::string(key),
           "json: cannot unmarshal " + std::string(v->type_name()) + " into string");
  }
  return v->get<std::string>();
}

// Absent or null gives false. Strings such as "true" are refused, not converted.
bool GetBool(const json& obj, std::string_view key, const std::string& path) {
  const json* v = Member(obj, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) {
    Refuse(path + "." + std::string(key),
           "json: cannot unmarshal " + std::string(v->type_name()) + " into bool");
  }
  return v->get<bool>();
}

// A JSON number that fits an unsigned 16-bit field.
int GetUint16(const json& obj, std::string_view key, const std::string& path) {
  const json* v = Member(obj, key);
  if (v == nullptr) return 0;
  std::string p = path + "." + std::string(key);
  if (!v->is_number()) {
    Refuse(p, "json: cannot unmarshal " + std::string(v->type_name()) + " into uint16");
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    Refuse(p, "json: cannot unmarshal number " + std::to_string(d) + " into uint16");
  }
  // Only a signed integer can be negative; once this test passes the value is non-negative, so
  // reading it as uint64_t below is exact.
  if (v->is_number_integer() && !v->is_number_unsigned() && v->get<std::int64_t>() < 0) {
    Refuse(p, "json: cannot unmarshal number " + v->dump() + " into uint16");
  }
  // Example: 65535 passes and 65536 is refused with the dumped number in the message.
  if (v->get<std::uint64_t>() > 65535) {
    Refuse(p, "json: cannot unmarshal number " + v->dump() + " into uint16");
  }
  return static_cast<int>(v->get<std::uint64_t>());
}

// sing-box's listable fields take one value or a list of values.
template <typename T, typename Fn>
std::vector<T> GetListable(const json& obj, std::string_view key, const std::string& path,
                           Fn&& one) {
  std::vector<T> out;
  const json* v = Member(obj, key);
  if (v == nullptr) return out;
  std::string p = path + "." + std::string(key);
  if (v->is_array()) {
    for (size_t i = 0; i < v->size(); ++i) {
      out.push_back(one((*v)[i], p + "[" + std::to_string(i) + "]"));
    }
  } else {
    out.push_back(one(*v, p));
  }
  return out;
}

// Converter for GetListable; unlike GetString, a null element is not skipped but refused, because
// it reaches here directly.
std::string AsString(const json& v, const std::string& p) {
  if (!v.is_string()) {
    Refuse(p, "json: cannot unmarshal " + std::string(v.type_name()) + " into string");
  }
  return v.get<std::string>();
}

// Accepts only integers from 0 to 65535 inclusive; floats such as 80.0 and negatives are refused
// with the dumped value.
int AsPort(const json& v, const std::string& p) {
  if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) ||
      v.get<std::uint64_t>() > 65535) {
    Refuse(p, "json: cannot unmarshal " + v.dump() + " into uint16");
  }
  return static_cast<int>(v.get<std::uint64_t>());
}

// Tries IPv4 first, then IPv6. Brackets, as in "[::1]", make both parses fail, so such a listen
// address is refused.
bool IsIPLiteral(std::string_view s) {
  std::string str(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, str.c_str(), buf) == 1 || inet_pton(AF_INET6, str.c_str(), buf) == 1;
}

// Go's time.ParseDuration for the forms a configuration uses: "3s", "500ms", "1m30s", "1.5s".
std::chrono::milliseconds ParseDuration(const std::string& s, const std::string& path) {
  auto bad = [&] { Refuse(path, "time: invalid duration " + Quote(s)); };
  if (s.empty()) bad();
  // Bare "0" is the one unitless value allowed; "5" alone fails as a missing unit.
  if (s == "0") return std::chrono::milliseconds(0);
  double total_ms = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    if (i == start) bad();
    // A run made only of dots makes std::stod throw, and ParseCoreConfig reports that with its
    // "decode config: " prefix instead of as a duration error.
    double n = std::stod(s.substr(start, i - start));
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(ustart, i - ustart);
    static const std::map<std::string, double> kUnits = {
        {"ns", 1e-6}, {"us", 1e-3}, {"\xC2\xB5s", 1e-3}, {"ms", 1},
        {"s", 1e3},   {"m", 60e3},  {"h", 3600e3}};
    auto it = kUnits.find(unit);
    if (it == kUnits.end()) {
      Refuse(path, unit.empty() ? "time: missing unit in duration " + Quote(s)
                                : "time: unknown unit " + Quote(unit) + " in duration " + Quote(s));
    }
    total_ms += n * it->second;
  }
  // Rounds to whole milliseconds, half away from zero: "500us" is 0.5 ms and becomes 1 ms, while
  // "1ns" becomes 0.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(total_ms)));
}

// Go's base64.RawURLEncoding: URL alphabet, no padding.
bool DecodeRawURLBase64Length(const std::string& s, size_t* out_len) {
  for (char c : s) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    if (!ok) return false;
  }
  if (s.size() % 4 == 1) return false;
  *out_len = s.size() * 6 / 8;
  return true;
}

// An empty string counts as hex, which lets an empty reality short_id pass.
bool IsHex(const std::string& s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// gofrs/uuid's FromString: canonical or 32 bare hex digits, either one braced or after
// "urn:uuid:".
bool IsUUID(std::string s) {
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
  } else if (StartsWith(s, "urn:uuid:")) {
    s = s.substr(9);
  }
  std::string hex;
  if (s.size() == 36) {
    for (size_t i = 0; i < s.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (s[i] == '-')) return false;
      if (!dash) hex.push_back(s[i]);
    }
  } else if (s.size() == 32) {
    hex = s;
  } else {
    return false;
  }
  return IsHex(hex);
}

// Key sets of the objects this double decodes, as sing-box 1.12's option structs declare them
// (option/*.go); sing-box refuses any other key at every level.
using Keys = std::vector<std::string_view>;
// Expanded inline into every key list of an outbound or DNS server that can dial, so those lists
// stay in step.
#define LODESTEL_DIALER_KEYS                                                                       \
  "detour", "bind_interface", "inet4_bind_address", "inet6_bind_address", "protect_path",          \
      "routing_mark", "reuse_addr", "netns", "connect_timeout", "tcp_fast_open", "tcp_multi_path", \
      "udp_fragment", "domain_resolver", "network_strategy", "network_type",                       \
      "fallback_network_type", "fallback_delay", "domain_strategy"
// Shared by the http, mixed and socks inbounds, each of which adds its own keys after it.
#define LODESTEL_LISTEN_KEYS                                                                       \
  "type", "tag", "listen", "listen_port", "bind_interface", "routing_mark", "reuse_addr", "netns", \
      "tcp_keep_alive", "tcp_keep_alive_interval", "tcp_fast_open", "tcp_multi_path",              \
      "udp_fragment", "udp_timeout", "proxy_protocol", "proxy_protocol_accept_no_header", "sniff", \
      "sniff_override_destination", "sniff_timeout", "domain_strategy",                            \
      "udp_disable_domain_unmapping", "detour", "users", "domain_resolver"
// Also used for "mixed" inbounds.
const Keys kHTTPInboundKeys = {LODESTEL_LISTEN_KEYS, "set_system_proxy", "tls"};
const Keys kSocksInboundKeys = {LODESTEL_LISTEN_KEYS};
// The legacy fields are listed so that they get past the unknown-field check; CheckInbound then
// refuses them with the deprecation message when they are set.
const Keys kTunInboundKeys = {"type",
                              "tag",
                              "interface_name",
                              "mtu",
                              "address",
                              "auto_route",
                              "iproute2_table_index",
                              "iproute2_rule_index",
                              "auto_redirect",
                              "auto_redirect_input_mark",
                              "auto_redirect_output_mark",
                              "auto_redirect_iproute2_fallback_rule_index",
                              "loopback_address",
                              "strict_route",
                              "route_address",
                              "route_address_set",
                              "route_exclude_address",
                              "route_exclude_address_set",
                              "include_interface",
                              "exclude_interface",
                              "include_uid",
                              "include_uid_range",
                              "exclude_uid",
                              "exclude_uid_range",
                              "include_android_user",
                              "include_package",
                              "exclude_package",
                              "udp_timeout",
                              "stack",
                              "platform",
                              "gso",
                              "inet4_address",
                              "inet6_address",
                              "inet4_route_address",
                              "inet6_route_address",
                              "inet4_route_exclude_address",
                              "inet6_route_exclude_address",
                              "endpoint_independent_nat",
                              "sniff",
                              "sniff_override_destination",
                              "sniff_timeout",
                              "domain_strategy",
                              "udp_disable_domain_unmapping",
                              "detour"};
// The override keys are known here so that CheckOutbound can refuse them with the specific
// deprecation message rather than as unknown fields.
const Keys kDirectKeys = {
    "type", "tag", LODESTEL_DIALER_KEYS, "override_address", "override_port", "proxy_protocol"};
const Keys kVLESSKeys = {"type",      "tag",       "server",          "server_port",
                         "uuid",      "flow",      "network",         "tls",
                         "multiplex", "transport", "packet_encoding", LODESTEL_DIALER_KEYS};
const Keys kHysteria2Keys = {"type",         "tag",
                             "server",       "server_port",
                             "server_ports", "hop_interval",
                             "up_mbps",      "down_mbps",
                             "obfs",         "password",
                             "network",      "tls",
                             "brutal_debug", LODESTEL_DIALER_KEYS};
const Keys kTUICKeys = {"type",
                        "tag",
                        "server",
                        "server_port",
                        "uuid",
                        "password",
                        "congestion_control",
                        "udp_relay_mode",
                        "udp_over_stream",
                        "zero_rtt_handshake",
                        "heartbeat",
                        "network",
                        "tls",
                        LODESTEL_DIALER_KEYS};
// Only "utls" and "reality" get their own nested key checks in CheckOutboundTLS; the contents of
// the other nested blocks, such as "ech", are not examined.
const Keys kOutboundTLSKeys = {"enabled",          "disable_sni",   "server_name",
                               "insecure",         "alpn",          "min_version",
                               "max_version",      "cipher_suites", "certificate",
                               "certificate_path", "fragment",      "fragment_fallback_delay",
                               "record_fragment",  "ech",           "utls",
                               "reality"};
// Only servers typed "local" have their keys checked; other DNS server types are only checked
// against kDNSServerTypes.
const Keys kLocalDNSServerKeys = {"type", "tag", LODESTEL_DIALER_KEYS};
const Keys kDNSKeys = {"servers",        "rules",         "final",          "reverse_mapping",
                       "strategy",       "disable_cache", "disable_expire", "independent_cache",
                       "cache_capacity", "client_subnet", "fakeip"};
const Keys kRouteKeys = {"geoip",
                         "geosite",
                         "rules",
                         "rule_set",
                         "final",
                         "find_process",
                         "auto_detect_interface",
                         "override_android_vpn",
                         "default_interface",
                         "default_mark",
                         "default_domain_resolver",
                         "default_network_strategy",
                         "default_network_type",
                         "default_fallback_network_type",
                         "default_fallback_delay"};
// The match keys every rule accepts whatever its action; each action list below adds its own keys
// to them.
#define LODESTEL_RULE_KEYS                                                                     \
  "type", "inbound", "ip_version", "network", "auth_user", "protocol", "client", "domain",     \
      "domain_suffix", "domain_keyword", "domain_regex", "geosite", "source_geoip", "geoip",   \
      "source_ip_cidr", "source_ip_is_private", "ip_cidr", "ip_is_private", "source_port",     \
      "source_port_range", "port", "port_range", "process_name", "process_path",               \
      "process_path_regex", "package_name", "user", "user_id", "clash_mode", "network_type",   \
      "network_is_expensive", "network_is_constrained", "wifi_ssid", "wifi_bssid", "rule_set", \
      "rule_set_ip_cidr_match_source", "invert", "rule_set_ipcidr_match_source", "action"
#define LODESTEL_ROUTE_OPTION_KEYS                                                  \
  "override_address", "override_port", "network_strategy", "fallback_delay",        \
      "udp_disable_domain_unmapping", "udp_connect", "udp_timeout", "tls_fragment", \
      "tls_fragment_fallback_delay", "tls_record_fragment"
// Only the route action accepts "outbound", so an "outbound" on a reject or hijack-dns rule is
// refused as an unknown field.
const Keys kRouteRuleKeys = {LODESTEL_RULE_KEYS, "outbound", LODESTEL_ROUTE_OPTION_KEYS};
// Used for every action other than route, reject and hijack-dns: route-options, sniff, resolve and
// direct.
const Keys kRouteOptionsRuleKeys = {LODESTEL_RULE_KEYS, LODESTEL_ROUTE_OPTION_KEYS};
const Keys kRejectRuleKeys = {LODESTEL_RULE_KEYS, "method", "no_drop"};
const Keys kHijackDNSRuleKeys = {LODESTEL_RULE_KEYS};
const Keys kExperimentalKeys = {"cache_file", "clash_api", "v2ray_api", "debug"};
const Keys kDomainResolverKeys = {"server", "strategy", "disable_cache", "rewrite_ttl",
                                  "client_subnet"};

// Types outside this set are refused. Of the ones inside it, only http, mixed, socks and tun get a
// key check.
const std::set<std::string, std::less<>> kInboundTypes = {
    "direct",    "mixed", "socks",    "http",      "shadowsocks", "vmess",
    "trojan",    "naive", "hysteria", "shadowtls", "vless",       "tuic",
    "hysteria2", "tun",   "redirect", "tproxy",    "anytls"};
// Wireguard is listed so that it reaches its removal message instead of "unknown outbound type".
// Only direct, selector, urltest, vless, hysteria2 and tuic get field checks; the other types are
// accepted with just their type and tag read.
const std::set<std::string, std::less<>> kOutboundTypes = {
    "direct",      "block", "selector", "urltest",   "socks",    "http",
    "shadowsocks", "vmess", "trojan",   "wireguard", "hysteria", "hysteria2",
    "shadowtls",   "vless", "tuic",     "tor",       "ssh",      "anytls"};
const std::set<std::string, std::less<>> kDNSServerTypes = {
    "local", "hosts", "tcp",  "udp",    "tls",       "quic",
    "https", "h3",    "dhcp", "fakeip", "tailscale", "resolved"};
// Consulted only when uTLS is enabled and a fingerprint is given; an empty fingerprint passes.
const std::set<std::string, std::less<>> kUTLSFingerprints = {"chrome",
                                                              "chrome_psk",
                                                              "chrome_psk_shuffle",
                                                              "chrome_padding_psk_shuffle",
                                                              "chrome_pq",
                                                              "chrome_pq_psk",
                                                              "firefox",
                                                              "edge",
                                                              "safari",
                                                              "360",
                                                              "qq",
                                                              "ios",
                                                              "android",
                                                              "random",
                                                              "randomized"};
// "bypass" is new in 1.13; 1.12 refuses it.
const std::set<std::string, std::less<>> kRuleActions = {
    "route", "route-options", "reject", "hijack-dns", "sniff", "resolve", "direct"};

// The one fact the callers need back: hysteria2 and tuic refuse an outbound without enabled TLS.
struct TLSInfo {
  bool enabled = false;
};

// Takes the whole outbound object, not just its tls member, because the server-name fallback reads
// the outbound's "server". An absent or null tls member returns enabled = false without further
// checks.
TLSInfo CheckOutboundTLS(const json& outbound, const std::string& path) {
  TLSInfo info;
  const json* tls = Member(outbound, "tls");
  if (tls == nullptr) return info;
  std::string p = path + ".tls";
  RequireObject(*tls, p);
  CheckKnownFields(*tls, p, kOutboundTLSKeys);
  info.enabled = GetBool(*tls, "enabled", p);
  std::string server_name = GetString(*tls, "server_name", p);
  bool insecure = GetBool(*tls, "insecure", p);
  // The list is thrown away; the call only refuses an alpn that is neither a string nor an array
  // of strings.
  GetListable<std::string>(*tls, "alpn", p, AsString);
  // common/tls/std_client.go and utls_client.go: the name falls back to the server address.
  if (info.enabled && server_name.empty() && !insecure &&
      GetString(outbound, "server", path).empty()) {
    Refuse(path, "missing server_name or insecure=true");
  }

  bool utls_enabled = false;
  if (const json* utls = Member(*tls, "utls")) {
    std::string up = p + ".utls";
    RequireObject(*utls, up);
    CheckKnownFields(*utls, up, {"enabled", "fingerprint"});
    utls_enabled = GetBool(*utls, "enabled", up);
    std::string fp = GetString(*utls, "fingerprint", up);
    if (utls_enabled && !fp.empty() && !kUTLSFingerprints.contains(fp)) {
      Refuse(up, "unknown uTLS fingerprint: " + fp);
    }
  }
  if (const json* reality = Member(*tls, "reality")) {
    std::string rp = p + ".reality";
    RequireObject(*reality, rp);
    CheckKnownFields(*reality, rp, {"enabled", "public_key", "short_id"});
    // Reality keys are checked only when it is enabled; a disabled reality block may hold anything
    // the key check allows.
    if (GetBool(*reality, "enabled", rp)) {
      // uTLS must already be enabled in the same tls block, because the utls block is read before
      // this one.
      if (!utls_enabled) Refuse(rp, "uTLS is required by reality client");
      std::string key = GetString(*reality, "public_key", rp);
      // Go's base64 decoder skips line breaks.
      std::erase_if(key, [](char c) { return c == '\r' || c == '\n'; });
      size_t len = 0;
      if (!DecodeRawURLBase64Length(key, &len)) {
        Refuse(rp + ".public_key", "decode public_key: illegal base64 data");
      }
      // A 32-byte key takes 43 unpadded characters; 42 or 44 characters fail here.
      if (len != 32) Refuse(rp + ".public_key", "invalid public_key");
      std::string short_id = GetString(*reality, "short_id", rp);
      // An odd length or a non-hex character is refused with the decoder's message, before the
      // length cap below.
      if (short_id.size() % 2 != 0 || !IsHex(short_id)) {
        Refuse(rp + ".short_id", "decode short_id: encoding/hex: invalid byte");
      }
      // More than 16 hex digits means more than 8 bytes.
      if (short_id.size() > 16) Refuse(rp + ".short_id", "invalid short_id");
    }
  }
  return info;
}

// Absent server or port leave "" and 0. ReachOutbound in the API server treats either of these as
// a failed dial.
void CheckServerFields(const json& o, const std::string& path, OutboundSpec& outbound) {
  outbound.server = GetString(o, "server", path);
  outbound.server_port = GetUint16(o, "server_port", path);
}

// The tag may stay empty here; CheckDocument fills in the index tag and checks uniqueness.
OutboundSpec CheckOutbound(const json& o, const std::string& path) {
  RequireObject(o, path);
  OutboundSpec outbound;
  outbound.type = GetString(o, "type", path);
  outbound.tag = GetString(o, "tag", path);
  if (outbound.type.empty()) Refuse(path, "missing outbound type");
  if (!kOutboundTypes.contains(outbound.type))
    Refuse(path, "unknown outbound type: " + outbound.type);

  if (outbound.type == "wireguard") {
    Refuse(path,
           "WireGuard outbound is deprecated in sing-box 1.11.0 and removed in sing-box 1.13.0, "
           "use WireGuard endpoint instead");
  }
  if (outbound.type == "direct") {
    CheckKnownFields(o, path, kDirectKeys);
    // Member skips nulls, so an override field set to null is not refused.
    if (Member(o, "override_address") || Member(o, "override_port")) {
      Refuse(path,
             "destination override fields in direct outbound are deprecated in sing-box 1.11.0 "
             "and removed in sing-box 1.13.0, use route options instead");
    }
    std::string timeout = GetString(o, "connect_timeout", path);
    // connect_timeout is parsed only for direct outbounds. Other types list it among their dialer
    // keys but never read it.
    if (!timeout.empty())
      outbound.connect_timeout = ParseDuration(timeout, path + ".connect_timeout");
  } else if (outbound.type == "selector" || outbound.type == "urltest") {
    CheckKnownFields(o, path,
                     outbound.type == "selector"
                         ? std::vector<std::string_view>{"type", "tag", "outbounds", "default",
                                                         "interrupt_exist_connections"}
                         : std::vector<std::string_view>{"type", "tag", "outbounds", "url",
                                                         "interval", "tolerance", "idle_timeout",
                                                         "interrupt_exist_connections"});
    // Members keep their order, which decides which member CheckStartable follows first.
    outbound.members = GetListable<std::string>(o, "outbounds", path, AsString);
    // Refuses an empty array as well as an absent or null "outbounds".
    if (outbound.members.empty()) Refuse(path, "missing tags");
    if (outbound.type == "selector") {
      outbound.default_member = GetString(o, "default", path);
      outbound.interrupt_exist_connections = GetBool(o, "interrupt_exist_connections", path);
      // A `default` that is not a member is refused only when the selector starts.
    }
  } else if (outbound.type == "vless") {
    CheckKnownFields(o, path, kVLESSKeys);
    CheckServerFields(o, path, outbound);
    // Any text is a VLESS user id: one that is not a UUID is mapped through UUIDv5.
    GetString(o, "uuid", path);
    std::string flow = GetString(o, "flow", path);
    if (!flow.empty() && flow != "xtls-rprx-vision") Refuse(path, "unsupported flow: " + flow);
    CheckOutboundTLS(o, path);
    if (const json* transport = Member(o, "transport")) {
      std::string tp = path + ".transport";
      RequireObject(*transport, tp);
      std::string type = GetString(*transport, "type", tp);
      if (type == "httpupgrade") {
        CheckKnownFields(*transport, tp, {"type", "host", "path", "headers"});
        GetString(*transport, "host", tp);
        std::string up = GetString(*transport, "path", tp);
        // Each '%' must be followed by two hex digits, and `i += 2` skips them so that the digits
        // are not checked again. Example: "/a%2" fails at the '%' and quotes "%2" in the message;
        // "/a%41" passes.
        for (size_t i = 0; i < up.size(); ++i) {
          if (up[i] != '%') continue;
          if (i + 2 >= up.size() || !std::isxdigit(static_cast<unsigned char>(up[i + 1])) ||
              !std::isxdigit(static_cast<unsigned char>(up[i + 2]))) {
            Refuse(tp, "parse path: invalid URL escape " +
                           Quote(up.substr(i, std::min<size_t>(3, up.size() - i))));
          }
          i += 2;
        }
      } else if (type != "http" && type != "ws" && type != "quic" && type != "grpc") {
        Refuse(tp, "unknown transport type: " + type);
      }
    }
  } else if (outbound.type == "hysteria2") {
    CheckKnownFields(o, path, kHysteria2Keys);
    CheckServerFields(o, path, outbound);
    GetString(o, "password", path);
    // The TLS block is checked in full before this test, so a malformed tls is reported before
    // "TLS required".
    if (!CheckOutboundTLS(o, path).enabled) Refuse(path, "TLS required");
    if (const json* obfs = Member(o, "obfs")) {
      std::string op = path + ".obfs";
      RequireObject(*obfs, op);
      CheckKnownFields(*obfs, op, {"type", "password"});
      std::string type = GetString(*obfs, "type", op);
      // The password is tested before the type, so an obfs block with neither reports the missing
      // password.
      if (GetString(*obfs, "password", op).empty()) Refuse(op, "missing obfs password");
      if (type != "salamander") Refuse(op, "unknown obfs type: " + type);
    }
  } else if (outbound.type == "tuic") {
    CheckKnownFields(o, path, kTUICKeys);
    CheckServerFields(o, path, outbound);
    // Unlike vless, tuic needs a real UUID in one of the forms IsUUID accepts; absent or null
    // reads as "" and is refused.
    if (!IsUUID(GetString(o, "uuid", path))) Refuse(path + ".uuid", "invalid uuid");
    GetString(o, "password", path);
    std::string cc = GetString(o, "congestion_control", path);
    if (!cc.empty() && cc != "cubic" && cc != "new_reno" && cc != "bbr") {
      Refuse(path, "unknown congestion control algorithm: " + cc);
    }
    if (!CheckOutboundTLS(o, path).enabled) Refuse(path, "TLS required");
  }
  return outbound;
}

// Only type, tag, listen, listen_port and, for tun, stack are kept; the rest is only validated.
InboundSpec CheckInbound(const json& in, const std::string& path) {
  RequireObject(in, path);
  InboundSpec inbound;
  inbound.type = GetString(in, "type", path);
  inbound.tag = GetString(in, "tag", path);
  if (inbound.type.empty()) Refuse(path, "missing inbound type");
  if (!kInboundTypes.contains(inbound.type)) Refuse(path, "unknown inbound type: " + inbound.type);
  if (inbound.type == "http" || inbound.type == "mixed")
    CheckKnownFields(in, path, kHTTPInboundKeys);
  if (inbound.type == "socks") CheckKnownFields(in, path, kSocksInboundKeys);
  if (inbound.type == "tun") {
    CheckKnownFields(in, path, kTunInboundKeys);
    // Decoded, then refused when the inbound is built (protocol/tun/inbound.go) when set to
    // anything but the zero value. Of the legacy inbound fields only 1.12 still reads them; the
    // double refuses them as 1.13 and later do.
    auto set = [&](std::string_view k) {
      const json* v = Member(in, k);
      return v != nullptr && *v != false && *v != "" && *v != 0 && *v != json::array();
    };
    for (std::string_view k : {"inet4_address", "inet6_address", "inet4_route_address",
                               "inet6_route_address", "inet4_route_exclude_address",
                               "inet6_route_exclude_address"}) {
      if (set(k)) {
        Refuse(path, "legacy tun address fields are deprecated in sing-box 1.10.0 and removed "
                     "in sing-box 1.12.0");
      }
    }
    // GetBool refuses a non-boolean gso before its value is looked at.
    if (GetBool(in, "gso", path)) {
      Refuse(path, "GSO option in tun is deprecated in sing-box 1.11.0 and removed in sing-box "
                   "1.12.0");
    }
    for (std::string_view k : {"sniff", "sniff_override_destination", "sniff_timeout",
                               "domain_strategy", "udp_disable_domain_unmapping", "detour"}) {
      if (set(k)) {
        Refuse(path, "legacy inbound fields are deprecated in sing-box 1.11.0 and removed in "
                     "sing-box 1.13.0");
      }
    }
    // Read only to refuse non-string elements; addresses are not kept.
    GetListable<std::string>(in, "address", path, AsString);
    GetListable<std::string>(in, "route_exclude_address", path, AsString);
    // Kept so that CheckStartable can check it later; an unknown stack is a start error, not a
    // decode error.
    inbound.stack = GetString(in, "stack", path);
  }
  inbound.listen = GetString(in, "listen", path);
  // Empty means the default listen address; anything else must be a bare IPv4 or IPv6 literal.
  if (!inbound.listen.empty() && !IsIPLiteral(inbound.listen)) {
    Refuse(path + ".listen", "ParseAddr(" + Quote(inbound.listen) + "): unable to parse IP");
  }
  inbound.listen_port = GetUint16(in, "listen_port", path);
  return inbound;
}

RuleSpec CheckRule(const json& r, const std::string& path) {
  RequireObject(r, path);
  RuleSpec rule;
  // The list fields are read before the action is known, so a badly typed port is refused even on
  // a rule that also has an unknown key.
  rule.ports = GetListable<int>(r, "port", path, AsPort);
  rule.domain_suffixes = GetListable<std::string>(r, "domain_suffix", path, AsString);
  rule.process_names = GetListable<std::string>(r, "process_name", path, AsString);
  rule.outbound = GetString(r, "outbound", path);
  rule.action = GetString(r, "action", path);
  // A rule without "action" is a route rule, so it needs an outbound and gets the route key list.
  if (rule.action.empty()) rule.action = "route";
  if (!kRuleActions.contains(rule.action)) Refuse(path, "unknown rule action: " + rule.action);
  if (rule.action == "route") {
    CheckKnownFields(r, path, kRouteRuleKeys);
  } else if (rule.action == "reject") {
    CheckKnownFields(r, path, kRejectRuleKeys);
  } else if (rule.action == "hijack-dns") {
    CheckKnownFields(r, path, kHijackDNSRuleKeys);
  } else {
    CheckKnownFields(r, path, kRouteOptionsRuleKeys);
  }
  std::string type = GetString(r, "type", path);
  // Only default rules are supported; "logical" and any other type are refused.
  if (!type.empty() && type != "default") Refuse(path, "unknown rule type: " + type);
  // The outbound is not checked against the outbounds list; such a rule loads, as the comment in
  // CheckDocument notes.
  if (rule.action == "route" && rule.outbound.empty()) Refuse(path, "missing outbound");
  if (rule.action == "reject") {
    std::string method = GetString(r, "method", path);
    // Empty, "default" and "drop" pass; no_drop is only key-checked, never read.
    if (!method.empty() && method != "default" && method != "drop") {
      Refuse(path, "unknown reject method: " + method);
    }
  }
  return rule;
}

HostPort ParseHostPort(const std::string& s, const std::string& path) {
  HostPort hp;
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) Refuse(path, "address " + s + ": missing port in address");
  std::string host = s.substr(0, colon);
  std::string port = s.substr(colon + 1);
  if (StartsWith(host, "[") && host.size() >= 2 && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // At most five digits are allowed before std::stoi, so its result always fits an int. The range
  // check below then refuses values such as 99999.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    Refuse(path, "address " + s + ": invalid port");
  }
  hp.host = host;
  hp.port = std::stoi(port);
  if (hp.port > 65535) Refuse(path, "address " + s + ": invalid port");
  return hp;
}

// Errors come in section order, not in the order of the JSON text: a bad route is never reported
// if the inbounds already fail. dns_tags must be complete before the route section, which looks
// resolver names up in it.
CoreConfig CheckDocument(const json& doc) {
  RequireObject(doc, "");
  CheckKnownFields(doc, "",
                   {"$schema", "log", "dns", "ntp", "certificate", "endpoints", "inbounds",
                    "outbounds", "route", "services", "experimental"});
  CoreConfig cfg;

  if (const json* log = Member(doc, "log")) {
    RequireObject(*log, "log");
    CheckKnownFields(*log, "log", {"disabled", "level", "output", "timestamp"});
    std::string level = GetString(*log, "level", "log");
    static const std::set<std::string, std::less<>> kLevels = {
        "", "trace", "debug", "info", "warn", "warning", "error", "fatal", "panic"};
    // An empty level passes, being the zero value.
    if (!kLevels.contains(level)) Refuse("log.level", "not a valid logrus Level: " + Quote(level));
  }

  std::set<std::string, std::less<>> dns_tags;
  if (const json* dns = Member(doc, "dns")) {
    RequireObject(*dns, "dns");
    CheckKnownFields(*dns, "dns", kDNSKeys);
    if (const json* servers = Member(*dns, "servers")) {
      if (!servers->is_array()) Refuse("dns.servers", "json: cannot unmarshal into array");
      for (size_t i = 0; i < servers->size(); ++i) {
        std::string p = "dns.servers[" + std::to_string(i) + "]";
        const json& s = RequireObject((*servers)[i], p);
        std::string type = GetString(s, "type", p);
        std::string tag = GetString(s, "tag", p);
        // Untyped servers are the legacy format, which 1.12 still reads with a warning.
        if (!type.empty() && !kDNSServerTypes.contains(type)) {
          Refuse(p, "unknown DNS server type: " + type);
        }
        if (type == "local") CheckKnownFields(s, p, kLocalDNSServerKeys);
        // Empty tags are not tracked, so any number of untagged DNS servers are allowed.
        if (!tag.empty() && !dns_tags.insert(tag).second) {
          Refuse(p, "duplicate dns server tag: " + tag);
        }
      }
    }
  }

  std::set<std::string, std::less<>> inbound_tags;
  if (const json* inbounds = Member(doc, "inbounds")) {
    if (!inbounds->is_array()) Refuse("inbounds", "json: cannot unmarshal into array");
    for (size_t i = 0; i < inbounds->size(); ++i) {
      std::string p = "inbounds[" + std::to_string(i) + "]";
      InboundSpec in = CheckInbound((*inbounds)[i], p);
      // Empty inbound tags may repeat; only non-empty duplicates are refused.
      if (!in.tag.empty() && !inbound_tags.insert(in.tag).second) {
        Refuse(p, "duplicate inbound tag: " + in.tag);
      }
      cfg.inbounds.push_back(std::move(in));
    }
  }

  std::set<std::string, std::less<>> outbound_tags;
  if (const json* outbounds = Member(doc, "outbounds")) {
    if (!outbounds->is_array()) Refuse("outbounds", "json: cannot unmarshal into array");
    for (size_t i = 0; i < outbounds->size(); ++i) {
      std::string p = "outbounds[" + std::to_string(i) + "]";
      OutboundSpec o = CheckOutbound((*outbounds)[i], p);
      // The index tag takes part in the duplicate check. Example: an untagged third outbound
      // becomes "2" and collides with an explicit "2" elsewhere.
      if (o.tag.empty()) o.tag = std::to_string(i);  // sing-box names untagged outbounds by index
      if (!outbound_tags.insert(o.tag).second) {
        Refuse(p, "duplicate outbound/endpoint tag: " + o.tag);
      }
      cfg.outbounds.push_back(std::move(o));
    }
  }
  // Group members that do not exist are refused only when the groups start.

  if (const json* route = Member(doc, "route")) {
    RequireObject(*route, "route");
    CheckKnownFields(*route, "route", kRouteKeys);
    // An unknown `final` is refused only when the outbound manager starts.
    cfg.final_outbound = GetString(*route, "final", "route");
    // The resolver may be a string or an object; any other kind fails through AsString. Either
    // way, a non-empty server must name a tag already seen in dns.servers.
    if (const json* resolver = Member(*route, "default_domain_resolver")) {
      if (resolver->is_object()) {
        CheckKnownFields(*resolver, "route.default_domain_resolver", kDomainResolverKeys);
      }
      std::string server = resolver->is_object()
                               ? GetString(*resolver, "server", "route.default_domain_resolver")
                               : AsString(*resolver, "route.default_domain_resolver");
      // Only the object form needs a server; an empty string resolver is let through.
      if (resolver->is_object() && server.empty()) {
        Refuse("route.default_domain_resolver", "empty domain_resolver.server");
      }
      if (!server.empty() && !dns_tags.contains(server)) {
        Refuse("route.default_domain_resolver", "DNS server not found: " + server);
      }
    }
    if (const json* rules = Member(*route, "rules")) {
      if (!rules->is_array()) Refuse("route.rules", "json: cannot unmarshal into array");
      for (size_t i = 0; i < rules->size(); ++i) {
        std::string p = "route.rules[" + std::to_string(i) + "]";
        // A rule naming a missing outbound loads; its connections fail (route/route.go).
        RuleSpec rule = CheckRule((*rules)[i], p);
        cfg.rules.push_back(std::move(rule));
      }
    }
  }

  if (const json* exp = Member(doc, "experimental")) {
    RequireObject(*exp, "experimental");
    CheckKnownFields(*exp, "experimental", kExperimentalKeys);
    if (const json* api = Member(*exp, "clash_api")) {
      RequireObject(*api, "experimental.clash_api");
      CheckKnownFields(*api, "experimental.clash_api",
                       {"external_controller", "external_ui", "external_ui_download_url",
                        "external_ui_download_detour", "secret", "default_mode",
                        "access_control_allow_origin", "access_control_allow_private_network"});
      std::string controller = GetString(*api, "external_controller", "experimental.clash_api");
      // The secret is read even when there is no controller; ClashAPIServer compares the
      // Authorization header against it whenever it is non-empty.
      cfg.secret = GetString(*api, "secret", "experimental.clash_api");
      // has_clash_api and external_controller are set only when a controller address is given.
      if (!controller.empty()) {
        cfg.has_clash_api = true;
        cfg.external_controller =
            ParseHostPort(controller, "experimental.clash_api.external_controller");
      }
    }
  }
  return cfg;
}

}  // namespace

// Linear search returning the first match. Tags are unique after CheckDocument, so first and only
// match are the same.
const OutboundSpec* CoreConfig::FindOutbound(std::string_view tag) const {
  for (const OutboundSpec& o : outbounds) {
    if (o.tag == tag) return &o;
  }
  return nullptr;
}

// Messages from Refuse pass through as they are; any other standard exception thrown while
// checking, for example by std::stod or a JSON type error, gets the "decode config: " prefix.
Result<CoreConfig> ParseCoreConfig(std::string_view text) {
  json doc = ParseJsonLenient(text);
  if (doc.is_discarded()) return Fail("decode config: invalid JSON");
  try {
    return CheckDocument(doc);
  } catch (const CheckError& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("decode config: ") + e.what());
  }
}

Status CheckStartable(const CoreConfig& config) {
  // adapter/outbound/manager.go Start: the default outbound is looked up first; then outbounds
  // start in dependency order (a group depends on its members), a selector checking its
  // `default` as it starts (protocol/group/selector.go); when none can start any more, the
  // first one left names the member that is missing.
  const std::string prefix = "start service: ";
  // Checked before any outbound starts, so a missing final outbound is reported ahead of every
  // group problem.
  if (!config.final_outbound.empty() && config.FindOutbound(config.final_outbound) == nullptr) {
    return Fail(prefix + "default outbound not found: " + config.final_outbound);
  }
  std::set<std::string, std::less<>> started;
  // Repeats passes until a pass starts nothing. Each pass starts every outbound whose members have
  // all started; plain outbounds have no members and start in the first pass. Example: selector S
  // [A, B] listed first: pass 1 starts A and B, pass 2 starts S, and pass 3 ends the loop.
  for (bool progress = true; progress;) {
    progress = false;
    for (const OutboundSpec& o : config.outbounds) {
      if (started.contains(o.tag)) continue;
      bool ready = true;
      for (const std::string& m : o.members) ready = ready && started.contains(m);
      if (!ready) continue;
      // The default is checked only once all members have started, so a group that has a missing
      // member reports the dependency, not its default.
      if (!o.default_member.empty() &&
          std::find(o.members.begin(), o.members.end(), o.default_member) == o.members.end()) {
        return Fail(prefix + "start outbound/" + o.type + "[" + o.tag +
                    "]: default outbound not found: " + o.default_member);
      }
      started.insert(o.tag);
      progress = true;
    }
  }
  // Only the first outbound left unstarted, in config order, is reported. Every leftover has at
  // least one unstarted member, because an outbound that was ready either started or returned
  // above; so find_if always finds one.
  for (const OutboundSpec& o : config.outbounds) {
    if (started.contains(o.tag)) continue;
    // Follows the first member that did not start down to one that does not exist.
    std::vector<std::string> tree = {o.tag};
    const OutboundSpec* cur = &o;
    for (;;) {
      auto it = std::find_if(cur->members.begin(), cur->members.end(),
                             [&](const std::string& m) { return !started.contains(m); });
      // Each outbound reached this way is itself unstarted, so the same holds for it and the walk
      // keeps going until it finds a loop or a missing tag.
      const std::string& problem = *it;
      if (std::find(tree.begin(), tree.end(), problem) != tree.end()) {
        std::string chain;
        for (const std::string& t : tree) chain += t + " -> ";
        // Example: A [B] and B [A] gives "circular outbound dependency: A -> B -> A".
        return Fail(prefix + "circular outbound dependency: " + chain + problem);
      }
      const OutboundSpec* next = config.FindOutbound(problem);
      // Example: S [X] with no outbound X gives "dependency[X] not found for outbound[S]".
      if (next == nullptr) {
        return Fail(prefix + "dependency[" + problem + "] not found for outbound[" + cur->tag +
                    "]");
      }
      tree.push_back(problem);
      cur = next;
    }
  }
  // Inbounds start after the outbounds (box.go); the stack is looked up as the tun starts.
  for (const InboundSpec& in : config.inbounds) {
    // Only tun inbounds are checked. An empty stack passes, as do system, gvisor and mixed.
    if (in.type == "tun" && !in.stack.empty() && in.stack != "system" && in.stack != "gvisor" &&
        in.stack != "mixed") {
      return Fail(prefix + "start inbound/tun[" + in.tag + "]: unknown stack: " + in.stack);
    }
  }
  return Ok();
}

// Decode errors are returned as they are; only a configuration that decodes gets the start checks.
Status CheckCoreConfig(std::string_view text) {
  auto cfg = ParseCoreConfig(text);
  if (!cfg) return Fail(cfg.error());
  return CheckStartable(*cfg);
}

}  // namespace lodestel::fakecore
