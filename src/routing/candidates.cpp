// Candidate selection, the cloud-route escape rule and the Telegram route rule.
#include <mutex>
#include <optional>

#include "base/strings.h"
#include "routing/smart_router.h"

namespace lodestel::routing {

namespace {
constexpr std::string_view kGroupEurope = "europe";
constexpr std::string_view kGroupBridge = "ru_bridge";
constexpr std::string_view kHealthDown = "down";
}  // namespace

// Routes whose Health is "down" or whose cooldown has not passed are dropped, and cloud routes
// (IsYCTag) are kept apart from the others. A preference of "eu" or "ru" narrows the list to that
// group, or falls back to all general routes when the group is empty. Any other preference gives
// the general routes, with cloud routes appended only in the cases named below. A pinned route
// goes first and appears only once.
std::vector<RouteInfo> SmartRouter::EligibleCandidates(const std::string& pref,
                                                       const std::string& pin, WallTime now) const {
  const std::string p = ToLowerAscii(TrimView(pref));
  const std::string pin_t = Trim(pin);
  const std::string pin_l = ToLowerAscii(pin_t);
  // A blank pin or "auto" in any case means no pin. The tag comparison uses the trimmed pin as
  // typed, so it is case-sensitive.
  const bool has_pin = !pin_t.empty() && pin_l != "auto";

  std::vector<RouteInfo> general, europe, bridge, cloud;
  std::optional<RouteInfo> pinned;
  bool cellular = false;
  {
    std::shared_lock lock(mu_);
    cellular = is_cellular_;
    for (const auto& r : routes_) {
      if (r.Health == kHealthDown) continue;
      // Remembered before the cooldown test: a pinned route is offered even while cooling down.
      if (has_pin && r.Tag == pin_t) pinned = r;
      auto cd = cooldown_until_.find(r.Tag);
      if (cd != cooldown_until_.end() && now < cd->second) continue;
      if (IsYCTag(r.Tag)) {
        cloud.push_back(r);
        continue;
      }
      general.push_back(r);
      if (r.Group == kGroupEurope) {
        europe.push_back(r);
      } else if (r.Group == kGroupBridge) {
        bridge.push_back(r);
      }
    }
  }

  std::vector<RouteInfo> base;
  if (p == "eu") {
    // The "eu" and "ru" branches never add cloud routes, even when the group and the general list
    // are both empty.
    base = !europe.empty() ? std::move(europe) : std::move(general);
  } else if (p == "ru") {
    base = !bridge.empty() ? std::move(bridge) : std::move(general);
  } else {
    // Cloud routes are a last resort on fixed networks, unless asked for.
    const bool add_cloud = cellular || pin_l == "yc" || IsYCTag(pin_t) || general.empty();
    base = std::move(general);
    if (add_cloud) base.insert(base.end(), cloud.begin(), cloud.end());
  }

  if (!pinned) return base;
  std::vector<RouteInfo> out;
  out.reserve(base.size() + 1);
  // The pinned route leads even if the preference or cloud rule would have excluded it.
  out.push_back(*pinned);
  for (auto& r : base) {
    if (r.Tag != pinned->Tag) out.push_back(std::move(r));
  }
  return out;
}

bool SmartRouter::ShouldEscapeYCOnWiFi(WallTime now) const {
  std::shared_lock lock(mu_);
  // The escape applies only on a non-cellular network while a cloud route is active, once it has
  // been active for kYCEscapeAfter.
  if (is_cellular_ || !IsYCTag(active_tag_)) return false;
  return now - active_since_ >= kYCEscapeAfter;
}

// Returns whether the Telegram route just switched, together with the current Telegram tag.
// Consecutive failures are counted, and a success resets the count.
std::pair<bool, std::string> SmartRouter::RecordTelegramProbeResult(bool ok) {
  std::unique_lock lock(mu_);
  if (ok) {
    tg_timeouts_ = 0;
    return {false, tg_tag_};
  }
  ++tg_timeouts_;
  // The count keeps growing while the Telegram route already equals the active route or no route
  // is active, and it is reset only on a switch or a success.
  if (tg_timeouts_ >= kTelegramSwitchAfter && tg_tag_ != active_tag_ && !active_tag_.empty()) {
    tg_tag_ = active_tag_;
    tg_timeouts_ = 0;
    return {true, tg_tag_};
  }
  return {false, tg_tag_};
}

}  // namespace lodestel::routing
