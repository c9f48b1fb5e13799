// Remote calls of the "vpn" group.
#include "backend/app_state.h"
#include "backend/backend.h"
#include "backend/vpn_service.h"
#include "bridge/rpc.h"

namespace lodestel::bridge {
namespace {

using backend::Backend;

// Every state-changing vpn call answers with the whole application state, converted the same way.
ordered_json State(const backend::AppState& s) { return backend::AppStateToJson(s); }

// Missing or mistyped arguments read as empty strings, false or an empty list, so each setter is
// still called when the body is bad.
const RpcRoute kVpnRoutes[] = {
    {"vpn/GetState", [](Backend& b, const RpcArgs&) { return State(b.VPN().GetState()); }},
    {"vpn/Connect", [](Backend& b, const RpcArgs&) { return State(b.VPN().Connect()); }},
    {"vpn/Disconnect", [](Backend& b, const RpcArgs&) { return State(b.VPN().Disconnect()); }},
    {"vpn/ForceSwitch", [](Backend& b, const RpcArgs&) { return State(b.VPN().ForceSwitch()); }},
    {"vpn/UndoLastAutoSwitch",
     [](Backend& b, const RpcArgs&) { return State(b.VPN().UndoLastAutoSwitch()); }},
    {"vpn/ReprobeAll", [](Backend& b, const RpcArgs&) { return b.VPN().ReprobeAll(); }},
    {"vpn/SetExitPreference",
     [](Backend& b, const RpcArgs& a) { return b.VPN().SetExitPreference(a.String("pref")); }},
    {"vpn/SetPinnedServer",
     [](Backend& b, const RpcArgs& a) { return b.VPN().SetPinnedServer(a.String("tag")); }},
    {"vpn/SetSplitTunnelApps",
     [](Backend& b, const RpcArgs& a) { return b.VPN().SetSplitTunnelApps(a.StringList("apps")); }},
    {"vpn/SetTheme",
     [](Backend& b, const RpcArgs& a) { return b.VPN().SetTheme(a.String("theme")); }},
    {"vpn/SetLowDataMode",
     [](Backend& b, const RpcArgs& a) {
       // Both flags default to false when absent, so a call that sends only "enabled" also passes
       // autoOnYC as false.
       return b.VPN().SetLowDataMode(a.Bool("enabled"), a.Bool("autoOnYC"));
     }},
    {"vpn/SetDesktopOptions",
     [](Backend& b, const RpcArgs& a) {
       // Each option stays nullopt when its key is absent or of another type, so an unsent option
       // and an explicit false reach the service as different values.
       backend::DesktopOptions o;
       o.Autostart = a.OptionalBool("autostart");
       o.AutoConnect = a.OptionalBool("autoConnect");
       o.KillSwitch = a.OptionalBool("killSwitch");
       o.TunnelMode = a.OptionalString("tunnelMode");
       o.Notifications = a.OptionalBool("notifications");
       return b.VPN().SetDesktopOptions(o);
     }},
    {"vpn/GetRunningApps",
     [](Backend& b, const RpcArgs&) {
       // Starting from an empty array makes the reply [] rather than null when no apps are listed.
       ordered_json j = ordered_json::array();
       for (auto& name : b.VPN().GetRunningApps()) j.push_back(std::move(name));
       return j;
     }},
};

}  // namespace

// DefaultRouteTable calls this together with the other route groups.
void AddVpnRoutes(RouteTable& t) { t.Add(kVpnRoutes); }

}  // namespace lodestel::bridge
