/*
 * Checks probing. UpdateRouteProbe turns one RTT into a route's ping, bars and health.
 * ProbeAllParallel runs a probe callback for every table route on a bounded worker pool, with a
 * deadline per probe and progress reports. HappyEyeballsRace starts a short list of routes one
 * after another and keeps the first success. The probe callbacks are test lambdas synchronized by
 * mutexes and condition variables, so each ordering or concurrency claim is forced rather than
 * left to timing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "routing/smart_router.h"

namespace lodestel::routing {
namespace {

using namespace std::chrono_literals;
using net::Context;
using net::ContextPtr;

// Generous bound for waits that a correct implementation ends much sooner (cancellation,
// a hand-off): reaching it makes the test fail instead of hang.
constexpr auto kHangGuard = 20s;

// Looks up a route by tag; precondition: the tag is in routes.
const RouteInfo& Find(const std::vector<RouteInfo>& routes, const std::string& tag) {
  return *std::find_if(routes.begin(), routes.end(), [&](const auto& r) { return r.Tag == tag; });
}

// Default table tags in table order, the order that results and progress reports are compared
// against.
std::vector<std::string> AllTags() {
  std::vector<std::string> tags;
  for (const auto& r : DefaultRoutes()) tags.push_back(r.Tag);
  return tags;
}

// Bars step down with RTT: up to 60 ms gives 4, up to 140 gives 3, up to 300 gives 2, and anything
// slower gives 1. A zero or negative RTT counts as down even when ok is true, and a down route has
// ping 0 and bars 0. An unknown tag leaves the table unchanged.
TEST(UpdateRouteProbe, BarsRule) {
  struct Case {
    int rtt;
    bool ok;
    int ping, bars;
    const char* health;
  };
  const Case cases[] = {
      {1, true, 1, 4, "ok"},     {60, true, 60, 4, "ok"},     {61, true, 61, 3, "ok"},
      {140, true, 140, 3, "ok"}, {141, true, 141, 2, "ok"},   {300, true, 300, 2, "ok"},
      {301, true, 301, 1, "ok"}, {5000, true, 5000, 1, "ok"}, {0, true, 0, 0, "down"},
      {-3, true, 0, 0, "down"},  {50, false, 0, 0, "down"},
  };
  for (const auto& c : cases) {
    SmartRouter r("");
    r.UpdateRouteProbe("exit-tuic", c.rtt, c.ok);
    const RouteInfo got = Find(r.Routes(), "exit-tuic");
    EXPECT_EQ(got.Ping, c.ping) << c.rtt << " ok=" << c.ok;
    EXPECT_EQ(got.Bars, c.bars) << c.rtt << " ok=" << c.ok;
    EXPECT_EQ(got.Health, c.health) << c.rtt << " ok=" << c.ok;
  }
  SmartRouter r("");
  r.UpdateRouteProbe("no-such-route", 10, true);
  EXPECT_EQ(r.Routes(), DefaultRoutes());
  // A later success brings a down route back.
  r.UpdateRouteProbe("exit-hy2", 0, false);
  r.UpdateRouteProbe("exit-hy2", 120, true);
  EXPECT_EQ(Find(r.Routes(), "exit-hy2").Health, "ok");
  EXPECT_EQ(Find(r.Routes(), "exit-hy2").Bars, 3);
}

// A result is OK only with a positive RTT. RTTMs is the returned value, or 0 on error, and Err is
// set only for errors and keeps their message. Each outcome is written back to the route's health
// and ping.
TEST(ProbeAllParallel, RecordsEveryOutcome) {
  SmartRouter r("");
  const std::map<std::string, Result<int>> outcomes = {
      {"prg-reality", 35},
      {"exit-hy2", 0},  // no error but no time: a failure
      {"exit-reality-max", std::unexpected(Error("dial failed"))},
      {"exit-tuic", 180},
      {"msk-bridge", 420},
      {"yc-xhttp-max", 90},
      {"yc-vision-ozon", std::unexpected(Error("timeout", Error::Kind::kTimeout))},
  };
  auto results = r.ProbeAllParallel(
      Context::Background(), 12, 1s,
      [&](const ContextPtr&, const std::string& tag) { return outcomes.at(tag); });
  ASSERT_EQ(results.size(), 7u);
  const auto routes = r.Routes();
  for (const auto& res : results) {
    SCOPED_TRACE(res.Tag);
    const Result<int>& want = outcomes.at(res.Tag);
    EXPECT_EQ(res.OK, want.has_value() && *want > 0);
    EXPECT_EQ(res.RTTMs, want.value_or(0));
    EXPECT_EQ(res.Err.has_value(), !want.has_value());
    if (!want) {
      EXPECT_EQ(res.Err->message(), want.error().message());
    }
    const RouteInfo& route = Find(routes, res.Tag);
    EXPECT_EQ(route.Health, res.OK ? "ok" : "down");
    EXPECT_EQ(route.Ping, res.OK ? res.RTTMs : 0);
  }
  // exit-tuic at 180 ms gets 2 bars, msk-bridge at 420 ms gets 1, and exit-hy2, with its zero RTT,
  // gets 0.
  EXPECT_EQ(Find(routes, "exit-tuic").Bars, 2);
  EXPECT_EQ(Find(routes, "msk-bridge").Bars, 1);
  EXPECT_EQ(Find(routes, "exit-hy2").Bars, 0);
}

TEST(ProbeAllParallel, CompletionOrderAndProgressOnTheCallingThread) {
  // Each probe is released by the progress report of the route after it, so results can only
  // arrive in reverse table order.
  SmartRouter r("");
  const auto tags = AllTags();
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> released = {tags.back()};
  // Blocks until its tag is released or the context is done. The second check turns a deadline or
  // a cancellation into a failed result, which the OK expectation below catches.
  auto probe = [&](const ContextPtr& ctx, const std::string& tag) -> Result<int> {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, kHangGuard, [&] { return released.contains(tag) || ctx->Done(); }) ||
        !released.contains(tag)) {
      return std::unexpected(Error("not released"));
    }
    return 10;
  };
  // One record per progress call, kept so order, totals, thread and elapsed time can be checked
  // afterwards.
  struct Call {
    int done, total;
    std::string tag;
    std::chrono::steady_clock::duration elapsed;
    std::thread::id thread;
  };
  std::vector<Call> calls;
  // Runs after each result; it releases the route before the reported one in the table, so the
  // chain walks from the last tag to the first.
  auto progress = [&](int done, int total, const std::string& tag,
                      std::chrono::steady_clock::duration elapsed) {
    calls.push_back({done, total, tag, elapsed, std::this_thread::get_id()});
    auto it = std::find(tags.begin(), tags.end(), tag);
    if (it != tags.begin()) {
      {
        std::lock_guard lock(mu);
        released.insert(*(it - 1));
      }
      cv.notify_all();
    }
  };
  // Workers 0 selects all seven at once, which this test needs: every probe must already be
  // waiting when the release chain reaches it. Timeout 0 selects the 1500 ms default.
  auto results = r.ProbeAllParallel(Context::Background(), 0, 0s, probe, progress);

  std::vector<std::string> want(tags.rbegin(), tags.rend()), got;
  for (const auto& res : results) {
    got.push_back(res.Tag);
    EXPECT_TRUE(res.OK) << res.Tag;
  }
  EXPECT_EQ(got, want);
  ASSERT_EQ(calls.size(), 7u);
  // Progress counts from 1 to 7 against a total of 7, names routes in completion order, runs on
  // the calling thread, and reports non-decreasing elapsed times.
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].done, static_cast<int>(i) + 1);
    EXPECT_EQ(calls[i].total, 7);
    EXPECT_EQ(calls[i].tag, want[i]);
    EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
    if (i > 0) {
      EXPECT_GE(calls[i].elapsed, calls[i - 1].elapsed);
    }
  }
}

// Workers of 0 or more than the seven routes become 7, and timeouts that are zero, negative or
// above 1500 ms become 1500 ms. Each probe holds until the expected number are in flight, so a
// max_seen equal to want_concurrency shows that the pool reaches that width without exceeding it.
// Remaining time above half the expected timeout shows each probe gets its own fresh deadline.
TEST(ProbeAllParallel, ClampsWorkersAndTimeout) {
  struct Case {
    int workers;
    std::chrono::steady_clock::duration timeout;
    int want_concurrency;
    std::chrono::steady_clock::duration want_timeout;
  };
  const Case cases[] = {
      {0, 2s, 7, 1500ms},   {12, 0s, 7, 1500ms},    {100, -1s, 7, 1500ms},
      {2, 300ms, 2, 300ms}, {1, 1500ms, 1, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("workers " + std::to_string(c.workers));
    SmartRouter r("");
    std::mutex mu;
    std::condition_variable cv;
    int in_flight = 0, max_seen = 0;
    // The largest deadline left seen by any probe on entry, compared against the clamped timeout.
    std::chrono::steady_clock::duration max_remaining{};
    bool all_had_deadline = true;
    auto probe = [&](const ContextPtr& ctx, const std::string&) -> Result<int> {
      std::unique_lock lock(mu);
      auto remaining = ctx->Remaining();
      all_had_deadline = all_had_deadline && remaining.has_value();
      if (remaining) max_remaining = std::max(max_remaining, *remaining);
      max_seen = std::max(max_seen, ++in_flight);
      // Wakes the probes already holding, so they can recheck whether the target width was
      // reached.
      cv.notify_all();
      // Hold on until the expected parallelism was reached once (or the deadline passes).
      cv.wait_for(lock, ctx->Remaining().value_or(kHangGuard),
                  [&] { return max_seen >= c.want_concurrency; });
      --in_flight;
      return 5;
    };
    auto results = r.ProbeAllParallel(Context::Background(), c.workers, c.timeout, probe);
    EXPECT_EQ(results.size(), 7u);
    EXPECT_EQ(max_seen, c.want_concurrency);
    EXPECT_TRUE(all_had_deadline);
    EXPECT_LE(max_remaining, c.want_timeout);
    EXPECT_GT(max_remaining, c.want_timeout / 2);
  }
}

TEST(ProbeAllParallel, CancellingTheCallerFailsTheRemainingRoutes) {
  // The first route answers; its progress report cancels the run. Every other probe is either
  // waiting on its context or still queued, and must end as a cancelled failure.
  for (int workers : {0, 1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    SmartRouter r("");
    auto ctx = Context::WithCancel(Context::Background());
    // Only prg-reality answers. Every other probe waits on its own context, which must be derived
    // from the caller's so that cancelling ctx ends it.
    auto probe = [&](const ContextPtr& pctx, const std::string& tag) -> Result<int> {
      if (tag == "prg-reality") return 30;
      if (!pctx->WaitFor(kHangGuard)) return std::unexpected(Error("probe was not cancelled"));
      return std::unexpected(*pctx->Err());
    };
    auto progress = [&](int, int, const std::string& tag, auto) {
      if (tag == "prg-reality") ctx->Cancel();
    };
    auto results = r.ProbeAllParallel(ctx, workers, 1500ms, probe, progress);
    ASSERT_EQ(results.size(), 7u);
    EXPECT_EQ(results[0].Tag, "prg-reality");
    EXPECT_TRUE(results[0].OK);
    const auto routes = r.Routes();
    // Cancelled routes are recorded like any failure, with health down, 0 bars and a kCancelled
    // error; the winner keeps its 30 ms ping.
    for (std::size_t i = 1; i < results.size(); ++i) {
      SCOPED_TRACE(results[i].Tag);
      EXPECT_FALSE(results[i].OK);
      ASSERT_TRUE(results[i].Err.has_value());
      EXPECT_TRUE(results[i].Err->Is(Error::Kind::kCancelled)) << results[i].Err->message();
      EXPECT_EQ(Find(routes, results[i].Tag).Health, "down");
      EXPECT_EQ(Find(routes, results[i].Tag).Bars, 0);
    }
    EXPECT_EQ(Find(routes, "prg-reality").Ping, 30);
  }
}

TEST(ProbeAllParallel, RouterStaysUsableWhileProbesRun) {
  // One worker: each probe sees the routes before it already rewritten, the rest untouched,
  // and can take the router's exclusive lock itself.
  SmartRouter r("");
  const auto tags = AllTags();
  const auto defaults = DefaultRoutes();
  std::vector<std::string> mismatches;
  auto probe = [&](const ContextPtr&, const std::string& tag) -> Result<int> {
    r.SetNetwork(false);
    const auto now = r.Routes();
    // Routes before this tag's table position must already show 77, their written-back result,
    // while the rest still show their default pings.
    const auto pos = std::find(tags.begin(), tags.end(), tag) - tags.begin();
    for (std::size_t i = 0; i < now.size(); ++i) {
      const int want = static_cast<std::ptrdiff_t>(i) < pos ? 77 : defaults[i].Ping;
      if (now[i].Ping != want) mismatches.push_back(tag + " sees " + now[i].Tag);
    }
    return 77;
  };
  // A null context is accepted. The run can only finish if no router lock is held while a probe
  // runs, since the probe calls SetNetwork and Routes itself.
  auto results = r.ProbeAllParallel(nullptr, 1, 1s, probe);
  EXPECT_EQ(results.size(), 7u);
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
}

// A probe that fails at once for the listed tags, answers `rtt` for `winner`, and otherwise
// waits for the race to be cancelled, noting that it was.
struct RaceProbe {
  RaceProbe(std::set<std::string> fail, std::string win = "", int ms = 0)
      : fail_at_once(std::move(fail)), winner(std::move(win)), rtt(ms) {}

  std::set<std::string> fail_at_once;
  std::string winner;
  int rtt = 0;
  // Guards called and cancelled, which several race threads append to; the tests read both only
  // after the race returns.
  std::mutex mu;
  std::vector<std::string> called, cancelled;

  // Records the call before anything else, so tests can see which routes were started, including
  // those that fail at once.
  Result<int> operator()(const ContextPtr& ctx, const std::string& tag) {
    {
      std::lock_guard lock(mu);
      called.push_back(tag);
    }
    if (fail_at_once.contains(tag)) return std::unexpected(Error("failed " + tag));
    if (tag == winner) return rtt;
    if (!ctx->WaitFor(kHangGuard)) return std::unexpected(Error("not cancelled"));
    std::lock_guard lock(mu);
    cancelled.push_back(tag);
    return std::unexpected(*ctx->Err());
  }
};

// Stagger 0s selects the default. prg-reality starts first and fails at once, so the race moves on
// and exit-hy2 wins with 80 ms.
TEST(HappyEyeballsRace, SecondWinsAfterTheFirstFailsWithDefaultStagger) {
  SmartRouter r("");
  RaceProbe p({"prg-reality"}, "exit-hy2", 80);
  // std::ref is required: RaceProbe holds a mutex and cannot be copied, and the reference lets the
  // test read p's records afterwards.
  auto won = r.HappyEyeballsRace(Context::Background(), 0s, std::ref(p));
  ASSERT_TRUE(won.has_value()) << won.error().message();
  EXPECT_EQ(won->Tag, "exit-hy2");
  EXPECT_EQ(won->RTTMs, 80);
}

// A 0 ms answer still wins here, whereas ProbeAllParallel treats it as a failure. prg-reality,
// started first and still waiting, must have been cancelled.
TEST(HappyEyeballsRace, FirstSuccessCancelsTheOthers) {
  SmartRouter r("");
  RaceProbe p({}, "exit-hy2", 0);  // any time wins, even 0
  auto won = r.HappyEyeballsRace(Context::Background(), 1ms, std::ref(p));
  ASSERT_TRUE(won.has_value()) << won.error().message();
  EXPECT_EQ(won->Tag, "exit-hy2");
  EXPECT_EQ(won->RTTMs, 0);
  // Everything was joined before returning, so the loser's cancellation is already recorded.
  EXPECT_NE(std::find(p.cancelled.begin(), p.cancelled.end(), "prg-reality"), p.cancelled.end());
}

// prg-reality starts first but answers only after the other two have failed, plus 50 ms, so its
// error arrives last. The race must report that error, not the first candidate's.
TEST(HappyEyeballsRace, AllFailReturnsTheErrorReceivedLast) {
  SmartRouter r("");
  std::mutex mu;
  std::condition_variable cv;
  int others_done = 0;
  auto probe = [&](const ContextPtr&, const std::string& tag) -> Result<int> {
    if (tag == "prg-reality") {
      // Started first, answers last.
      std::unique_lock lock(mu);
      cv.wait_for(lock, kHangGuard, [&] { return others_done == 2; });
      lock.unlock();
      std::this_thread::sleep_for(50ms);  // lets the others' results reach the queue
    } else {
      std::lock_guard lock(mu);
      ++others_done;
      cv.notify_all();
    }
    return std::unexpected(Error("failed " + tag));
  };
  auto won = r.HappyEyeballsRace(Context::Background(), 1ms, probe);
  ASSERT_FALSE(won.has_value());
  EXPECT_EQ(won.error().message(), "failed prg-reality");
}

// Every listed tag fails at once, so no route wins and the set of started tags is exactly the race
// list. That list has three routes, the third being exit-reality-max on Wi-Fi and yc-xhttp-max on
// cellular.
TEST(HappyEyeballsRace, RaceListDependsOnTheNetwork) {
  struct Case {
    bool cellular;
    std::set<std::string> want;
  };
  const Case cases[] = {{false, {"prg-reality", "exit-hy2", "exit-reality-max"}},
                        {true, {"prg-reality", "exit-hy2", "yc-xhttp-max"}}};
  for (const auto& c : cases) {
    SmartRouter r("");
    r.SetNetwork(c.cellular);
    RaceProbe p(c.want);
    auto won = r.HappyEyeballsRace(Context::Background(), 1ms, std::ref(p));
    EXPECT_FALSE(won.has_value());
    EXPECT_EQ(std::set<std::string>(p.called.begin(), p.called.end()), c.want);
  }
}

// A 10 s stagger keeps the second candidate from starting. The first probe cancels the caller,
// which must end the race context, return a kCancelled error and start no further route.
TEST(HappyEyeballsRace, CancelledCallerEndsTheRace) {
  SmartRouter r("");
  auto ctx = Context::WithCancel(Context::Background());
  std::mutex mu;
  std::vector<std::string> called;
  // The first candidate cancels the caller's context while the others still wait to start.
  auto probe = [&](const ContextPtr& race_ctx, const std::string& tag) -> Result<int> {
    {
      std::lock_guard lock(mu);
      called.push_back(tag);
    }
    ctx->Cancel();
    if (!race_ctx->WaitFor(kHangGuard)) return std::unexpected(Error("not cancelled"));
    return std::unexpected(*race_ctx->Err());
  };
  auto won = r.HappyEyeballsRace(ctx, 10s, probe);
  ASSERT_FALSE(won.has_value());
  EXPECT_TRUE(won.error().Is(Error::Kind::kCancelled)) << won.error().message();
  EXPECT_EQ(called, std::vector<std::string>{"prg-reality"});
}

}  // namespace
}  // namespace lodestel::routing
