/*
 * Filters desktop notices for connection-loss episodes, updates and route moves before they reach
 * the sink. Every public method takes mu_, checks or updates its episode or coalescing state, and
 * calls show, which needs mu_ already held. ConnectionLost opens an episode. ConnectionRestored,
 * RecoveryFailed and EpisodeAbandoned close it. A restore is shown only when its loss was.
 */
#include "backend/notifications.h"

#include <utility>

#include "base/strings.h"

namespace lodestel::backend {

void Notifications::SetSink(NoticeSink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

// Under mu_, so two events never reach the desktop out of order.
bool Notifications::show(const std::string& title, const std::string& body) {
  // With no sink, or a gate that says no, nothing counts as shown, so callers record no "last
  // shown" time or version.
  if (!sink_ || (gate_ && !gate_())) return false;
  sink_(title, body);
  return true;
}

void Notifications::ConnectionLost(std::string_view why) {
  std::lock_guard lock(mu_);
  // A second loss reported before the episode closes adds nothing.
  if (episode_open_) return;
  episode_open_ = true;
  const auto now = Clock::now();
  // The window runs from the last loss actually shown. For example, a loss shown at 0 s, restored
  // at 20 s and lost again at 50 s makes a quiet episode, because 50 < 60. A loss at 70 s is
  // shown.
  if (lost_shown_ever_ && now - last_lost_shown_ < kCoalesceWindow) {
    episode_shown_ = false;  // a flap: the first loss already told the user
    return;
  }
  episode_shown_ = show(std::string(kNoticeLostTitle),
                        StrFormat(std::string(kNoticeLostBody).c_str(), std::string(why).c_str()));
  if (episode_shown_) {
    last_lost_shown_ = now;
    lost_shown_ever_ = true;
  }
}

void Notifications::ConnectionRestored(std::string_view route_name) {
  std::lock_guard lock(mu_);
  if (!episode_open_) return;
  episode_open_ = false;
  // Reads and clears the flag in one step, so a quiet episode's restore stays quiet.
  if (!std::exchange(episode_shown_, false)) return;
  (void)show(std::string(kNoticeRestoredTitle),
             StrFormat(std::string(kNoticeRestoredBody).c_str(), std::string(route_name).c_str()));
}

void Notifications::RecoveryFailed(bool kill_switch_holding) {
  std::lock_guard lock(mu_);
  // A failure is announced even when its loss was not.
  episode_open_ = false;
  episode_shown_ = false;
  (void)show(std::string(kNoticeFailedTitle),
             std::string(kill_switch_holding ? kNoticeFailedHeldBody : kNoticeFailedRestoredBody));
}

void Notifications::EpisodeAbandoned() {
  std::lock_guard lock(mu_);
  episode_open_ = false;
  episode_shown_ = false;
}

void Notifications::UpdateReady(std::string_view version) {
  std::lock_guard lock(mu_);
  // A failed show leaves update_shown_ as it was, so the next call for that version tries again.
  if (update_shown_ == version) return;
  if (show(std::string(kNoticeUpdateTitle),
           StrFormat(std::string(kNoticeUpdateBody).c_str(), std::string(version).c_str()))) {
    update_shown_ = std::string(version);
  }
}

void Notifications::RouteMoved(std::string_view route_name) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  // A move within the window is dropped, not deferred.
  if (route_shown_ever_ && now - last_route_shown_ < kCoalesceWindow) return;
  if (show(std::string(kNoticeRouteTitle),
           StrFormat(std::string(kNoticeRouteBody).c_str(), std::string(route_name).c_str()))) {
    last_route_shown_ = now;
    route_shown_ever_ = true;
  }
}

}  // namespace lodestel::backend
