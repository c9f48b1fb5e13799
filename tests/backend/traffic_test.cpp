/*
 * Tests the meter that turns cumulative byte totals into Mbit/s rates, the key order and units of
 * the traffic event JSON, the simulated sine-wave traffic, and the task group's cancel-and-join
 * shutdown. Expected rates are worked by hand at 125000 bytes per second per 1 Mbit/s. Each case
 * builds a fresh meter, so its first reading is a baseline that yields zero.
 */
#include "backend/traffic.h"

#include <gtest/gtest.h>

#include "backend/task_group.h"

namespace lodestel::backend {
namespace {

TEST(TrafficMeterTest, RatesFromTotals) {
  struct Step {
    std::int64_t down, up;
    double seconds;
    double want_rx, want_tx;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // Each step holds the down and up totals, the seconds since the previous reading, and the
  // expected rx and tx Mbit/s. For example, 3 × 1 250 000 bytes over 3 s is 1 250 000 B/s, which
  // is 10 Mbit/s. In the rounding case, 12 345 B/s is 0.09876 Mbit/s and rounds to 0.1.
  const Case cases[] = {
      {"first reading is zero; then 10 x 125000 bytes in a second is 10 Mbit/s",
       {{5'000'000, 1000, 1, 0, 0}, {5'000'000 + 10 * 125000, 1000 + 125000, 1, 10, 1}}},
      {"a total that went down (core restarted) gives 0",
       {{9'000'000, 9'000'000, 1, 0, 0}, {1000, 2000, 1, 0, 0}, {1000 + 250000, 2000, 1, 2, 0}}},
      {"after missed readings the increase is averaged over the real gap",
       {{0, 0, 1, 0, 0}, {3 * 1'250'000, 3 * 125'000, 3, 10, 1}}},
      {"a gap below one tick still counts as one second",
       {{0, 0, 1, 0, 0}, {1'250'000, 0, 0.4, 10, 0}}},
      {"rounding half away from zero to 2 decimals",
       {{0, 0, 1, 0, 0}, {12'345, 6'250, 1, 0.1, 0.05}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrafficMeter m;
    for (const auto& s : c.steps) {
      TrafficRates r = m.Observe(s.down, s.up, s.seconds);
      EXPECT_DOUBLE_EQ(r.rx_mbps, s.want_rx);
      EXPECT_DOUBLE_EQ(r.tx_mbps, s.want_tx);
    }
  }
}

TEST(TrafficEventTest, Keys) {
  ordered_json j = TrafficEventJson({10, 1}, 38, 1700000000123);
  std::vector<std::string> keys;
  for (const auto& [k, _] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"rxMbps", "txMbps", "pingMs", "rxBytesPerSec",
                                            "txBytesPerSec", "ts"}));
  // The byte rates are the Mbit/s rates times 125000: 10 Mbit/s gives 1 250 000 B/s.
  EXPECT_DOUBLE_EQ(j["rxBytesPerSec"].get<double>(), 10 * 125000.0);
  EXPECT_DOUBLE_EQ(j["txBytesPerSec"].get<double>(), 125000.0);
  EXPECT_EQ(j["pingMs"], 38);
  EXPECT_EQ(j["ts"], 1700000000123);
  EXPECT_EQ(TrafficEventJson({}, 8, 0)["pingMs"], 15);
}

TEST(SimulatedTrafficTest, Wave) {
  SimulatedTraffic sim;
  TrafficRates first = sim.Next(false);
  EXPECT_DOUBLE_EQ(first.rx_mbps, 20.36);
  EXPECT_DOUBLE_EQ(first.tx_mbps, 5.82);
  TrafficRates second = sim.Next(false);  // phase 0.9
  EXPECT_DOUBLE_EQ(second.rx_mbps, RoundRate(18.4 + 4.5 * std::sin(0.9)));

  SimulatedTraffic low;
  TrafficRates l = low.Next(true);
  EXPECT_DOUBLE_EQ(l.rx_mbps, 5.16);
  EXPECT_DOUBLE_EQ(l.tx_mbps, 2.12);
  // The floors hold over a whole period in low-data mode.
  for (int i = 0; i < 40; ++i) {
    TrafficRates r = low.Next(true);
    EXPECT_GE(r.rx_mbps, 0.2);
    EXPECT_GE(r.tx_mbps, 0.1);
  }
}

TEST(TaskGroupTest, ShutdownCancelsAndJoins) {
  TaskGroup g;
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i) {
    // Each task blocks until its context is cancelled, so a count of 3 after Shutdown proves that
    // all three were cancelled and joined before it returned.
    ASSERT_TRUE(g.Go([&](const net::ContextPtr& ctx) {
      ctx->Wait();  // only cancellation ends it
      finished.fetch_add(1);
    }));
  }
  g.Shutdown();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(g.Running(), 0u);
  // Once shut down, the group refuses new work.
  EXPECT_FALSE(g.Go([](const net::ContextPtr&) {}));
}

TEST(TaskGroupTest, FinishedTasksAreReaped) {
  TaskGroup g;
  std::atomic<int> n{0};
  // These tasks finish on their own; Shutdown still joins them all, so all 50 increments are
  // visible afterwards.
  for (int i = 0; i < 50; ++i) g.Go([&](const net::ContextPtr&) { n.fetch_add(1); });
  g.Shutdown();
  EXPECT_EQ(n.load(), 50);
}

}  // namespace
}  // namespace lodestel::backend
