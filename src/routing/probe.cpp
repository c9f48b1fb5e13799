// Route probing: applying one measurement, the parallel probe run and the staggered race.
#include "routing/probe.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "routing/smart_router.h"

namespace lodestel::routing {

namespace {

constexpr std::array<std::string_view, 3> kRaceListFixed = {"prg-reality", "exit-hy2",
                                                            "exit-reality-max"};
constexpr std::array<std::string_view, 3> kRaceListCellular = {"prg-reality", "exit-hy2",
                                                               "yc-xhttp-max"};

int BarsFor(int rtt_ms) {
  if (rtt_ms <= 60) return 4;
  if (rtt_ms <= 140) return 3;
  if (rtt_ms <= 300) return 2;
  return 1;
}

net::ContextPtr OrBackground(const net::ContextPtr& ctx) {
  return ctx ? ctx : net::Context::Background();
}

Error ErrOrCancelled(const net::ContextPtr& ctx) {
  if (auto err = ctx->Err()) return *err;
  return Error("context canceled", Error::Kind::kCancelled);
}

}  // namespace

void SmartRouter::UpdateRouteProbe(const std::string& tag, int rtt_ms, bool ok) {
  std::unique_lock lock(mu_);
  for (auto& r : routes_) {
    if (r.Tag != tag) continue;
    if (ok && rtt_ms > 0) {
      r.Ping = rtt_ms;
      r.Bars = BarsFor(rtt_ms);
      r.Health = "ok";
    } else {
      r.Ping = 0;
      r.Bars = 0;
      r.Health = "down";
    }
    return;
  }
}

std::vector<ProbeResult> SmartRouter::ProbeAllParallel(const net::ContextPtr& ctx, int workers,
                                                       std::chrono::steady_clock::duration timeout,
                                                       const ProbeFunc& probe,
                                                       const ProbeProgressFunc& progress) {
  const std::vector<RouteInfo> routes = Routes();
  if (routes.empty()) return {};
  if (timeout <= timeout.zero() || timeout > kMaxProbeTimeout) timeout = kMaxProbeTimeout;
  if (workers <= 0) workers = kDefaultProbeWorkers;
  const int total = static_cast<int>(routes.size());
  const int n_workers = std::min(workers, total);
  const auto start = std::chrono::steady_clock::now();
  const net::ContextPtr parent = OrBackground(ctx);

  // Job queue: every route in table order, closed from the start; workers claim the next index.
  std::atomic<std::size_t> next_job{0};
  // Result queue with room for every route, so a worker never waits for the receiver.
  std::mutex q_mu;
  std::condition_variable q_cv;
  std::vector<ProbeResult> queue;
  queue.reserve(routes.size());
  int running = n_workers;

  auto worker = [&] {
    // Signals completion on every way out, so the receiver can never wait forever.
    struct Finish {
      std::mutex& mu;
      std::condition_variable& cv;
      int& running;
      ~Finish() {
        {
          std::lock_guard lock(mu);
          --running;
        }
        cv.notify_one();
      }
    } finish{q_mu, q_cv, running};

    for (;;) {
      const std::size_t i = next_job.fetch_add(1);
      if (i >= routes.size()) return;
      const std::string& tag = routes[i].Tag;
      Result<int> rtt = 0;
      {
        auto pctx = net::Context::WithTimeout(parent, timeout);
        // A run cancelled by the caller ends the queued measurements at once.
        if (auto err = pctx->Err()) {
          rtt = std::unexpected(*err);
        } else {
          rtt = probe(pctx, tag);
        }
        pctx->Cancel();  // releases anything the probe left waiting on it
      }
      ProbeResult res;
      res.Tag = tag;
      if (rtt) {
        res.RTTMs = *rtt;
        res.OK = *rtt > 0;
      } else {
        res.Err = rtt.error();
      }
      UpdateRouteProbe(tag, res.RTTMs, res.OK);
      {
        std::lock_guard lock(q_mu);
        queue.push_back(std::move(res));
      }
      q_cv.notify_one();
    }
  };

  std::vector<ProbeResult> out;
  out.reserve(routes.size());
  std::vector<std::jthread> threads;  // after everything the workers use: joined first
  threads.reserve(n_workers);
  for (int i = 0; i < n_workers; ++i) threads.emplace_back(worker);

  std::unique_lock lock(q_mu);
  for (std::size_t taken = 0;; ++taken) {
    q_cv.wait(lock, [&] { return queue.size() > taken || running == 0; });
    if (queue.size() == taken) break;  // every worker finished and the queue is drained
    out.push_back(std::move(queue[taken]));
    lock.unlock();
    if (progress) {
      progress(static_cast<int>(out.size()), total, out.back().Tag,
               std::chrono::steady_clock::now() - start);
    }
    lock.lock();
  }
  lock.unlock();
  threads.clear();
  return out;
}

Result<RaceWinner> SmartRouter::HappyEyeballsRace(const net::ContextPtr& ctx,
                                                  std::chrono::steady_clock::duration stagger,
                                                  const ProbeFunc& probe) {
  if (stagger <= stagger.zero()) stagger = kDefaultRaceStagger;
  bool cellular = false;
  {
    std::shared_lock lock(mu_);
    cellular = is_cellular_;
  }
  const auto& list = cellular ? kRaceListCellular : kRaceListFixed;
  const net::ContextPtr race_ctx = net::Context::WithCancel(OrBackground(ctx));

  struct Outcome {
    std::string tag;
    int rtt = 0;
    std::optional<Error> err;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outcome> results;  // room for every candidate: late results never block
  results.reserve(list.size());
  auto push = [&](Outcome o) {
    {
      std::lock_guard lock(mu);
      results.push_back(std::move(o));
    }
    cv.notify_one();
  };

  std::vector<std::jthread> tasks;  // after everything the tasks use: joined first
  tasks.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    tasks.emplace_back([&, i, tag = std::string(list[i])] {
      // A failing candidate does not make the next one start earlier.
      if (i > 0 && race_ctx->WaitFor(static_cast<int>(i) * stagger)) {
        push({tag, 0, ErrOrCancelled(race_ctx)});
        return;
      }
      Result<int> r = probe(race_ctx, tag);
      if (r) {
        push({tag, *r, std::nullopt});
      } else {
        push({tag, 0, r.error()});
      }
    });
  }

  std::optional<Outcome> winner;
  std::optional<Error> last_err;
  {
    std::unique_lock lock(mu);
    for (std::size_t got = 0; got < list.size() && !winner; ++got) {
      cv.wait(lock, [&] { return results.size() > got; });
      if (!results[got].err) {
        winner = results[got];
      } else {
        last_err = results[got].err;
      }
    }
  }
  race_ctx->Cancel();
  tasks.clear();
  if (winner) return RaceWinner{winner->tag, winner->rtt};
  return std::unexpected(*last_err);
}

}  // namespace lodestel::routing
