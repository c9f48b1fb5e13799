// bridge: BridgeMiddleware, the local bridge between the pages and the backend. It answers the
// index page (with the boot state and the native bridge script injected), the script itself,
// the event poll and stream, and the remote calls under "/api/zelq/"; every other path goes to
// the static file server behind it.
#pragma once

#include <functional>
#include <string_view>

#include "bridge/http_types.h"
#include "bridge/rpc.h"

namespace lodestel::backend {
class Backend;
}

namespace lodestel::bridge {

inline constexpr std::string_view kRpcPrefix = "/api/zelq/";
inline constexpr std::string_view kPathBridgeScript = "/zelq-bridge.js";
inline constexpr std::string_view kPathEventPoll = "/api/zelq/events/poll";
inline constexpr std::string_view kPathEventStream = "/api/zelq/events";

// The native bridge script that gives a page its window.zelq object.
std::string_view NativeBridgeScript();

class BridgeMiddleware {
 public:
  // `next` serves everything that is not a bridge path; empty means none (the index page and
  // other paths answer 404). `routes` is the remote-call table.
  BridgeMiddleware(backend::Backend& backend, Handler next, RouteTable routes);

  // Never fails: every outcome is a reply. Safe to call from several tasks at once.
  Reply Serve(const Request& req) const;

  Reply serveBootInjectedIndex(const Request& req) const;
  Reply handleEventPoll(const Request& req) const;
  Reply handleSSE(const Request& req) const;
  Reply handleRPC(const Request& req) const;

 private:
  backend::Backend& b_;
  Handler next_;
  RouteTable routes_;
};

// Status 200, JSON with "<", ">" and "&" escaped plus a line feed, "no-store".
Reply writeJSON(const ordered_json& value);

// A function from the next handler to the bridge handler, with DefaultRouteTable(). The
// backend must outlive every handler it makes.
using Middleware = std::function<Handler(Handler next)>;
Middleware NewBridgeMiddleware(backend::Backend& backend);

// The same with a route table of the caller's choice.
Handler NewBridgeHandler(backend::Backend& backend, Handler next, RouteTable routes);

}  // namespace lodestel::bridge
