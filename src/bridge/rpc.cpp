/*
 * Decodes remote-call arguments leniently and keeps the table of named handlers. RpcArgs parses
 * the body once and keeps only a JSON object. Each getter reads one key through Find and turns an
 * absent key or a wrong type into nullopt or a zero value. DefaultRouteTable fills one table from
 * the four route groups.
 */
#include "bridge/rpc.h"

#include "bridge/http_types.h"

namespace lodestel::bridge {

RpcArgs::RpcArgs(std::string_view body) {
  json parsed = ParseJsonLenient(body.substr(0, kMaxRequestBodyBytes));
  // Anything that is not an object, arrays and null included, becomes {}, so every later lookup
  // simply finds nothing.
  obj_ = parsed.is_object() ? std::move(parsed) : json::object();
}

const json* RpcArgs::Find(std::string_view key) const {
  auto it = obj_.find(key);
  return it == obj_.end() ? nullptr : &*it;
}

std::string RpcArgs::String(std::string_view key) const {
  return OptionalString(key).value_or(std::string());
}

bool RpcArgs::Bool(std::string_view key) const { return OptionalBool(key).value_or(false); }

std::vector<std::string> RpcArgs::StringList(std::string_view key) const {
  const json* v = Find(key);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    // One non-string element empties the whole list: ["a", 1] gives {}, not {"a"}.
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<bool> RpcArgs::OptionalBool(std::string_view key) const {
  const json* v = Find(key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<std::string> RpcArgs::OptionalString(std::string_view key) const {
  const json* v = Find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

void RouteTable::Add(std::span<const RpcRoute> routes) {
  for (const auto& r : routes) Add(std::string(r.name), r.call);
}

void RouteTable::Add(std::string name, RpcHandler call) {
  // insert_or_assign lets a later group or caller replace an earlier route of the same name
  // instead of failing.
  routes_.insert_or_assign(std::move(name), std::move(call));
}

const RpcHandler* RouteTable::Find(std::string_view name) const {
  auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

std::vector<std::string> RouteTable::Names() const {
  std::vector<std::string> out;
  // std::map keeps its keys sorted, so the names come out in alphabetical order.
  for (const auto& [name, _] : routes_) out.push_back(name);
  return out;
}

RouteTable DefaultRouteTable() {
  RouteTable t;
  AddVpnRoutes(t);
  AddWindowRoutes(t);
  AddDiagRoutes(t);
  AddOtaRoutes(t);
  return t;
}

}  // namespace lodestel::bridge
