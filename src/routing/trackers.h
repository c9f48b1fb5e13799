// routing: small health trackers that turn observations into one yes/no signal each.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace lodestel::routing {

// Demotes a route on a given network (by its operator's AS) after repeated failures.
class AsnFallbackTracker {
 public:
  // Returns the new failure count of (asn, tag).
  int RecordFailure(const std::string& asn, const std::string& tag);
  // Forgets the failures of (asn, tag).
  void RecordSuccess(const std::string& asn, const std::string& tag);
  // True once (asn, tag) has failed kDemoteAfter times without a success in between.
  bool IsDemoted(const std::string& asn, const std::string& tag) const;

  static constexpr int kDemoteAfter = 3;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> failures_;
};

// Says whether a voice call is running, so that a route is not switched under it. The guard
// holds for kHold after the last observation that showed call connections.
class CallGuardTracker {
 public:
  using Time = std::chrono::system_clock::time_point;

  // Returns whether a call counts as active after this observation.
  bool UpdateFromConnections(int call_connections, Time now);
  bool IsCallActive() const;

  static constexpr std::chrono::seconds kHold{15};

 private:
  mutable std::mutex mu_;
  bool call_active_ = false;
  Time last_seen_{};
};

// Says when consecutive probe failures call for a repair.
class SelfHealingEngine {
 public:
  // True for every failure from the kRepairAfter-th on, until a success resets the count.
  bool RecordProbe(bool ok);

  static constexpr int kRepairAfter = 2;

 private:
  std::mutex mu_;
  int consecutive_fails_ = 0;
};

}  // namespace lodestel::routing
