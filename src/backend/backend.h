// backend: the one central object of the process — settings, connection status, window
// callbacks and one instance of each component — and its state snapshot.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "backend/app_state.h"
#include "backend/event_hub.h"
#include "routing/smart_router.h"
#include "settings/settings.h"

namespace lodestel::backend {

inline constexpr int kInitialPingMs = 38;

// (type, label) of the current network; see the platform layer.
using NetworkDetector = std::function<std::pair<std::string, std::string>()>;

struct BackendOptions {
  // Replaces the platform's network detection (tests).
  NetworkDetector network_detector;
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
  void SetWindowHidden(bool hidden) { window_hidden_.store(hidden); }
  bool WindowHidden() const { return window_hidden_.load(); }

  // Stops background work, the core and (outside simulation) restores the system proxy.
  void Shutdown();

  AppState snapshotState() const;
  // Emits the snapshot as "zelq:state" and updates the tray icon.
  void emitState();

  EventHub& Events() { return events_; }
  routing::SmartRouter& Router() { return *router_; }

 private:
  // The page-facing services hold only the backend and work on its guarded fields.
  friend class VPNService;
  friend class DiagService;
  friend class OTAService;
  friend class WindowService;

  Backend(std::string runtime_dir, bool smoke_mode, BackendOptions options);

  mutable std::shared_mutex mu_;
  BootClock::time_point boot_start_;                   // mu
  std::atomic<std::int64_t> boot_ms_{0};
  std::atomic<bool> reprobe_in_progress_{false};
  settings::Settings settings_;                         // mu
  std::string status_{kStatusDisconnected};             // mu
  int ping_ms_ = kInitialPingMs;                        // mu
  std::atomic<bool> window_hidden_{false};
  std::function<void(const std::string&)> on_tray_status_;  // mu
  std::function<void()> on_minimize_tray_;                  // mu
  std::function<void()> on_close_tray_;                     // mu
  std::function<void()> on_minimize_win_;                   // mu
  std::function<void()> on_toggle_max_win_;                 // mu
  std::function<void(bool)> on_set_compact_;                // mu

  NetworkDetector network_detector_;
  std::unique_ptr<routing::SmartRouter> router_;
  EventHub events_;
};

}  // namespace lodestel::backend
