// backend: the one central object of the process — settings, connection status, window
// callbacks and one instance of each component — and its state snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/app_log.h"
#include "backend/app_state.h"
#include "backend/diag_service.h"
#include "backend/event_hub.h"
#include "backend/notifications.h"
#include "backend/ota_service.h"
#include "backend/task_group.h"
#include "backend/vpn_service.h"
#include "backend/window_service.h"
#include "ota/ota_manager.h"
#include "platform/network_watch.h"
#include "platform/system_proxy.h"
#include "profile/profile.h"
#include "proxycore/clash_client.h"
#include "proxycore/core_manager.h"
#include "proxycore/provisioning.h"
#include "routing/smart_router.h"
#include "settings/settings.h"

namespace lodestel::backend {

inline constexpr int kInitialPingMs = 38;

// (type, label) of the current network; see the platform layer.
using NetworkDetector = std::function<std::pair<std::string, std::string>()>;

// Opens an http(s) link in the user's browser; must not wait for the browser. Fails when the
// opener cannot be started (no xdg-open on a minimal system, say).
using LinkOpener = std::function<Status(const std::string& url)>;

struct BackendOptions {
  // Replaces the platform's network detection (tests).
  NetworkDetector network_detector;
  // Replaces the platform's link opener (tests).
  LinkOpener link_opener;
  // Where first-run core provisioning downloads from (tests); empty fields: the build's mirrors
  // and key. The search and progress fields are filled in by the backend.
  proxycore::ProvisioningOptions provisioning;
  // Desktop notifications also in simulation mode (tests); otherwise none there.
  bool notify_in_simulation = false;
  // The system bus the TUN helper is reached on (tests); empty: the environment's.
  std::string tun_helper_bus;
};

class Backend {
 public:
  using BootClock = std::chrono::steady_clock;

  // Builds the backend; never fails. An empty runtime dir means ResolveRuntimeDir().
  static std::unique_ptr<Backend> NewBackend(std::string runtime_dir, bool smoke_mode,
                                             BackendOptions options = {});
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  const std::string RuntimeDir;
  const bool SmokeMode;

  void SetBootStart(BootClock::time_point t);
  void SetWindowCallbacks(std::function<void(const std::string&)> on_tray_status,
                          std::function<void()> on_minimize_tray,
                          std::function<void()> on_close_tray);
  void SetDesktopWindowCallbacks(std::function<void()> on_minimize_win,
                                 std::function<void()> on_toggle_max_win,
                                 std::function<void(bool)> on_set_compact);
  // A window shown again wakes the traffic loop, which sleeps between liveness checks while the
  // window is hidden.
  void SetWindowHidden(bool hidden);
  bool WindowHidden() const { return window_hidden_.load(); }
  // Whether the window has the keyboard focus: no desktop notification while it has (and shows).
  void SetWindowFocused(bool focused) { window_focused_.store(focused); }

  // What only the page holds (the open screen, a search text, results on screen), saved by a
  // page that goes hidden: a page made again after its web view was released shows the same.
  // Kept in memory only, so a new start of the program opens as usual. Handed out once, to the
  // next page served, and dropped when a page says it is shown again (it then holds its own).
  void SavePageState(json state);
  std::optional<json> TakePageState();
  void DropPageState();

  // Starts watching the network (network_watch.h): its events go to VPN().NetworkChanged. The
  // entry calls it once; stopped by Shutdown. An error says what could not be watched.
  Status StartNetworkWatch(platform::NetworkWatchOptions options = {});

  // Stops background work (bridge operations such as diagnostics and update downloads
  // included), the core and (outside simulation) restores the system proxy. Work asked for
  // afterwards is refused.
  void Shutdown();

  // Parent context of the long operations the pages start (diagnostics, update check and
  // download); cancelled by Shutdown.
  const net::ContextPtr& OperationsContext() const { return ops_ctx_; }

  AppState snapshotState() const;
  // How long the window may stay hidden before its web view is released (settings); 0 keeps it.
  std::int64_t WebViewReleaseSeconds() const;
  // Emits the snapshot as "zelq:state" and updates the tray icon.
  void emitState();

  EventHub& Events() { return events_; }
  routing::SmartRouter& Router() { return *router_; }
  VPNService& VPN() { return *vpn_service_; }
  WindowService& Window() { return *window_service_; }
  DiagService& Diag() { return *diag_service_; }
  OTAService& OTA() { return *ota_service_; }
  ota::OTAManager& UpdateManager() { return *ota_; }
  profile::ConfigSync& Profiles() { return *config_sync_; }
  platform::WinProxyManager& Proxy() { return *proxy_; }
  // Null when the core process manager could not be created.
  proxycore::CoreManager* Core() { return core_.get(); }
  TaskGroup& Tasks() { return tasks_; }
  // The application log (runtime directory); lives as long as the backend.
  AppLog& Log() { return *log_; }
  // Desktop notifications; the entry installs the desktop's notifier as its sink.
  Notifications& Notices() { return *notices_; }

  // Simulation mode: the smoke flag or an isolated runtime directory.
  bool Simulated() const;

  // Live traffic events while connected (nothing to do while a loop runs); see traffic.h.
  void startTrafficLoop();
  void stopTrafficLoop();
  // A route chosen while connected: selected in the core's "vpn-auto" group in the background,
  // and shown (tag, reason, ping) only once the core took it; a refusal keeps the shown route and
  // says why. Switches reach the core and the dial in the order they were asked for.
  struct RouteSwitch {
    enum class Kind { kSelect, kAuto, kUndo };
    std::string tag;
    std::string reason;  // kSelect and kAuto; an undo words its own
    int ping = 0;
    Kind kind = Kind::kSelect;
  };
  void switchCoreRouteAsync(RouteSwitch s);

 private:
  // The page-facing services hold only the backend and work on its guarded fields.
  friend class VPNService;
  friend class DiagService;
  friend class OTAService;
  friend class WindowService;

  Backend(std::string runtime_dir, bool smoke_mode, BackendOptions options);
  // The gate of the desktop notifications; takes the backend's lock, so never call it holding it.
  bool noticesAllowed() const;

  // How the running core was started, so a crashed one can be started again the same way.
  using CoreLaunch = backend::CoreLaunch;

  mutable std::shared_mutex mu_;
  BootClock::time_point boot_start_;  // mu
  std::atomic<std::int64_t> boot_ms_{0};
  std::atomic<bool> reprobe_in_progress_{false};
  settings::Settings settings_;              // mu
  std::string status_{kStatusDisconnected};  // mu
  int ping_ms_ = kInitialPingMs;             // mu
  std::atomic<bool> window_hidden_{false};
  std::atomic<bool> window_focused_{false};
  const bool notify_in_simulation_;
  // The traffic loop's sleep while the window is hidden; cancelled when it is shown again.
  net::ContextPtr loop_wake_;  // mu
  std::mutex page_state_mu_;
  std::optional<json> page_state_;                          // page_state_mu_
  std::function<void(const std::string&)> on_tray_status_;  // mu
  std::function<void()> on_minimize_tray_;                  // mu
  std::function<void()> on_close_tray_;                     // mu
  std::function<void()> on_minimize_win_;                   // mu
  std::function<void()> on_toggle_max_win_;                 // mu
  std::function<void(bool)> on_set_compact_;                // mu

  void runTrafficLoop(const net::ContextPtr& ctx);

  proxycore::ClashClientPtr clash_;  // mu
  net::ContextPtr traffic_cancel_;   // mu
  // Raised by every Connect and Disconnect: a connect task acts only while its own generation is
  // current, so a task outlived by a Disconnect (and a newer Connect) backs out.
  std::uint64_t connect_gen_ = 0;  // mu
  net::ContextPtr connect_ctx_;    // mu; cancelled by Disconnect
  // Held by a connect task for its whole run: only one task at a time acts on the core and the
  // system proxy.
  std::mutex connect_task_mu_;
  CoreLaunch core_launch_;  // mu
  // The core the connection runs on; 0 when none or when it was stopped on purpose.
  std::uint32_t core_pid_ = 0;  // mu
  // Raised for every core started: a loss report names the core it is about, so two reports of
  // one loss restart it once, and a report about a core already replaced changes nothing.
  std::uint64_t core_id_ = 0;  // mu
  // Cancelled when that core ends on its own.
  net::ContextPtr core_alive_;  // mu
  // How the last core that ended on its own ended (Russian, for the dial).
  std::string core_exit_why_;  // mu
  // An exit reported before its start was recorded (the core died at once).
  std::uint32_t early_exit_pid_ = 0;  // mu
  // The routes the running core configuration carries; empty when no core configuration runs.
  std::vector<std::string> core_routes_;  // mu
  // When the core was restarted after a crash; only the longer window is kept.
  std::deque<std::chrono::steady_clock::time_point> core_restarts_;  // mu
  // Held by a route switch from its request to the core until the dial shows its outcome.
  std::mutex switch_mu_;
  // The core could not be restarted and the kill switch keeps the system proxy on our listener
  // (in TUN mode: the helper keeps its firewall table).
  bool kill_switch_holding_ = false;  // mu
  // The tunnel the last connect engaged: "proxy" or "tun"; empty when none is engaged.
  std::string tunnel_engaged_;  // mu
  // Whether the TUN helper is installed, as found at start-up and at each TUN connect.
  std::atomic<bool> tun_available_{false};
  // What the engine knows of the network (VPNService::NetworkChanged).
  std::mutex net_watch_mu_;
  std::unique_ptr<platform::NetworkWatcher> net_watcher_;  // net_watch_mu_
  bool network_gone_ = false;                               // mu
  // The page a captive portal is opened from; empty when the network is not behind one.
  std::string portal_url_;  // mu
  // Why the network check runs (Russian, for the dial).
  std::string net_why_;  // mu
  // The connect generation whose "connecting" is the network's doing (a wait for the network or
  // its check); 0 when none.
  std::uint64_t net_wait_gen_ = 0;  // mu
  // Raised by every change the engine acts on: a check under way starts over.
  std::uint64_t net_change_seq_ = 0;  // mu
  bool net_check_running_ = false;    // mu
  // The pause of the running check between two rounds; a new change cuts it short.
  net::ContextPtr net_wake_;  // mu
  // One state event at a time: the snapshot and its sequence number are taken in the same order.
  std::mutex emit_mu_;
  // Serialises the autostart entry with its setting.
  std::mutex autostart_mu_;
  const net::ContextPtr ops_ctx_ = net::Context::WithCancel(net::Context::Background());
  proxycore::ProvisioningOptions provisioning_;
  const std::string tun_helper_bus_;
  // Before every component that writes to it: destroyed after them.
  std::unique_ptr<AppLog> log_;
  std::unique_ptr<Notifications> notices_;

  NetworkDetector network_detector_;
  LinkOpener link_opener_;
  std::unique_ptr<routing::SmartRouter> router_;
  EventHub events_;
  std::unique_ptr<VPNService> vpn_service_;
  std::unique_ptr<WindowService> window_service_;
  std::unique_ptr<DiagService> diag_service_;
  std::unique_ptr<ota::OTAManager> ota_;
  std::unique_ptr<OTAService> ota_service_;
  std::unique_ptr<proxycore::CoreManager> core_;
  std::unique_ptr<profile::ConfigSync> config_sync_;
  std::unique_ptr<platform::WinProxyManager> proxy_;
  // Last member: destroyed (joined) first, while everything its tasks use still exists.
  TaskGroup tasks_;
};

}  // namespace lodestel::backend
