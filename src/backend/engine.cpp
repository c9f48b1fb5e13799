// The backend's own background operations: the traffic loop (with the core's liveness check) and
// core switches.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "backend/backend.h"
#include "backend/traffic.h"
#include "base/strings.h"
#include "proxycore/config_gen.h"

namespace lodestel::backend {

namespace {

constexpr std::chrono::seconds kSwitchDeadline{2};

std::int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Backend::SetWindowHidden(bool hidden) {
  window_hidden_.store(hidden);
  if (hidden) return;
  net::ContextPtr wake;
  {
    std::unique_lock lock(mu_);
    wake.swap(loop_wake_);
  }
  if (wake) wake->Cancel();
}

void Backend::startTrafficLoop() {
  net::ContextPtr ctx;
  {
    // One loop at most: a start while one runs changes nothing, so no loop is ever orphaned.
    std::unique_lock lock(mu_);
    if (traffic_cancel_ && !traffic_cancel_->Done()) return;
    ctx = net::Context::WithCancel(tasks_.Context());
    traffic_cancel_ = ctx;
  }
  if (!tasks_.Go([this, ctx](const net::ContextPtr&) { runTrafficLoop(ctx); })) {
    std::unique_lock lock(mu_);
    if (traffic_cancel_ == ctx) traffic_cancel_.reset();
  }
}

void Backend::stopTrafficLoop() {
  net::ContextPtr cancel;
  {
    std::unique_lock lock(mu_);
    cancel.swap(traffic_cancel_);
  }
  if (cancel) cancel->Cancel();
}

// Two clocks on one thread: the traffic reading every second while the window is shown, and the
// liveness check (GET /version) every few seconds whether it is shown or not. While hidden the
// thread sleeps from one liveness check to the next; showing the window wakes it.
void Backend::runTrafficLoop(const net::ContextPtr& ctx) {
  using Clock = std::chrono::steady_clock;
  const RecoveryTimings& rt = vpn_service_->recovery_timings;
  TrafficMeter meter;
  SimulatedTraffic sim;
  Clock::time_point next_tick = Clock::now() + kTrafficTick;
  Clock::time_point next_probe = Clock::now() + rt.liveness_interval;
  Clock::time_point last_ok{};
  bool previous_tick_ok = false;  // the reading of the immediately preceding tick succeeded
  int probe_failures = 0;         // failed liveness checks of one core, one after another
  std::uint64_t probed_core = 0;
  for (;;) {
    if (window_hidden_.load()) {
      auto nap = net::Context::WithCancel(ctx);
      {
        std::unique_lock lock(mu_);
        loop_wake_ = nap;
      }
      // Checked after the wake-up is published, so a show in between is never missed.
      if (window_hidden_.load()) (void)nap->WaitFor(next_probe - Clock::now());
      nap->Cancel();
      {
        std::unique_lock lock(mu_);
        if (loop_wake_ == nap) loop_wake_.reset();
      }
      if (ctx->Done()) return;
    } else if (ctx->WaitFor(std::min(next_tick, next_probe) - Clock::now())) {
      return;
    }
    const Clock::time_point now = Clock::now();
    const bool hidden = window_hidden_.load();

    std::string status;
    int ping = 0;
    proxycore::ClashClientPtr clash;
    std::uint64_t core_id = 0;
    bool low_data = false;
    {
      std::shared_lock lock(mu_);
      status = status_;
      ping = ping_ms_;
      clash = clash_;
      core_id = core_id_;
      low_data = settings_.low_data_mode;
    }
    const bool connected = status == kStatusConnected;

    if (now >= next_probe) {
      // Ticks stay on their grid; a late wake-up skips to the next grid point.
      while (next_probe <= now) next_probe += rt.liveness_interval;
      if (connected && clash && !Simulated()) {
        if (core_id != probed_core) {
          probed_core = core_id;
          probe_failures = 0;
        }
        // A tiny answer on the pool's idle keep-alive connection: a busy core still gives it at
        // once, where a large /connections reading may take long; only a core that does not
        // answer this counts as hung.
        auto pctx = net::Context::WithTimeout(ctx, rt.liveness_deadline);
        const bool alive = clash->IsReady(pctx);
        pctx->Cancel();
        if (ctx->Done()) return;
        if (alive) {
          probe_failures = 0;
        } else if (++probe_failures >= rt.hung_probes) {
          probe_failures = 0;
          vpn_service_->CoreUnresponsive(core_id);
        }
      } else {
        probe_failures = 0;
      }
    }

    const bool tick_due = now >= next_tick;
    while (next_tick <= now) next_tick += kTrafficTick;
    if (hidden || !connected) {
      previous_tick_ok = false;
      continue;
    }
    if (!tick_due) continue;
    TrafficRates rates;
    if (!Simulated() && clash) {
      auto rctx = net::Context::WithTimeout(ctx, kTrafficReadDeadline);
      auto totals = clash->GetTrafficTotals(rctx);
      rctx->Cancel();
      if (ctx->Done()) return;
      // A failed reading shows no traffic; whether the core is hung is the liveness check's call.
      if (totals) {
        const Clock::time_point read_at = Clock::now();
        double seconds =
            previous_tick_ok ? 1.0 : std::chrono::duration<double>(read_at - last_ok).count();
        rates = meter.Observe(totals->DownloadTotal, totals->UploadTotal, seconds);
        last_ok = read_at;
        previous_tick_ok = true;
      } else {
        previous_tick_ok = false;
      }
    } else {
      rates = sim.Next(low_data);
    }
    events_.Emit(kEventTraffic, TrafficEventJson(rates, ping, UnixMillisNow()));
  }
}

void Backend::switchCoreRouteAsync(RouteSwitch s) {
  if (Simulated() || s.tag.empty()) return;
  proxycore::ClashClientPtr clash;
  std::uint64_t core_id = 0;
  {
    std::shared_lock lock(mu_);
    if (status_ != kStatusConnected) return;
    clash = clash_;
    core_id = core_id_;
  }
  if (!clash) return;
  tasks_.Go([this, clash, core_id, s = std::move(s)](const net::ContextPtr& parent) {
    // In request order: the last switch the core took is the one the dial names.
    std::lock_guard order(switch_mu_);
    auto still_this_core = [&] { return status_ == kStatusConnected && core_id_ == core_id; };
    {
      // A restart since the request selects the route the dial names itself.
      std::shared_lock lock(mu_);
      if (!still_this_core()) return;
    }
    auto ctx = net::Context::WithTimeout(parent, kSwitchDeadline);
    Status st = clash->SwitchGroup(ctx, proxycore::kVPNGroupTag, s.tag);
    ctx->Cancel();
    static constexpr const char* kKinds[] = {"chosen", "auto", "undo"};
    log_->Write("switch", StrFormat("to %s (%s%s%s): ", s.tag.c_str(),
                                    kKinds[static_cast<int>(s.kind)], s.reason.empty() ? "" : ", ",
                                    s.reason.c_str()) +
                              (st ? std::string("taken") : "refused: " + st.error().message()));
    {
      std::unique_lock lock(mu_);
      if (!still_this_core()) return;
      const auto now = routing::WallClock::now();
      if (!st) {
        std::string name = s.tag;
        for (const auto& r : router_->Routes()) {
          if (r.Tag == s.tag) name = r.Name;
        }
        router_->SetActiveTag(router_->ActiveTag(),
                              StrFormat(std::string(kMsgSwitchRefused).c_str(), name.c_str(),
                                        st.error().message().c_str()),
                              now);
      } else if (s.kind == RouteSwitch::Kind::kUndo && router_->UndoTarget() == s.tag) {
        router_->UndoLastAutoSwitch(now);
        ping_ms_ = s.ping;
      } else if (s.kind == RouteSwitch::Kind::kAuto) {
        router_->ApplyAutoSwitch(s.tag, s.reason, now);
        ping_ms_ = s.ping;
      } else {
        std::string reason = s.reason;
        if (s.kind == RouteSwitch::Kind::kUndo) {
          for (const auto& r : router_->Routes()) {
            if (r.Tag == s.tag) reason = "Выбран узел: " + r.Name;
          }
        }
        router_->SetActiveTag(s.tag, reason, now);
        ping_ms_ = s.ping;
      }
    }
    emitState();
  });
}

}  // namespace lodestel::backend
