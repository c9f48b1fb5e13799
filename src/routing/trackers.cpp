/*
 * Each tracker guards its own small state with its own mutex and turns a stream of observations
 * into one yes/no answer.
 */
#include "routing/trackers.h"

namespace lodestel::routing {

namespace {
std::string FailureKey(const std::string& asn, const std::string& tag) { return asn + ":" + tag; }
}  // namespace

int AsnFallbackTracker::RecordFailure(const std::string& asn, const std::string& tag) {
  std::lock_guard lock(mu_);
  // The map entry starts at 0, so the first failure returns 1 and the third makes IsDemoted true.
  return ++failures_[FailureKey(asn, tag)];
}

void AsnFallbackTracker::RecordSuccess(const std::string& asn, const std::string& tag) {
  std::lock_guard lock(mu_);
  failures_.erase(FailureKey(asn, tag));
}

bool AsnFallbackTracker::IsDemoted(const std::string& asn, const std::string& tag) const {
  std::lock_guard lock(mu_);
  auto it = failures_.find(FailureKey(asn, tag));
  return it != failures_.end() && it->second >= kDemoteAfter;
}

bool CallGuardTracker::UpdateFromConnections(int call_connections, Time now) {
  std::lock_guard lock(mu_);
  if (call_connections > 0) {
    call_active_ = true;
    // Each positive observation restarts the hold, so it counts from the latest call sighting.
    last_seen_ = now;
  } else if (call_active_ && now - last_seen_ > kHold) {
    // Strictly more than the hold: short gaps in the observations keep the call alive.
    call_active_ = false;
  }
  return call_active_;
}

bool CallGuardTracker::IsCallActive() const {
  std::lock_guard lock(mu_);
  return call_active_;
}

bool SelfHealingEngine::RecordProbe(bool ok) {
  std::lock_guard lock(mu_);
  if (ok) {
    consecutive_fails_ = 0;
    return false;
  }
  ++consecutive_fails_;
  // Example: fail gives 1 (false), fail gives 2 (true), fail gives 3 (true), success resets to 0.
  return consecutive_fails_ >= kRepairAfter;
}

}  // namespace lodestel::routing
