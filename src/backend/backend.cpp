/*
 * Builds and tears down the process's central Backend and produces its state snapshots. NewBackend
 * fills in default platform hooks, then creates the log, settings, core manager, router, proxy
 * manager and page-facing services in dependency order, wiring core output to the log and core
 * exits to the VPN service. Guarded fields live under the shared mutex mu_, page state under its
 * own mutex and the network watcher under net_watch_mu_. Shutdown and the destructor stop the
 * watcher first, then background work, then the core. emitState serialises snapshot and emission
 * so state events keep their order.
 */
#include "backend/backend.h"

#include <mutex>

#include "platform/desktop_detect.h"
#include "platform/executable.h"
#include "platform/link_opener.h"
#include "platform/mutation.h"
#include "platform/system_info.h"
#include "base/strings.h"
#include "proxycore/config_gen.h"

namespace lodestel::backend {

// Only the plain members are set here; the log, router, services and core are filled in by
// NewBackend after construction.
Backend::Backend(std::string runtime_dir, bool smoke_mode, BackendOptions options)
    : RuntimeDir(std::move(runtime_dir)),
      SmokeMode(smoke_mode),
      boot_start_(BootClock::now()),
      notify_in_simulation_(options.notify_in_simulation),
      provisioning_(std::move(options.provisioning)),
      network_detector_(std::move(options.network_detector)),
      link_opener_(std::move(options.link_opener)),
      tun_helper_bus_(std::move(options.tun_helper_bus)) {}

Backend::~Backend() {
  // No network event may reach the engine while it is taken apart.
  {
    std::lock_guard lock(net_watch_mu_);
    net_watcher_.reset();
  }
  // The exit handler uses the task group: no report may arrive once the tasks are gone. Stopping
  // the cores joins the supervision thread, so a report already under way has finished.
  if (core_) {
    core_->SetCoreExitHandler(nullptr);
    (void)core_->StopAll();
  }
  // Cancelled before the task group is joined, so operations derived from this context see the
  // cancellation rather than run on.
  ops_ctx_->Cancel();
  tasks_.Shutdown();
}

bool Backend::Simulated() const { return SmokeMode || settings::IsIsolatedRuntime(); }

bool Backend::noticesAllowed() const {
  if (Simulated() && !notify_in_simulation_) return false;
  // A window the user is looking at already says what happened.
  if (window_focused_.load() && !window_hidden_.load()) return false;
  // Only this last step takes mu_ (shared); the window checks before it are atomics, so a focused,
  // shown window is answered without locking.
  std::shared_lock lock(mu_);
  return settings_.notifications_enabled;
}

std::unique_ptr<Backend> Backend::NewBackend(std::string runtime_dir, bool smoke_mode,
                                             BackendOptions options) {
  // Resolved before anything uses it, so the log, settings, router and proxy manager all work in
  // the same directory.
  if (runtime_dir.empty()) runtime_dir = settings::ResolveRuntimeDir();
  // Defaults are installed only for hooks the caller left empty, which is how tests replace link
  // opening and network detection.
  if (!options.link_opener) {
    options.link_opener = [](const std::string& url) { return platform::OpenLink(url); };
  }
  if (!options.network_detector) {
    options.network_detector = [] {
      platform::NetworkKind k = platform::DetectDesktopNetwork();
      return std::make_pair(k.type, k.label);
    };
  }
  std::unique_ptr<Backend> b(new Backend(runtime_dir, smoke_mode, std::move(options)));
  // Made first so a failed settings load or a missing core manager can still be recorded; declared
  // before the components that write to it, it is destroyed after them.
  b->log_ = std::make_unique<AppLog>(PathFromUtf8(runtime_dir));
  // The gate captures the raw backend pointer; notices_ is a member, destroyed together with the
  // backend.
  b->notices_ = std::make_unique<Notifications>([raw = b.get()] { return raw->noticesAllowed(); });
  // A failed load keeps the default-constructed settings_ and only logs the error; construction
  // goes on.
  if (auto loaded = settings::LoadSettings(runtime_dir)) {
    b->settings_ = std::move(*loaded);
  } else {
    b->log_->Write("settings", "not read, defaults used: " + loaded.error().message());
  }
  // Without a core manager core_ stays null: the output handler, TUN helper opener and exit
  // handler below are all skipped, and Core() returns null.
  if (auto core = proxycore::NewCoreManager(smoke_mode)) {
    b->core_ = std::move(*core);
    // The core's own warnings and errors (sing-box logs at "warn" to standard error).
    b->core_->SetCoreOutputHandler([log = b->log_.get()](std::uint32_t pid, std::string_view line) {
      // Each core line is prefixed with its process id, e.g. pid 4242 gives "[4242] " before the
      // line's text.
      log->Write("core", StrFormat("[%u] ", pid) + std::string(line));
    });
  } else {
    b->log_->Write("core", "no core manager: " + core.error().message());
  }
  b->router_ = routing::NewSmartRouter(runtime_dir);
  b->config_sync_ = std::make_unique<profile::ConfigSync>(runtime_dir);
  // Our own listener is recognised by Disable even without a backup, so a crash between Enable
  // and the backup's removal never leaves the proxy pointing at a dead core.
  b->proxy_ = std::make_unique<platform::WinProxyManager>(
      runtime_dir, smoke_mode,
      std::string(proxycore::kLoopbackIPv4) + ":" + std::to_string(proxycore::kHTTPInboundPort));
  b->provisioning_.search = {platform::ExecutablePath(), runtime_dir};
  // The TUN helper opener is set only when a bus was given and a core manager exists.
  if (b->core_ && !b->tun_helper_bus_.empty()) {
    b->core_->SetTunHelperOpener([bus = b->tun_helper_bus_](platform::TunHelperEvents e) {
      return platform::OpenTunHelper(std::move(e), bus);
    });
  }
  // Always false in simulation; otherwise the helper is looked for once here at start-up.
  b->tun_available_ = !b->Simulated() && platform::TunHelperInstalled(b->tun_helper_bus_);
  b->log_->Write("app", StrFormat("Lodestel %s started%s; system: %s; system proxy back end: %s",
                                  std::string(kAppVersion).c_str(),
                                  b->Simulated() ? " (simulation)" : "",
                                  platform::CurrentSystem().name.c_str(),
                                  std::string(b->proxy_->ProxyControl()).c_str()));
  // Restores last run's winning route as the active one, with an empty reason.
  if (!b->settings_.last_winner.empty()) {
    b->router_->SetActiveTag(b->settings_.last_winner, "", routing::WallClock::now());
  }
  b->vpn_service_ = std::make_unique<VPNService>(*b);
  if (b->core_) {
    // The handler holds the VPN service's raw pointer; the destructor removes it before the
    // service goes away.
    b->core_->SetCoreExitHandler(
        [vpn = b->vpn_service_.get()](const platform::ChildExit& e) { vpn->CoreExited(e); });
  }
  b->window_service_ = std::make_unique<WindowService>(*b);
  b->diag_service_ = std::make_unique<DiagService>(*b);
  b->ota_ = ota::NewOTAManager();
  b->ota_service_ = std::make_unique<OTAService>(*b);
  return b;
}

void Backend::SetBootStart(BootClock::time_point t) {
  std::unique_lock lock(mu_);
  boot_start_ = t;
}

void Backend::SavePageState(json state) {
  std::lock_guard lock(page_state_mu_);
  page_state_ = std::move(state);
}

// std::exchange hands out the saved state and leaves nullopt, so only the first call after a save
// gets it and later calls return nullopt.
std::optional<json> Backend::TakePageState() {
  std::lock_guard lock(page_state_mu_);
  return std::exchange(page_state_, std::nullopt);
}

void Backend::DropPageState() {
  std::lock_guard lock(page_state_mu_);
  page_state_.reset();
}

std::int64_t Backend::WebViewReleaseSeconds() const {
  std::shared_lock lock(mu_);
  return settings_.webview_release_seconds;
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

// The watcher goes first so no network event reaches the VPN service during cleanup; the core and
// the system proxy are touched only after the tasks are joined.
void Backend::Shutdown() {
  {
    std::lock_guard lock(net_watch_mu_);
    net_watcher_.reset();
  }
  stopTrafficLoop();
  // Diagnostics and downloads started by the pages end now rather than keep the process alive.
  ops_ctx_->Cancel();
  // Cancels the connect, re-probe and switch tasks and waits for them, so none of them can start
  // a core or touch the proxy after the cleanup below.
  tasks_.Shutdown();
  if (core_) (void)core_->StopAll();
  if (core_) (void)core_->ReleaseTunnel();
  // The system proxy is restored only when platform::MutationsBlocked lets this process change the
  // system.
  if (!platform::MutationsBlocked(SmokeMode)) (void)proxy_->Disable();
}

Status Backend::StartNetworkWatch(platform::NetworkWatchOptions options) {
  // The lock makes the check and the start one step, so two callers never start two watchers; a
  // second call returns Ok without restarting.
  std::lock_guard lock(net_watch_mu_);
  if (net_watcher_) return Ok();
  // A done task context means Shutdown or the destructor already ran; a watcher started now would
  // outlive that cleanup.
  if (tasks_.Context()->Done()) return Fail("netwatch: shutting down");
  auto w = platform::StartNetworkWatcher(
      [this](const platform::NetworkEvent& e) { vpn_service_->NetworkChanged(e); }, options);
  if (!w) {
    log_->Write("network", "not watched: " + w.error().message());
    return Fail(w.error());
  }
  net_watcher_ = std::move(*w);
  log_->Write("network", "watching: " + net_watcher_->Sources());
  return Ok();
}

AppState Backend::snapshotState() const {
  std::shared_lock lock(mu_);
  AppState s;
  std::vector<routing::RouteInfo> routes = router_->Routes();
  std::string active = router_->ActiveTag();
  // Falls back to the first route when no route carries the active tag.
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
  // Any theme but "light", an empty or unknown one included, is shown as dark; proxy_mode below is
  // normalised the same way, only "tun" meaning TUN.
  s.theme = settings_.theme_mode == "light" ? "light" : "dark";
  s.lowDataMode = settings_.low_data_mode;
  s.lowDataAutoOnYC = settings_.low_data_auto_on_yc;
  s.autostart = settings_.autostart_enabled;
  s.autoConnect = settings_.auto_connect;
  s.killSwitch = settings_.kill_switch_enabled;
  s.notifications = settings_.notifications_enabled;
  s.tunnelMode = settings_.proxy_mode == "tun" ? "tun" : "proxy";
  // A leftover tunnel name is hidden while the status is disconnected.
  s.tunnelEngaged = status_ == kStatusDisconnected ? std::string() : tunnel_engaged_;
  s.tunAvailable = tun_available_.load();
  s.compactMode = settings_.compact_mode;
  if (network_detector_) std::tie(s.networkType, s.networkLabel) = network_detector_();
  s.bootMs = boot_ms_.load();
  s.splitTunnelApps = settings_.split_processes;
  // Moved only after its last use through route, which points into this vector and whose fields
  // were copied above.
  s.routes = std::move(routes);
  s.version = std::string(kAppVersion);
  s.smokeMode = SmokeMode;
  s.proxyControl = std::string(proxy_->ProxyControl());
  s.captivePortalUrl = portal_url_;
  s.platform = platform::CurrentSystem();
  return s;
}

void Backend::emitState() {
  // Without this an older snapshot could be numbered after a newer one, and the page and the
  // tray would keep the older.
  std::lock_guard emit_lock(emit_mu_);
  AppState snap = snapshotState();
  std::string status = snap.status;
  events_.Emit(kEventState, AppStateToJson(snap));
  std::function<void(const std::string&)> tray;
  {
    std::shared_lock lock(mu_);
    // Copied under the lock and called after it is released, so the tray callback runs without mu_
    // held and cannot be replaced mid-call by SetWindowCallbacks.
    tray = on_tray_status_;
  }
  if (tray) tray(status);
}

}  // namespace lodestel::backend
