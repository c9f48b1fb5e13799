// bridge: the remote-call route table ("vpn/GetState" -> handler) and the lenient argument
// decoding every route shares.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_util.h"

namespace lodestel::backend {
class Backend;
}

namespace lodestel::bridge {

// Arguments of one remote call. Built from at most kMaxRequestBodyBytes of the body; a missing
// body, text that is not a JSON object, a missing key or a value of another type reads as the
// zero value, so a call never fails because of its body.
class RpcArgs {
 public:
  explicit RpcArgs(std::string_view body);

  std::string String(std::string_view key) const;
  bool Bool(std::string_view key) const;
  // A list with anything but strings in it reads as empty.
  std::vector<std::string> StringList(std::string_view key) const;
  // nullopt when absent, null or of another type.
  std::optional<bool> OptionalBool(std::string_view key) const;
  std::optional<std::string> OptionalString(std::string_view key) const;
  // The decoded object ({} when the body was not one).
  const json& Object() const { return obj_; }

 private:
  const json* Find(std::string_view key) const;
  json obj_;
};

// Runs one operation and returns its reply (sent as a JSON reply with status 200).
using RpcHandler = std::function<ordered_json(backend::Backend&, const RpcArgs&)>;

struct RpcRoute {
  std::string_view name;  // the path after "/api/zelq/", e.g. "win/SetCompactMode"
  RpcHandler call;
};

class RouteTable {
 public:
  // Adds or replaces routes.
  void Add(std::span<const RpcRoute> routes);
  void Add(std::string name, RpcHandler call);
  // nullptr for a route that is not wired.
  const RpcHandler* Find(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, RpcHandler, std::less<>> routes_;
};

// Route groups, one per page-facing service. Each group lists only the operations that exist.
void AddVpnRoutes(RouteTable& t);
void AddWindowRoutes(RouteTable& t);
void AddDiagRoutes(RouteTable& t);
void AddOtaRoutes(RouteTable& t);

// Every route group above.
RouteTable DefaultRouteTable();

}  // namespace lodestel::bridge
