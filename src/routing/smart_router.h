// routing: SmartRouter, the in-memory authority on which exit the client uses.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "routing/route_info.h"

namespace lodestel::routing {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

inline constexpr std::chrono::minutes kUndoCooldown{10};

class SmartRouter {
 public:
  // Builds a router over DefaultRoutes(); an empty runtime dir turns persistence off.
  explicit SmartRouter(std::string runtime_dir, WallTime now = WallClock::now());

  void SetNetwork(bool is_cellular);
  std::vector<RouteInfo> Routes() const;
  std::string ActiveTag() const;
  std::string SelectionReason() const;
  bool CanUndoSwitch() const;
  void SetActiveTag(const std::string& tag, const std::string& reason, WallTime now);
  void SetTgTag(const std::string& tag);
  void ApplyAutoSwitch(const std::string& tag, const std::string& reason, WallTime now);
  // Returns (tag, reason) after the undo; unchanged values when there is nothing to undo.
  std::pair<std::string, std::string> UndoLastAutoSwitch(WallTime now);
  bool IsTagInCooldown(const std::string& tag, WallTime now) const;

  const std::string& runtimeDir() const { return runtime_dir_; }

 private:
  std::string routeNameLocked(const std::string& tag) const;

  mutable std::shared_mutex mu_;
  std::string runtime_dir_;
  std::vector<RouteInfo> routes_;
  bool is_cellular_ = false;
  std::string active_tag_;
  WallTime active_since_;
  std::string prev_auto_tag_;
  bool can_undo_switch_ = false;
  std::string selection_reason_;
  std::string tg_tag_;
  int tg_timeouts_ = 0;
  std::map<std::string, WallTime> cooldown_until_;
};

std::unique_ptr<SmartRouter> NewSmartRouter(const std::string& runtime_dir);

}  // namespace lodestel::routing
