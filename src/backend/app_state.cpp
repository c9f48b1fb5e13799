/*
 * Turns an AppState snapshot into the JSON the pages read, as an ordered object whose members come
 * out in the order they are assigned here, and into compact escaped text through EncodeJson.
 */
#include "backend/app_state.h"

namespace lodestel::backend {

ordered_json AppStateToJson(const AppState& s) {
  ordered_json j;
  j["status"] = s.status;
  j["activeTag"] = s.activeTag;
  j["activeNodeName"] = s.activeNodeName;
  j["activeFlag"] = s.activeFlag;
  j["protocolBadge"] = s.protocolBadge;
  j["pingMs"] = s.pingMs;
  j["selectionReason"] = s.selectionReason;
  j["canUndoSwitch"] = s.canUndoSwitch;
  j["exitPreference"] = s.exitPreference;
  j["pinnedServer"] = s.pinnedServer;
  j["theme"] = s.theme;
  j["lowDataMode"] = s.lowDataMode;
  j["lowDataAutoOnYC"] = s.lowDataAutoOnYC;
  j["autostart"] = s.autostart;
  j["autoConnect"] = s.autoConnect;
  j["killSwitch"] = s.killSwitch;
  j["notifications"] = s.notifications;
  j["tunnelMode"] = s.tunnelMode;
  j["tunnelEngaged"] = s.tunnelEngaged;
  j["tunAvailable"] = s.tunAvailable;
  j["compactMode"] = s.compactMode;
  j["networkType"] = s.networkType;
  j["networkLabel"] = s.networkLabel;
  j["bootMs"] = s.bootMs;
  // Set to an empty array first, so the member is present as [] even when the list is empty.
  j["splitTunnelApps"] = ordered_json::array();
  for (const auto& a : s.splitTunnelApps) j["splitTunnelApps"].push_back(a);
  j["routes"] = ordered_json::array();
  for (const auto& r : s.routes) j["routes"].push_back(routing::RouteInfoToJson(r));
  j["version"] = s.version;
  j["smokeMode"] = s.smokeMode;
  j["proxyControl"] = s.proxyControl;
  j["captivePortalUrl"] = s.captivePortalUrl;
  // A nested object holding the two SystemInfo fields, kind first and then name.
  j["platform"] = {{"kind", s.platform.kind}, {"name", s.platform.name}};
  return j;
}

std::string EncodeAppState(const AppState& s) { return EncodeJson(AppStateToJson(s)); }

}  // namespace lodestel::backend
