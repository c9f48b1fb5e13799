// The backend's own background operations: the traffic loop and core switches.
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "backend/backend.h"
#include "backend/traffic.h"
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

void Backend::runTrafficLoop(const net::ContextPtr& ctx) {
  using Clock = std::chrono::steady_clock;
  TrafficMeter meter;
  SimulatedTraffic sim;
  Clock::time_point next = Clock::now() + kTrafficTick;
  Clock::time_point last_ok{};
  bool previous_tick_ok = false;  // the reading of the immediately preceding tick succeeded
  int failed_in_row = 0;          // failed readings of a running core, one after another
  while (!ctx->WaitFor(next - Clock::now())) {
    const Clock::time_point tick = Clock::now();
    // Ticks stay on the one-second grid; a late wake-up skips to the next grid point.
    while (next <= tick) next += kTrafficTick;

    if (window_hidden_.load()) {
      previous_tick_ok = false;
      continue;
    }
    std::string status;
    int ping = 0;
    proxycore::ClashClientPtr clash;
    bool low_data = false;
    {
      std::shared_lock lock(mu_);
      status = status_;
      ping = ping_ms_;
      clash = clash_;
      low_data = settings_.low_data_mode;
    }
    if (status != kStatusConnected) {
      previous_tick_ok = false;
      failed_in_row = 0;
      continue;
    }
    TrafficRates rates;
    if (!Simulated() && clash) {
      auto rctx = net::Context::WithTimeout(ctx, kTrafficReadDeadline);
      auto totals = clash->GetTrafficTotals(rctx);
      rctx->Cancel();
      if (ctx->Done()) return;
      if (totals) {
        const Clock::time_point now = Clock::now();
        double seconds =
            previous_tick_ok ? 1.0 : std::chrono::duration<double>(now - last_ok).count();
        rates = meter.Observe(totals->DownloadTotal, totals->UploadTotal, seconds);
        last_ok = now;
        previous_tick_ok = true;
        failed_in_row = 0;
      } else {
        previous_tick_ok = false;
        // A process that runs but never answers is as good as dead: restart it.
        if (++failed_in_row >= vpn_service_->recovery_timings.hung_readings) {
          failed_in_row = 0;
          vpn_service_->CoreUnresponsive();
        }
      }
    } else {
      rates = sim.Next(low_data);
    }
    events_.Emit(kEventTraffic, TrafficEventJson(rates, ping, UnixMillisNow()));
  }
}

void Backend::switchClashOutboundAsync(const std::string& tag) {
  if (Simulated() || tag.empty()) return;
  proxycore::ClashClientPtr clash;
  {
    std::shared_lock lock(mu_);
    if (status_ != kStatusConnected) return;
    clash = clash_;
  }
  if (!clash) return;
  tasks_.Go([clash, tag](const net::ContextPtr& parent) {
    auto ctx = net::Context::WithTimeout(parent, kSwitchDeadline);
    (void)clash->SwitchGroup(ctx, proxycore::kVPNGroupTag, tag);
    ctx->Cancel();
  });
}

}  // namespace lodestel::backend
