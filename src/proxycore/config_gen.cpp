#include "proxycore/config_gen.h"

#include <cmath>
#include <limits>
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

json UTLSChrome() { return {{"enabled", true}, {"fingerprint", "chrome"}}; }

std::optional<json> makeHysteria2Outbound(const json& hy2, const std::string& server,
                                          const std::string& tls_server_name) {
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
  if (!salamander.empty()) out["obfs"] = {{"type", "salamander"}, {"password", salamander}};
  return out;
}

std::optional<json> makeTUICOutbound(const json& tuic, const std::string& server,
                                     const std::string& tls_server_name) {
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
  return makeVLESSRealityOutbound(tag, server, asInt(&o, port_key, default_port), asStr(&o, "uuid"),
                                  asStr(&o, "sni"), asStr(&o, "public_key"), asStr(&o, "short_id"),
                                  flow);
}

// The protocol outbounds in building order.
std::vector<json> buildProtocolOutbounds(const json& profile) {
  std::vector<json> out;
  auto add = [&out](std::optional<json> o) {
    if (!o) return;
    auto tag = o->find("tag");
    if (tag == o->end() || !tag->is_string() || tag->get_ref<const std::string&>().empty()) {
      return;
    }
    out.push_back(std::move(*o));
  };

  const json* prg = ObjAt(&profile, "prg");
  if (const json* reality = ObjAt(prg, "reality")) {
    add(makeRealityFrom(kTagPrgReality, asStr(prg, "host"), *reality, "port", 443,
                        asStr(reality, "flow")));
  }

  if (const json* exit = ObjAt(&profile, "exit")) {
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

  if (auto it = profile.is_object() ? profile.find("ru_relays") : profile.end();
      it != profile.end() && it->is_array() && !it->empty() && it->front().is_object()) {
    const json& relay = it->front();
    add(makeRealityFrom(kTagMskBridge, asStr(&relay, "host"), relay, "vision_port", 8443,
                        kVisionFlow));
  }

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

json BuildRules(std::string_view active_tag, bool low_data_mode, bool low_data_auto_on_yc,
                const std::vector<std::string>& split_processes) {
  json rules = json::array();
  rules.push_back({{"port", json::array({7})}, {"action", "reject"}});
  if (low_data_mode || (low_data_auto_on_yc && routing::IsYCTag(active_tag))) {
    rules.push_back({{"domain_suffix", StringList(kUpdateDownloadDomains)}, {"action", "reject"}});
  }
  if (!split_processes.empty()) {
    rules.push_back({{"process_name", split_processes}, {"outbound", kTagDirect}});
  }
  rules.push_back({{"domain_suffix", StringList(kAIServiceDomains)}, {"outbound", "ai-auto"}});
  rules.push_back({{"domain_suffix", StringList(kVideoDomains)}, {"outbound", "yt-auto"}});
  return rules;
}

}  // namespace

std::string asStr(const json* obj, std::string_view key) {
  if (obj == nullptr || !obj->is_object()) return {};
  auto it = obj->find(key);
  if (it == obj->end() || !it->is_string()) return {};
  return Trim(it->get_ref<const std::string&>());
}

std::int64_t asInt(const json* obj, std::string_view key, std::int64_t def) {
  if (obj == nullptr || !obj->is_object()) return def;
  auto it = obj->find(key);
  if (it == obj->end()) return def;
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

json buildOutboundsFromProfile(const json& profile, std::string_view active_tag) {
  std::vector<json> protocol = buildProtocolOutbounds(profile);
  std::set<std::string, std::less<>> present;
  for (const json& o : protocol) present.insert(o["tag"].get<std::string>());

  json out = json::array();
  for (const Group& g : Groups()) {
    json members = json::array();
    for (std::string_view c : g.candidates) {
      if (present.contains(c)) members.push_back(std::string(c));
    }
    members.push_back(std::string(kTagDirect));
    json group = {{"type", "selector"}, {"tag", g.tag}, {"outbounds", std::move(members)}};
    if (g.tag == kVPNGroupTag && !active_tag.empty() && present.contains(active_tag)) {
      group["default"] = active_tag;
    }
    out.push_back(std::move(group));
  }
  out.push_back({{"type", "direct"}, {"tag", kTagDirect}, {"connect_timeout", "3s"}});
  for (json& o : protocol) out.push_back(std::move(o));
  return out;
}

Result<std::string> GenerateSingBoxConfig(int control_port, std::string_view secret, int http_port,
                                          int socks_port, std::string_view active_tag,
                                          bool low_data_mode, bool low_data_auto_on_yc,
                                          const std::vector<std::string>& split_processes,
                                          const json& profile) {
  if (control_port <= 0) control_port = kClashAPIPort;
  if (http_port <= 0) http_port = kHTTPInboundPort;
  if (socks_port <= 0) socks_port = kSOCKSInboundPort;
  std::string secret_value = secret.empty() ? RotateClashSecret() : std::string(secret);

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
        {"outbounds", buildOutboundsFromProfile(profile, active_tag)},
        {"route",
         {{"final", kVPNGroupTag},
          {"default_domain_resolver", kDNSLocalTag},
          {"rules", BuildRules(active_tag, low_data_mode, low_data_auto_on_yc, split_processes)}}},
    };
    return EncodeJsonIndented(doc);
  } catch (const std::exception& e) {
    return Fail(StrFormat("config: encode: %s", e.what()));
  }
}

}  // namespace lodestel::proxycore
