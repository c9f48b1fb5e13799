// routing: the route table, the active route with its reason, undo and cooldowns, candidate
// selection, latency scores, probing and health trackers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json_util.h"

namespace lodestel::routing {

// One exit as the pages see it.
struct RouteInfo {
  std::string Tag;
  std::string Group;
  std::string Flag;
  std::string Name;
  std::string Proto;
  int Ping = 0;
  int Bars = 0;
  std::string Health;

  bool operator==(const RouteInfo&) const = default;
};

// Encodes as {"tag","group","flag","name","proto","ping","bars","health"} in that order.
ordered_json RouteInfoToJson(const RouteInfo& r);

// A fresh copy of the seven built-in routes.
std::vector<RouteInfo> DefaultRoutes();

// True for cloud routes: the tag, trimmed and lower-cased, starts with "yc-".
bool IsYCTag(std::string_view tag);

inline constexpr std::string_view kDefaultActiveTag = "prg-reality";

}  // namespace lodestel::routing
