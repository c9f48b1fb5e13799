// Remote calls of the "win" group and the page visibility report.
#include "backend/backend.h"
#include "backend/window_service.h"
#include "bridge/rpc.h"

namespace lodestel::bridge {
namespace {

using backend::Backend;

const RpcRoute kWindowRoutes[] = {
    {"win/MinimizeToTray", [](Backend& b, const RpcArgs&) { return b.Window().MinimizeToTray(); }},
    {"win/CloseToTray", [](Backend& b, const RpcArgs&) { return b.Window().CloseToTray(); }},
    {"win/MinimizeWindow", [](Backend& b, const RpcArgs&) { return b.Window().MinimizeWindow(); }},
    {"win/ToggleMaximize", [](Backend& b, const RpcArgs&) { return b.Window().ToggleMaximize(); }},
    {"win/SetCompactMode",
     [](Backend& b, const RpcArgs& a) { return b.Window().SetCompactMode(a.Bool("compact")); }},
    {"win/ReportFirstPaint",
     [](Backend& b, const RpcArgs&) { return b.Window().ReportFirstPaint(); }},
    {"win/OpenExternal",
     [](Backend& b, const RpcArgs& a) { return b.Window().OpenExternal(a.String("url")); }},
    {"win/SavePageState",
     [](Backend& b, const RpcArgs& a) {
       const auto it = a.Object().find("state");
       return b.Window().SavePageState(it == a.Object().end() ? json() : *it);
     }},
    {"window/visibility",
     [](Backend& b, const RpcArgs& a) {
       const bool hidden = a.Bool("hidden");
       b.SetWindowHidden(hidden);
       // A page that is shown holds its own state; one saved earlier would only be stale.
       if (!hidden) b.DropPageState();
       ordered_json j;
       j["ok"] = true;
       return j;
     }},
};

}  // namespace

void AddWindowRoutes(RouteTable& t) { t.Add(kWindowRoutes); }

}  // namespace lodestel::bridge
