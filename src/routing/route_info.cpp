/*
 * Turns routes into the JSON the pages read, hands out the built-in route table, orders the routes
 * a connect tries and tells cloud tags apart. ConnectOrder prefers the eligible candidates and
 * falls back to the full table, in both cases keeping only routes the core configuration carries.
 */
#include "routing/route_info.h"

#include <algorithm>
#include <iterator>

#include "base/strings.h"

namespace lodestel::routing {

namespace {
constexpr const char* kFlagCzech = "\U0001F1E8\U0001F1FF";
constexpr const char* kFlagFinland = "\U0001F1EB\U0001F1EE";
constexpr const char* kFlagRussia = "\U0001F1F7\U0001F1FA";
constexpr const char* kFlagCloud = "\u2601\uFE0F";
}  // namespace

// ordered_json keeps insertion order, so the key order written here is the order the pages
// receive.
ordered_json RouteInfoToJson(const RouteInfo& r) {
  ordered_json j;
  j["tag"] = r.Tag;
  j["group"] = r.Group;
  j["flag"] = r.Flag;
  j["name"] = r.Name;
  j["proto"] = r.Proto;
  j["ping"] = r.Ping;
  j["bars"] = r.Bars;
  j["health"] = r.Health;
  return j;
}

std::vector<RouteInfo> DefaultRoutes() {
  return {
      {"prg-reality", "europe", kFlagCzech, "Прага", "REALITY uTLS(chrome) • :443", 38, 4, "ok"},
      {"exit-hy2", "europe", kFlagFinland, "Финляндия-1 (Hy2)", "Hysteria2 QUIC • :443", 44, 4,
       "ok"},
      {"exit-reality-max", "europe", kFlagFinland, "Финляндия-1 (TCP)",
       "REALITY uTLS(chrome) • :8443", 49, 4, "ok"},
      {"exit-tuic", "europe", kFlagFinland, "Финляндия-1 (TUIC)", "TUIC v5 QUIC • :443", 52, 3,
       "ok"},
      {"msk-bridge", "ru_bridge", kFlagRussia, "Москва-Мост", "XTLS-Vision • :443", 22, 3, "ok"},
      {"yc-xhttp-max", "cloud", kFlagCloud, "Облако-1 (XHTTP)", "XHTTP uTLS(chrome) • :443", 31, 4,
       "ok"},
      {"yc-vision-ozon", "cloud", kFlagCloud, "Облако-2 (Vision)", "XTLS-Vision • :443", 36, 3,
       "ok"},
  };
}

std::vector<RouteInfo> ConnectOrder(const std::vector<RouteInfo>& candidates,
                                    const std::vector<RouteInfo>& table,
                                    const std::vector<std::string>& present) {
  // A linear search per route, so a tag listed twice in `present` changes nothing.
  auto carried = [&present](const RouteInfo& r) {
    return std::find(present.begin(), present.end(), r.Tag) != present.end();
  };
  std::vector<RouteInfo> out;
  std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(out), carried);
  // The table is used only when not one candidate is carried. Example: candidates [A], present
  // [C], table [A, C] gives [C]; candidates [A, B], present [B] gives [B].
  if (out.empty()) std::copy_if(table.begin(), table.end(), std::back_inserter(out), carried);
  return out;
}

// Trimming before lower-casing lets " YC-xhttp" count as a cloud tag too.
bool IsYCTag(std::string_view tag) { return StartsWith(ToLowerAscii(TrimView(tag)), "yc-"); }

}  // namespace lodestel::routing
