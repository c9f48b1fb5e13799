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

// The routes a connect tries, in order: the eligible `candidates` whose outbound the core
// configuration carries (`present`); when none of them is there, every route of `table` that is,
// in table order. Empty when the configuration carries no route at all: the core would then have
// nothing but the direct connection to fall back to.
std::vector<RouteInfo> ConnectOrder(const std::vector<RouteInfo>& candidates,
                                    const std::vector<RouteInfo>& table,
                                    const std::vector<std::string>& present);

inline constexpr std::string_view kDefaultActiveTag = "prg-reality";

}  // namespace lodestel::routing
