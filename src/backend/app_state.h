// backend: AppState, the snapshot of everything the pages show.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_util.h"
#include "platform/system_info.h"
#include "routing/route_info.h"

namespace lodestel::backend {

inline constexpr std::string_view kAppVersion = "3.5.3";
inline constexpr std::string_view kProtocolBadgePrefix = "Защита канала: ";

inline constexpr std::string_view kStatusDisconnected = "disconnected";
inline constexpr std::string_view kStatusConnecting = "connecting";
inline constexpr std::string_view kStatusConnected = "connected";
inline constexpr std::string_view kStatusError = "error";

struct AppState {
  std::string status;
  std::string activeTag;
  std::string activeNodeName;
  std::string activeFlag;
  std::string protocolBadge;
  int pingMs = 0;
  std::string selectionReason;
  bool canUndoSwitch = false;
  std::string exitPreference;
  std::string pinnedServer;
  std::string theme;
  bool lowDataMode = false;
  bool lowDataAutoOnYC = false;
  bool autostart = false;
  bool autoConnect = false;
  bool killSwitch = false;
  // Desktop notifications while the window is hidden or unfocused (settings.json
  // `notifications_enabled`).
  bool notifications = true;
  std::string tunnelMode;
  // The tunnel the last connect engaged ("proxy" or "tun"); empty while disconnected.
  std::string tunnelEngaged;
  // Whether TUN mode can work here: the helper is installed (Linux) and the system has it.
  bool tunAvailable = false;
  bool compactMode = false;
  std::string networkType;
  std::string networkLabel;
  std::int64_t bootMs = 0;
  std::vector<std::string> splitTunnelApps;
  std::vector<routing::RouteInfo> routes;
  std::string version;
  bool smokeMode = false;
  // What the system proxy manager can set here: "gnome", "kde", "windows", or "none" when
  // programs must be pointed at the core's listeners by hand.
  std::string proxyControl;
  // The page that leads to the captive portal the network is behind; empty when there is none.
  std::string captivePortalUrl;
  // The system the backend runs on, so the pages can word their texts for it.
  platform::SystemInfo platform;
};

// Members in the order the pages and the boot injection expect.
ordered_json AppStateToJson(const AppState& s);
// Compact JSON with "<", ">" and "&" escaped (safe inside a <script> element).
std::string EncodeAppState(const AppState& s);

}  // namespace lodestel::backend
