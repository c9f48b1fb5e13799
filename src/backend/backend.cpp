#include "backend/backend.h"

#include <mutex>

#include "platform/desktop_detect.h"

namespace lodestel::backend {

Backend::Backend(std::string runtime_dir, bool smoke_mode, BackendOptions options)
    : RuntimeDir(std::move(runtime_dir)),
      SmokeMode(smoke_mode),
      boot_start_(BootClock::now()),
      network_detector_(std::move(options.network_detector)) {
  if (!network_detector_) {
    network_detector_ = [] {
      platform::NetworkKind k = platform::DetectDesktopNetwork();
      return std::pair<std::string, std::string>{k.type, k.label};
    };
  }
}

Backend::~Backend() = default;

std::unique_ptr<Backend> Backend::NewBackend(std::string runtime_dir, bool smoke_mode,
                                             BackendOptions options) {
  if (runtime_dir.empty()) runtime_dir = settings::ResolveRuntimeDir();
  std::unique_ptr<Backend> b(new Backend(runtime_dir, smoke_mode, std::move(options)));
  if (auto loaded = settings::LoadSettings(runtime_dir)) {
    b->settings_ = std::move(*loaded);
  }
  b->router_ = routing::NewSmartRouter(runtime_dir);
  if (!b->settings_.last_winner.empty()) {
    b->router_->SetActiveTag(b->settings_.last_winner, "", routing::WallClock::now());
  }
  return b;
}

void Backend::SetBootStart(BootClock::time_point t) {
  std::unique_lock lock(mu_);
  boot_start_ = t;
}

void Backend::SetWindowCallbacks(std::function<void(const std::string&)> on_tray_status,
                                 std::function<void()> on_minimize_tray,
                                 std::function<void()> on_close_tray) {
  std::unique_lock lock(mu_);
  on_tray_status_ = std::move(on_tray_status);
  on_minimize_tray_ = std::move(on_minimize_tray);
  on_close_tray_ = std::move(on_close_tray);
}

void Backend::SetDesktopWindowCallbacks(std::function<void()> on_minimize_win,
                                        std::function<void()> on_toggle_max_win,
                                        std::function<void(bool)> on_set_compact) {
  std::unique_lock lock(mu_);
  on_minimize_win_ = std::move(on_minimize_win);
  on_toggle_max_win_ = std::move(on_toggle_max_win);
  on_set_compact_ = std::move(on_set_compact);
}

void Backend::Shutdown() {}

AppState Backend::snapshotState() const {
  std::shared_lock lock(mu_);
  AppState s;
  std::vector<routing::RouteInfo> routes = router_->Routes();
  std::string active = router_->ActiveTag();
  const routing::RouteInfo* route = &routes.front();
  for (const auto& r : routes) {
    if (r.Tag == active) {
      route = &r;
      break;
    }
  }
  s.status = status_;
  s.activeTag = route->Tag;
  s.activeNodeName = route->Name;
  s.activeFlag = route->Flag;
  s.protocolBadge = std::string(kProtocolBadgePrefix) + route->Proto;
  s.pingMs = ping_ms_;
  s.selectionReason = router_->SelectionReason();
  s.canUndoSwitch = router_->CanUndoSwitch();
  s.exitPreference = settings_.exit_preference;
  s.pinnedServer = settings_.pinned_server;
  s.theme = settings_.theme_mode == "light" ? "light" : "dark";
  s.lowDataMode = settings_.low_data_mode;
  s.lowDataAutoOnYC = settings_.low_data_auto_on_yc;
  s.autostart = settings_.autostart_enabled;
  s.autoConnect = settings_.auto_connect;
  s.killSwitch = settings_.kill_switch_enabled;
  s.tunnelMode = settings_.proxy_mode == "tun" ? "tun" : "proxy";
  s.compactMode = settings_.compact_mode;
  std::tie(s.networkType, s.networkLabel) = network_detector_();
  s.bootMs = boot_ms_.load();
  s.splitTunnelApps = settings_.split_processes;
  s.routes = std::move(routes);
  s.version = std::string(kAppVersion);
  s.smokeMode = SmokeMode;
  return s;
}

void Backend::emitState() {
  AppState snap = snapshotState();
  std::string status = snap.status;
  events_.Emit(kEventState, AppStateToJson(snap));
  std::function<void(const std::string&)> tray;
  {
    std::shared_lock lock(mu_);
    tray = on_tray_status_;
  }
  if (tray) tray(status);
}

}  // namespace lodestel::backend
