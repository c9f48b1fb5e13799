// routing: SmartRouter, the in-memory authority on which exit the client uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/context.h"
#include "routing/ewma.h"
#include "routing/probe.h"
#include "routing/route_info.h"
#include "routing/trackers.h"

namespace lodestel::routing {

using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;

inline constexpr std::chrono::minutes kUndoCooldown{10};

class SmartRouter {
 public:
  // Builds a router over DefaultRoutes(); an empty runtime dir turns persistence off. The
  // latency journal is loaded by NewSmartRouter, not here.
  explicit SmartRouter(std::string runtime_dir, WallTime now = WallClock::now());

  // --- State and switching ---
  void SetNetwork(bool is_cellular);
  std::vector<RouteInfo> Routes() const;
  std::string ActiveTag() const;
  std::string SelectionReason() const;
  bool CanUndoSwitch() const;
  void SetActiveTag(const std::string& tag, const std::string& reason, WallTime now);
  void SetTgTag(const std::string& tag);
  void ApplyAutoSwitch(const std::string& tag, const std::string& reason, WallTime now);
  // The tag UndoLastAutoSwitch would go back to; empty when there is nothing to undo.
  std::string UndoTarget() const;
  // Returns (tag, reason) after the undo; unchanged values when there is nothing to undo.
  std::pair<std::string, std::string> UndoLastAutoSwitch(WallTime now);
  bool IsTagInCooldown(const std::string& tag, WallTime now) const;

  const std::string& runtimeDir() const { return runtime_dir_; }

  // --- Candidate selection ---
  // Eligible routes for the exit preference ("auto", "eu", "ru"; anything else acts as "auto")
  // and the pinned server (a tag, "auto" or empty), best first. Down routes never appear; a
  // pinned route comes first even while in cooldown. May be empty.
  std::vector<RouteInfo> EligibleCandidates(const std::string& pref, const std::string& pin,
                                            WallTime now = WallClock::now()) const;
  // True when a cloud route has been active on a non-cellular network for kYCEscapeAfter.
  bool ShouldEscapeYCOnWiFi(WallTime now) const;
  // Moves Telegram traffic to the active route after repeated failures; returns
  // (switched, Telegram route tag).
  std::pair<bool, std::string> RecordTelegramProbeResult(bool ok);

  // --- Latency scores ---
  void RecordEWMA(const std::string& context1, const std::string& context2, const std::string& tag,
                  int rtt_ms, bool ok, WallTime now);
  // The tags ordered best first (stable; unmeasured routes cost kUnknownCost).
  std::vector<std::string> SortByEWMA(const std::string& context1, const std::string& context2,
                                      const std::vector<std::string>& tags, WallTime now) const;
  // Writes the journal to the runtime directory (nothing when persistence is off).
  Status SaveEWMAJournal() const;
  // A copy of the score map.
  EWMAMap EWMAScores() const;

  // --- Probing ---
  // Applies one measurement to the route's Ping, Bars and Health; an unknown tag changes nothing.
  void UpdateRouteProbe(const std::string& tag, int rtt_ms, bool ok);
  // Measures every route with a bounded pool of workers (<= 0 means kDefaultProbeWorkers), each
  // measurement limited to `timeout` (<= 0 or above kMaxProbeTimeout means kMaxProbeTimeout).
  // Results come back in order of completion and are written into the table as they arrive.
  // Blocks until every worker has finished; no router lock is held while a probe runs.
  std::vector<ProbeResult> ProbeAllParallel(const net::ContextPtr& ctx, int workers,
                                            std::chrono::steady_clock::duration timeout,
                                            const ProbeFunc& probe,
                                            const ProbeProgressFunc& progress = nullptr);
  // Races the fixed race list with staggered starts (<= 0 means kDefaultRaceStagger); the first
  // success wins and cancels the rest. When all fail, the error received last.
  Result<RaceWinner> HappyEyeballsRace(const net::ContextPtr& ctx,
                                       std::chrono::steady_clock::duration stagger,
                                       const ProbeFunc& probe);

  // --- Health trackers (each with its own lock) ---
  AsnFallbackTracker ASN;
  CallGuardTracker CallGuard;
  SelfHealingEngine Healer;

  static constexpr std::chrono::seconds kYCEscapeAfter{120};
  static constexpr int kTelegramSwitchAfter = 2;
  static constexpr double kUnknownCost = 500;

 private:
  friend std::unique_ptr<SmartRouter> NewSmartRouter(const std::string& runtime_dir, WallTime now);

  std::string routeNameLocked(const std::string& tag) const;
  void pruneEWMALocked();
  void loadEWMAJournal();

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
  EWMAMap ewma_;
};

// Builds the router and loads the latency journal from `runtime_dir` when there is one.
std::unique_ptr<SmartRouter> NewSmartRouter(const std::string& runtime_dir,
                                            WallTime now = WallClock::now());

}  // namespace lodestel::routing
