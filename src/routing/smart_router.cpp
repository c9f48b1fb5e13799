/*
 * Keeps the route table and the active exit behind one shared mutex: getters take a shared lock
 * and every change takes an exclusive one. A manual SetActiveTag clears the undo flag,
 * ApplyAutoSwitch remembers the route it left, and UndoLastAutoSwitch returns to that route while
 * putting the abandoned one into a cooldown that IsTagInCooldown reports. NewSmartRouter builds
 * the router first and loads the latency journal only afterwards.
 */
#include "routing/smart_router.h"

#include <mutex>

#include "base/strings.h"

namespace lodestel::routing {

SmartRouter::SmartRouter(std::string runtime_dir, WallTime now)
    : runtime_dir_(std::move(runtime_dir)),
      routes_(DefaultRoutes()),
      active_tag_(kDefaultActiveTag),
      active_since_(now),
      tg_tag_(kDefaultActiveTag) {}

std::unique_ptr<SmartRouter> NewSmartRouter(const std::string& runtime_dir, WallTime now) {
  auto router = std::make_unique<SmartRouter>(runtime_dir, now);
  router->loadEWMAJournal();
  return router;
}

void SmartRouter::SetNetwork(bool is_cellular) {
  std::unique_lock lock(mu_);
  is_cellular_ = is_cellular;
}

std::vector<RouteInfo> SmartRouter::Routes() const {
  std::shared_lock lock(mu_);
  return routes_;
}

std::string SmartRouter::ActiveTag() const {
  std::shared_lock lock(mu_);
  return active_tag_;
}

std::string SmartRouter::SelectionReason() const {
  std::shared_lock lock(mu_);
  return selection_reason_;
}

bool SmartRouter::CanUndoSwitch() const {
  std::shared_lock lock(mu_);
  return can_undo_switch_;
}

void SmartRouter::SetActiveTag(const std::string& tag, const std::string& reason, WallTime now) {
  std::unique_lock lock(mu_);
  active_tag_ = tag;
  selection_reason_ = reason;
  active_since_ = now;
  can_undo_switch_ = false;
}

void SmartRouter::SetTgTag(const std::string& tag) {
  std::unique_lock lock(mu_);
  tg_tag_ = tag;
  // A new Telegram route restarts its timeout count.
  tg_timeouts_ = 0;
}

void SmartRouter::ApplyAutoSwitch(const std::string& tag, const std::string& reason, WallTime now) {
  std::unique_lock lock(mu_);
  // An empty or unchanged tag returns early, so the undo target of an earlier auto switch stays in
  // place.
  if (tag.empty() || tag == active_tag_) return;
  prev_auto_tag_ = active_tag_;
  active_tag_ = tag;
  active_since_ = now;
  selection_reason_ = reason;
  can_undo_switch_ = true;
}

std::string SmartRouter::UndoTarget() const {
  std::shared_lock lock(mu_);
  return prev_auto_tag_;
}

std::pair<std::string, std::string> SmartRouter::UndoLastAutoSwitch(WallTime now) {
  std::unique_lock lock(mu_);
  // With nothing to undo, the current tag and reason come back unchanged and no cooldown is set.
  if (prev_auto_tag_.empty()) return {active_tag_, selection_reason_};
  // The route being left is paused: an undo at time T keeps it in cooldown until T + 10 min.
  cooldown_until_[active_tag_] = now + kUndoCooldown;
  active_tag_ = prev_auto_tag_;
  prev_auto_tag_.clear();
  can_undo_switch_ = false;
  active_since_ = now;
  selection_reason_ = StrFormat("Возврат на %s (пауза автопереключения 10 мин)",
                                routeNameLocked(active_tag_).c_str());
  return {active_tag_, selection_reason_};
}

bool SmartRouter::IsTagInCooldown(const std::string& tag, WallTime now) const {
  std::shared_lock lock(mu_);
  auto it = cooldown_until_.find(tag);
  // Strictly before the stored time: at exactly T + 10 min the tag is free again.
  return it != cooldown_until_.end() && now < it->second;
}

// Expects mu_ to be held by the caller; an unknown tag falls back to the tag itself as its name.
std::string SmartRouter::routeNameLocked(const std::string& tag) const {
  for (const auto& r : routes_) {
    if (r.Tag == tag) return r.Name;
  }
  return tag;
}

}  // namespace lodestel::routing
