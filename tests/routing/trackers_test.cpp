/*
 * Checks the three per-router trackers through their return values. AsnFallbackTracker counts
 * failures per exact pair of network and route. CallGuardTracker keeps a call active for a while
 * after the last observation that had connections. SelfHealingEngine asks for repair once probes
 * fail twice in a row, and each SmartRouter gets its own instances of all three.
 */
#include "routing/trackers.h"

#include <gtest/gtest.h>

#include "routing/smart_router.h"

namespace lodestel::routing {
namespace {

using namespace std::chrono_literals;

TEST(AsnFallbackTracker, DemotesAfterThreeFailuresPerNetwork) {
  AsnFallbackTracker t;
  EXPECT_FALSE(t.IsDemoted("AS1", "exit-hy2"));
  EXPECT_EQ(t.RecordFailure("AS1", "exit-hy2"), 1);
  EXPECT_EQ(t.RecordFailure("AS1", "exit-hy2"), 2);
  EXPECT_FALSE(t.IsDemoted("AS1", "exit-hy2"));
  EXPECT_EQ(t.RecordFailure("AS1", "exit-hy2"), 3);
  EXPECT_TRUE(t.IsDemoted("AS1", "exit-hy2"));
  // Same route on another network, and keys compared exactly.
  EXPECT_FALSE(t.IsDemoted("AS2", "exit-hy2"));
  EXPECT_FALSE(t.IsDemoted("as1", "exit-hy2"));
  EXPECT_EQ(t.RecordFailure("AS2", "exit-hy2"), 1);

  // A success clears the pair's count entirely, so the next failure counts from 1 again.
  t.RecordSuccess("AS1", "exit-hy2");
  EXPECT_FALSE(t.IsDemoted("AS1", "exit-hy2"));
  EXPECT_EQ(t.RecordFailure("AS1", "exit-hy2"), 1);
  t.RecordSuccess("AS9", "never-seen");  // harmless
}

TEST(CallGuardTracker, HoldsStrictlyFifteenSeconds) {
  const CallGuardTracker::Time t0 = CallGuardTracker::Time(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::chrono::nanoseconds gap;
    bool want;
  };
  // The hold lasts while now minus the last time connections were seen is at most 15s: a gap of
  // exactly 15s still holds, and 1ns more does not.
  const Case cases[] = {{0s, true}, {15s, true}, {15s + 1ns, false}, {1h, false}};
  for (const auto& c : cases) {
    CallGuardTracker g;
    EXPECT_TRUE(g.UpdateFromConnections(1, t0));
    EXPECT_EQ(g.UpdateFromConnections(0, t0 + c.gap), c.want) << c.gap.count() << " ns";
    EXPECT_EQ(g.IsCallActive(), c.want);
  }

  CallGuardTracker fresh;
  EXPECT_FALSE(fresh.UpdateFromConnections(0, t0));
  EXPECT_FALSE(fresh.IsCallActive());

  // A new observation with calls restarts the hold.
  CallGuardTracker g;
  g.UpdateFromConnections(2, t0);
  // This observation moves the hold's start to 10s, so at 20s the gap is 10s and holds; at 26s it
  // is 16s and ends.
  g.UpdateFromConnections(1, t0 + 10s);
  EXPECT_TRUE(g.UpdateFromConnections(0, t0 + 20s));
  EXPECT_FALSE(g.UpdateFromConnections(0, t0 + 26s));
}

TEST(SelfHealingEngine, RepairFromTheSecondConsecutiveFailure) {
  SelfHealingEngine h;
  std::vector<bool> got;
  for (bool ok : {false, false, false, true, false, false}) got.push_back(h.RecordProbe(ok));
  // Trace: the first failure gives false, the second and third give true, a success resets and
  // gives false, and then the second failure in a new run gives true again.
  EXPECT_EQ(got, (std::vector<bool>{false, true, true, false, false, true}));
}

TEST(SmartRouterTrackers, EachRouterOwnsFreshTrackers) {
  SmartRouter a("");
  SmartRouter b("");
  a.ASN.RecordFailure("AS1", "t");
  a.ASN.RecordFailure("AS1", "t");
  a.ASN.RecordFailure("AS1", "t");
  a.CallGuard.UpdateFromConnections(1, WallClock::now());
  EXPECT_TRUE(a.ASN.IsDemoted("AS1", "t"));
  EXPECT_FALSE(b.ASN.IsDemoted("AS1", "t"));
  EXPECT_FALSE(b.CallGuard.IsCallActive());
  EXPECT_FALSE(b.Healer.RecordProbe(false));
}

}  // namespace
}  // namespace lodestel::routing
