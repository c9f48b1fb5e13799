#include "backend/vpn_service.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>

#include "backend/backend.h"
#include "base/file_util.h"
#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/desktop_detect.h"
#include "platform/executable.h"
#include "platform/mutation.h"
#include "proxycore/clash_secret.h"
#include "proxycore/config_gen.h"
#include "proxycore/provisioning.h"
#include "routing/probe.h"

namespace lodestel::backend {

namespace {

constexpr int kConnectSteps = 3;
constexpr std::string_view kLabelProfile = "Загрузка актуального профиля узлов…";
constexpr std::string_view kLabelCore = "Запуск защищённого ядра и проверка канала…";
constexpr std::string_view kLabelProxy = "Включение системного прокси Windows…";

struct SimulatedStep {
  std::string_view label;
  double progress;
};
constexpr SimulatedStep kSimulatedSteps[kConnectSteps] = {
    {"Проверка каналов: 1 из 3 (Прага)…", 0.34},
    {"Проверка каналов: 2 из 3 (Финляндия-1)…", 0.68},
    {"Проверка каналов: 3 из 3 (TLS 204 OK)…", 0.96},
};

// Simulated probe: the stored ping (or this when there is none) decides the wait.
constexpr int kSimulatedProbeDefaultMs = 26;
constexpr int kSimulatedProbeModulo = 90;
constexpr int kSimulatedProbeBaseMs = 40;

double RoundTenths(double seconds) { return std::round(seconds * 10) / 10; }

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

ordered_json ReprobeEvent(bool in_progress, int done, int total, const std::string* tag,
                          double elapsed_sec, bool finished) {
  ordered_json j;
  j["inProgress"] = in_progress;
  j["done"] = done;
  j["total"] = total;
  j["remaining"] = std::max(0, total - done);
  if (tag) j["tag"] = *tag;
  j["elapsedSec"] = elapsed_sec;
  j["finished"] = finished;
  return j;
}

bool UsableProfile(const Result<profile::ClientProfile>& p) {
  return p.has_value() && p->Raw.is_object() && !p->Raw.empty();
}

}  // namespace

// ---- Normalisations ----

std::string NormalizeExitPreference(std::string_view pref) {
  std::string p = ToLowerAscii(TrimView(pref));
  return p == "eu" || p == "ru" ? p : "auto";
}

std::string NormalizeTheme(std::string_view theme) { return theme == "light" ? "light" : "dark"; }

std::string NormalizeTunnelMode(std::string_view mode) {
  return ToLowerAscii(TrimView(mode)) == "tun" ? "tun" : "proxy";
}

std::vector<std::string> NormalizeSplitApps(const std::vector<std::string>& apps) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& a : apps) {
    std::string t = Trim(a);
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

bool IsPinnedServer(std::string_view pin) {
  std::string p = ToLowerAscii(TrimView(pin));
  return !p.empty() && p != "auto";
}

// ---- Connect ----

AppState VPNService::GetState() { return b_.snapshotState(); }

AppState VPNService::Connect() {
  std::uint64_t gen = 0;
  net::ContextPtr ctx;
  {
    std::unique_lock lock(b_.mu_);
    if (b_.status_ == kStatusConnected || b_.status_ == kStatusConnecting) {
      lock.unlock();
      return b_.snapshotState();
    }
    b_.status_ = kStatusConnecting;
    gen = ++b_.connect_gen_;
    ctx = net::Context::WithCancel(b_.tasks_.Context());
    b_.connect_ctx_ = ctx;
  }
  b_.emitState();
  AppState snap = b_.snapshotState();
  if (!b_.tasks_.Go([this, ctx, gen](const net::ContextPtr&) { connectTask(ctx, gen); })) {
    // Shutting down: no task will ever end this "connecting".
    {
      std::unique_lock lock(b_.mu_);
      if (b_.connect_gen_ == gen && b_.status_ == kStatusConnecting) {
        b_.status_ = kStatusDisconnected;
      }
    }
    b_.emitState();
    return b_.snapshotState();
  }
  return snap;
}

void VPNService::emitProgress(int step, std::string_view label, double progress) {
  ordered_json j;
  j["step"] = step;
  j["total"] = kConnectSteps;
  j["label"] = label;
  j["progress"] = progress;
  b_.Events().Emit(kEventProbeProgress, std::move(j));
}

void VPNService::markConnectedLocked(const routing::RouteInfo& route, const std::string& reason) {
  b_.router_->SetActiveTag(route.Tag, reason, routing::WallClock::now());
  b_.ping_ms_ = route.Ping;
  b_.status_ = kStatusConnected;
  // The proxy points at a live core again: nothing is held for a dead one any more.
  b_.kill_switch_holding_ = false;
  b_.settings_.last_winner = route.Tag;
  (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
}

routing::RouteInfo VPNService::firstRouteLocked() {
  auto cands =
      b_.router_->EligibleCandidates(b_.settings_.exit_preference, b_.settings_.pinned_server);
  if (!cands.empty()) return cands.front();
  return b_.router_->Routes().front();
}

std::vector<routing::RouteInfo> VPNService::connectOrderLocked(
    const std::vector<std::string>& present) {
  return routing::ConnectOrder(
      b_.router_->EligibleCandidates(b_.settings_.exit_preference, b_.settings_.pinned_server),
      b_.router_->Routes(), present);
}

void VPNService::connectTask(const net::ContextPtr& ctx, std::uint64_t gen) {
  // One task at a time acts on the core and the proxy: a task started by a Connect that followed
  // a Disconnect waits here until the earlier (cancelled) one has backed out.
  std::lock_guard task_lock(b_.connect_task_mu_);
  if (b_.Simulated()) {
    connectTaskSimulated(ctx, gen);
  } else {
    connectTaskNormal(ctx, gen);
  }
}

void VPNService::connectTaskSimulated(const net::ContextPtr& ctx, std::uint64_t gen) {
  for (int i = 0; i < kConnectSteps; ++i) {
    emitProgress(i + 1, kSimulatedSteps[i].label, kSimulatedSteps[i].progress);
    if (ctx->WaitFor(connect_timings.simulated_step)) return;
  }
  (void)proxycore::RotateClashSecret();
  {
    std::unique_lock lock(b_.mu_);
    if (b_.status_ != kStatusConnecting || b_.connect_gen_ != gen) return;
    routing::RouteInfo route = firstRouteLocked();
    markConnectedLocked(route, StrFormat("Автовыбор EWMA: %s (%d мс, стабильный канал)",
                                         route.Name.c_str(), route.Ping));
  }
  b_.emitState();
  b_.startTrafficLoop();
}

void VPNService::connectTaskNormal(const net::ContextPtr& ctx, std::uint64_t gen) {
  const ConnectTimings& t = connect_timings;
  // Leaves the machine as Disconnect does, without an event: used when a Disconnect (or the
  // shutdown) has overtaken this task.
  auto back_out = [this] {
    // The proxy first: it must never point at a core that is already gone.
    (void)b_.proxy_->Disable();
    if (b_.core_) b_.core_->StopAll();
  };

  // 1-2: the profile, the cache as fallback.
  emitProgress(1, kLabelProfile, 0.3);
  json raw;
  {
    auto pctx = net::Context::WithTimeout(ctx, t.profile_deadline);
    auto fetched = b_.config_sync_->FetchProfile(pctx);
    pctx->Cancel();
    if (UsableProfile(fetched)) {
      raw = std::move(fetched->Raw);
    } else if (auto cached = b_.config_sync_->LoadCachedProfile(); UsableProfile(cached)) {
      raw = std::move(cached->Raw);
    } else {
      return connectFailed(gen, std::string(kMsgProfileFailed));
    }
  }
  emitProgress(2, kLabelCore, 0.65);

  // 4: the route and the options, unless a Disconnect came in. Only routes whose outbound the
  // configuration will carry are tried: with none, the core would carry traffic out directly.
  const proxycore::OutboundReport outbounds = proxycore::InspectProfileOutbounds(raw);
  std::vector<routing::RouteInfo> order;
  routing::RouteInfo route;
  bool low_data = false, low_data_yc = false;
  std::vector<std::string> split;
  {
    std::shared_lock lock(b_.mu_);
    if (b_.status_ != kStatusConnecting || b_.connect_gen_ != gen) return;
    order = connectOrderLocked(outbounds.present);
    low_data = b_.settings_.low_data_mode;
    low_data_yc = b_.settings_.low_data_auto_on_yc;
    split = b_.settings_.split_processes;
  }
  for (const proxycore::OmittedOutbound& o : outbounds.omitted) {
    std::fprintf(stderr, "connect: route %s left out of the core configuration: %s\n",
                 o.tag.c_str(), o.reason.c_str());
  }
  if (order.empty()) return connectFailed(gen, std::string(kMsgNoUsableRoute));
  route = order.front();

  // 5-7: secret and configuration.
  const std::string secret = proxycore::RotateClashSecret();
  auto config = proxycore::GenerateSingBoxConfig(
      proxycore::kClashAPIPort, secret, proxycore::kHTTPInboundPort, proxycore::kSOCKSInboundPort,
      route.Tag, low_data, low_data_yc, split, raw);
  if (!config)
    return connectFailed(gen, std::string(kMsgConfigGenFailed) + config.error().message());
  const std::filesystem::path config_path =
      PathFromUtf8(b_.RuntimeDir) / std::string(kCoreConfigFileName);
  if (auto st = AtomicWriteFile(config_path, *config, kPermFile); !st) {
    return connectFailed(gen, std::string(kMsgConfigWriteFailed) + st.error().message());
  }

  // 8: the core binaries, downloaded on first run.
  proxycore::ProvisioningOptions popts = b_.provisioning_;
  popts.progress = [this](int step, int total, std::string_view label, double progress) {
    ordered_json j;
    j["step"] = step;
    j["total"] = total;
    j["label"] = label;
    j["progress"] = progress;
    b_.Events().Emit(kEventProbeProgress, std::move(j));
  };
  proxycore::CoreBinaries bins;
  {
    auto pctx = net::Context::WithTimeout(ctx, t.provisioning_deadline);
    auto got = proxycore::ensureCoreBinaries(pctx, popts);
    pctx->Cancel();
    if (!got) return connectFailed(gen, got.error().message());
    bins = std::move(*got);
  }

  // 9-10: the core process.
  if (!b_.core_) return connectFailed(gen, std::string(kMsgNoCoreManager));
  if (ctx->Done()) return back_out();
  b_.core_->StopAll();
  Backend::CoreLaunch launch{
      bins.executable, bins.manifest, {"run", "-c", PathToUtf8(config_path)}};
  auto alive = net::Context::WithCancel(ctx);
  {
    // Recorded before the start, so an exit right after it is already ours to notice.
    std::unique_lock lock(b_.mu_);
    b_.core_pid_ = 0;
    b_.core_alive_ = alive;
    b_.core_launch_ = launch;
    b_.core_restarts_.clear();
  }
  auto pid = b_.core_->StartCore(launch.executable, launch.manifest, launch.args);
  if (!pid) return connectFailed(gen, std::string(kMsgCoreStartFailed) + pid.error().message());
  {
    std::unique_lock lock(b_.mu_);
    if (b_.core_alive_ == alive) b_.core_pid_ = *pid;
  }
  emitProgress(3, kLabelProxy, 0.92);

  // 12-14: the control API.
  auto clash = proxycore::NewClashClient("http://" + std::string(proxycore::kLoopbackIPv4) + ":" +
                                             std::to_string(proxycore::kClashAPIPort),
                                         secret);
  if (!waitCoreReady(alive, clash)) {
    if (ctx->Done()) return back_out();
    return connectFailed(gen, std::string(kMsgCoreNoAnswer));
  }
  // The chosen route, else the next one the core takes; never "connected" on another outbound.
  bool switched = false;
  for (const routing::RouteInfo& r : order) {
    auto sctx = net::Context::WithTimeout(ctx, t.switch_deadline);
    switched = clash->SwitchGroup(sctx, proxycore::kVPNGroupTag, r.Tag).has_value();
    sctx->Cancel();
    if (switched) {
      route = r;
      break;
    }
    if (ctx->Done()) return back_out();
  }
  if (!switched) return connectFailed(gen, std::string(kMsgRouteSwitchFailed));

  // 15: the system proxy.
  if (ctx->Done()) return back_out();
  const std::string proxy_addr =
      std::string(proxycore::kLoopbackIPv4) + ":" + std::to_string(proxycore::kHTTPInboundPort);
  if (auto st = b_.proxy_->Enable(proxy_addr); !st) {
    return connectFailed(gen, std::string(kMsgProxyFailed) + st.error().message());
  }

  // 16-17: connected, unless a Disconnect came in meanwhile.
  {
    std::unique_lock lock(b_.mu_);
    if (b_.status_ != kStatusConnecting || b_.connect_gen_ != gen) {
      lock.unlock();
      return back_out();
    }
    b_.clash_ = clash;
    markConnectedLocked(route, StrFormat("Подключено: %s (%d мс)", route.Name.c_str(), route.Ping));
  }
  b_.emitState();
  b_.startTrafficLoop();
}

bool VPNService::waitCoreReady(const net::ContextPtr& alive,
                               const proxycore::ClashClientPtr& clash) {
  const ConnectTimings& t = connect_timings;
  for (int round = 0; round < t.api_rounds; ++round) {
    if (alive->Done()) return false;  // the core ended: no answer will come
    auto rctx = net::Context::WithTimeout(alive, t.api_ready_deadline);
    const bool ready = clash->IsReady(rctx);
    rctx->Cancel();
    if (ready) return true;
    if (alive->WaitFor(t.api_round_pause)) return false;
  }
  return false;
}

void VPNService::connectFailed(std::uint64_t gen, const std::string& message) {
  (void)b_.proxy_->Disable();
  if (b_.core_) b_.core_->StopAll();
  {
    std::unique_lock lock(b_.mu_);
    // A stale task leaves the newer state alone; Disconnect has already cleared the client.
    if (b_.connect_gen_ == gen) {
      b_.clash_.reset();
      b_.kill_switch_holding_ = false;  // the proxy was just given back
      if (b_.status_ == kStatusConnecting) {
        b_.status_ = kStatusError;
        b_.router_->SetActiveTag(b_.router_->ActiveTag(), message, routing::WallClock::now());
      }
    }
  }
  b_.emitState();
}

// ---- Crash recovery ----

namespace {

std::string DescribeExitRu(const platform::ChildExit& e) {
  if (e.signaled) return StrFormat("сигнал %d", e.code);
#ifdef _WIN32
  // A crash on Windows ends with an NTSTATUS such as 0xC0000005: recognisable in hex only.
  if (static_cast<unsigned>(e.code) >= 0xC0000000u) {
    return StrFormat("код завершения 0x%08X", static_cast<unsigned>(e.code));
  }
#endif
  return StrFormat("код завершения %d", e.code);
}

}  // namespace

void VPNService::CoreExited(const platform::ChildExit& exit) {
  net::ContextPtr alive;
  std::uint64_t gen = 0;
  bool connected = false;
  {
    std::unique_lock lock(b_.mu_);
    if (exit.pid == 0 || exit.pid != b_.core_pid_) return;  // not the core we run on
    b_.core_pid_ = 0;
    alive.swap(b_.core_alive_);
    connected = b_.status_ == kStatusConnected;
    gen = b_.connect_gen_;
  }
  // A connect or a restart waiting for this core's API gives up at once.
  if (alive) alive->Cancel();
  if (connected) beginRecovery(gen, DescribeExitRu(exit));
}

void VPNService::CoreUnresponsive() {
  std::uint64_t gen = 0;
  {
    std::unique_lock lock(b_.mu_);
    if (b_.status_ != kStatusConnected || b_.core_pid_ == 0) return;
    gen = b_.connect_gen_;
  }
  beginRecovery(gen, std::string(kWhyCoreHung));
}

void VPNService::beginRecovery(std::uint64_t gen, std::string why) {
  // Refused only while shutting down, which restores the proxy itself.
  (void)b_.tasks_.Go([this, gen, why = std::move(why)](const net::ContextPtr& ctx) {
    recoverTask(ctx, gen, why);
  });
}

void VPNService::recoverTask(const net::ContextPtr& parent, std::uint64_t gen,
                             const std::string& why) {
  std::lock_guard task_lock(b_.connect_task_mu_);
  const RecoveryTimings& rt = recovery_timings;
  auto ctx = net::Context::WithCancel(parent);
  Backend::CoreLaunch launch;
  proxycore::ClashClientPtr clash;
  std::string tag;
  {
    std::unique_lock lock(b_.mu_);
    // A Disconnect or another connect came first; or a restart already runs for this loss.
    if (b_.connect_gen_ != gen || b_.status_ != kStatusConnected) return;
    b_.status_ = kStatusConnecting;
    b_.connect_ctx_ = ctx;  // a Disconnect cancels the restart like a connect
    b_.core_pid_ = 0;
    launch = b_.core_launch_;
    clash = b_.clash_;
    tag = b_.router_->ActiveTag();
    b_.router_->SetActiveTag(tag,
                             StrFormat(std::string(kReasonCoreRestarting).c_str(), why.c_str()),
                             routing::WallClock::now());
  }
  b_.emitState();

  auto still_ours = [&] {
    std::shared_lock lock(b_.mu_);
    return b_.connect_gen_ == gen && b_.status_ == kStatusConnecting;
  };
  std::string last_why = why;
  while (!ctx->Done() && clash && b_.core_) {
    {
      // The budget: a core that keeps dying is not started for ever.
      std::unique_lock lock(b_.mu_);
      const auto now = std::chrono::steady_clock::now();
      while (!b_.core_restarts_.empty() && now - b_.core_restarts_.front() >= rt.window) {
        b_.core_restarts_.pop_front();
      }
      if (static_cast<int>(b_.core_restarts_.size()) >= rt.max_restarts) break;
      b_.core_restarts_.push_back(now);
    }
    b_.core_->StopAll();
    if (!still_ours()) break;
    auto alive = net::Context::WithCancel(ctx);
    {
      std::unique_lock lock(b_.mu_);
      b_.core_alive_ = alive;
    }
    auto pid = b_.core_->StartCore(launch.executable, launch.manifest, launch.args);
    if (!pid) {
      last_why = pid.error().message();
      continue;
    }
    {
      std::unique_lock lock(b_.mu_);
      if (b_.core_alive_ == alive) b_.core_pid_ = *pid;
    }
    if (!waitCoreReady(alive, clash)) {
      if (!alive->Done() || ctx->Done()) last_why = std::string(kWhyCoreHung);
      continue;
    }
    {
      // The route the dial shows, or no "connected": never silently another outbound.
      auto sctx = net::Context::WithTimeout(alive, connect_timings.switch_deadline);
      const bool switched = clash->SwitchGroup(sctx, proxycore::kVPNGroupTag, tag).has_value();
      sctx->Cancel();
      if (!switched) {
        last_why = std::string(kWhyRouteNotTaken);
        continue;
      }
    }
    {
      std::unique_lock lock(b_.mu_);
      if (b_.connect_gen_ != gen || b_.status_ != kStatusConnecting) break;
      if (alive->Done()) continue;  // died again right after answering
      routing::RouteInfo route;
      for (const auto& r : b_.router_->Routes()) {
        if (r.Tag == tag) route = r;
      }
      b_.status_ = kStatusConnected;
      b_.router_->SetActiveTag(
          tag, StrFormat(std::string(kReasonCoreRestarted).c_str(), route.Name.c_str(), route.Ping),
          routing::WallClock::now());
      if (b_.connect_ctx_ == ctx) b_.connect_ctx_.reset();
    }
    b_.emitState();
    b_.startTrafficLoop();
    return;
  }

  // Given up, or overtaken by a Disconnect (which has already cleaned up after itself).
  bool kill_switch = false;
  {
    std::unique_lock lock(b_.mu_);
    if (b_.connect_gen_ != gen || b_.status_ != kStatusConnecting) {
      lock.unlock();
      if (b_.core_) b_.core_->StopAll();
      return;
    }
    kill_switch = b_.settings_.kill_switch_enabled && !ctx->Done();
  }
  // With the kill switch the system proxy stays on our (dead) listener, so programs that follow
  // it reach nothing instead of going around the tunnel; without it the user's settings return.
  if (!kill_switch) (void)b_.proxy_->Disable();
  if (b_.core_) b_.core_->StopAll();
  {
    std::unique_lock lock(b_.mu_);
    if (b_.connect_gen_ != gen || b_.status_ != kStatusConnecting) return;
    b_.status_ = kStatusError;
    b_.clash_.reset();
    b_.core_pid_ = 0;
    b_.core_alive_.reset();
    b_.kill_switch_holding_ = kill_switch;
    std::string message = StrFormat(std::string(kMsgCoreRecoveryFailed).c_str(), last_why.c_str());
    message += kill_switch ? kMsgKillSwitchHolds : kMsgProxyRestored;
    b_.router_->SetActiveTag(tag, message, routing::WallClock::now());
    if (b_.connect_ctx_ == ctx) b_.connect_ctx_.reset();
  }
  b_.emitState();
}

// ---- Disconnect, switch, undo ----

AppState VPNService::Disconnect() {
  b_.stopTrafficLoop();
  net::ContextPtr connect_ctx;
  {
    // Overtakes a running connect task first, so it stops at its next step.
    std::unique_lock lock(b_.mu_);
    ++b_.connect_gen_;
    connect_ctx.swap(b_.connect_ctx_);
  }
  if (connect_ctx) connect_ctx->Cancel();
  if (!b_.Simulated()) {
    (void)b_.proxy_->Disable();
    if (b_.core_) b_.core_->StopAll();
  }
  {
    std::unique_lock lock(b_.mu_);
    b_.clash_.reset();
    b_.core_pid_ = 0;
    b_.core_alive_.reset();
    b_.kill_switch_holding_ = false;
    b_.status_ = kStatusDisconnected;
    b_.router_->SetActiveTag(b_.router_->ActiveTag(), "", routing::WallClock::now());
  }
  b_.emitState();
  return b_.snapshotState();
}

AppState VPNService::ForceSwitch() {
  std::string next_tag;
  bool was_connected = false;
  bool start_loop = false;
  {
    std::unique_lock lock(b_.mu_);
    const auto now = routing::WallClock::now();
    auto list = b_.router_->EligibleCandidates(b_.settings_.exit_preference,
                                               b_.settings_.pinned_server, now);
    if (list.empty()) list = b_.router_->Routes();
    const std::string active = b_.router_->ActiveTag();
    size_t next = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].Tag == active) {
        next = (i + 1) % list.size();
        break;
      }
    }
    const routing::RouteInfo& r = list[next];
    b_.router_->ApplyAutoSwitch(
        r.Tag, StrFormat("Переключено на %s (%d мс)", r.Name.c_str(), r.Ping), now);
    b_.ping_ms_ = r.Ping;
    next_tag = r.Tag;
    was_connected = b_.status_ == kStatusConnected;
    if (!was_connected && b_.Simulated()) {
      b_.status_ = kStatusConnected;
      start_loop = true;
    }
  }
  if (start_loop) b_.startTrafficLoop();
  if (was_connected) b_.switchClashOutboundAsync(next_tag);
  b_.emitState();
  return b_.snapshotState();
}

AppState VPNService::UndoLastAutoSwitch() {
  std::string tag;
  {
    std::unique_lock lock(b_.mu_);
    tag = b_.router_->UndoLastAutoSwitch(routing::WallClock::now()).first;
    // The dial shows the ping of the route it names, as after every other switch.
    for (const auto& r : b_.router_->Routes()) {
      if (r.Tag == tag) {
        b_.ping_ms_ = r.Ping;
        break;
      }
    }
  }
  if (!tag.empty()) b_.switchClashOutboundAsync(tag);
  b_.emitState();
  return b_.snapshotState();
}

// ---- Re-probe ----

ordered_json VPNService::ReprobeAll() {
  std::vector<routing::RouteInfo> routes = b_.router_->Routes();
  const int n = static_cast<int>(routes.size());
  ordered_json j;
  j["ok"] = true;
  if (n == 0) {
    j["started"] = false;
    j["total"] = 0;
    return j;
  }
  bool expected = false;
  if (!b_.reprobe_in_progress_.compare_exchange_strong(expected, true)) {
    j["started"] = false;
    j["inProgress"] = true;
    j["total"] = n;
    return j;
  }
  b_.Events().Emit(kEventReprobeProgress, ReprobeEvent(true, 0, n, nullptr, 0, false));
  const bool started =
      b_.tasks_.Go([this, routes = std::move(routes)](const net::ContextPtr& ctx) mutable {
        reprobeTask(std::move(routes), ctx);
      });
  if (!started) {
    // Shutting down: the page still hears that nothing is in progress any more.
    b_.reprobe_in_progress_.store(false);
    b_.Events().Emit(kEventReprobeProgress, ReprobeEvent(false, 0, n, nullptr, 0, true));
  }
  j["started"] = started;
  if (started) j["inProgress"] = true;
  j["total"] = n;
  return j;
}

void VPNService::reprobeTask(std::vector<routing::RouteInfo> routes,
                             const net::ContextPtr& parent) {
  const auto start = std::chrono::steady_clock::now();
  // Releases the flag once, on every way out; the normal end releases it itself, earlier.
  struct ClearFlag {
    std::atomic<bool>& f;
    bool armed = true;
    void Release() {
      if (armed) f.store(false);
      armed = false;
    }
    ~ClearFlag() { Release(); }
  } clear{b_.reprobe_in_progress_};
  const int n = static_cast<int>(routes.size());

  bool connected = false;
  proxycore::ClashClientPtr clash;
  {
    std::shared_lock lock(b_.mu_);
    connected = b_.status_ == kStatusConnected;
    clash = b_.clash_;
  }
  const auto per_probe = reprobe_timings.per_probe;
  routing::ProbeFunc probe;
  if (connected && clash && !b_.Simulated()) {
    probe = [clash, per_probe](const net::ContextPtr& ctx, const std::string& tag) {
      return clash->ProbeDelay(ctx, tag, per_probe);
    };
  } else {
    // Nothing goes on the network: the stored ping answers after a short, ping-shaped wait.
    probe = [&routes](const net::ContextPtr& ctx, const std::string& tag) -> Result<int> {
      int ms = kSimulatedProbeDefaultMs;
      for (const auto& r : routes) {
        if (r.Tag == tag && r.Ping > 0) {
          ms = r.Ping;
          break;
        }
      }
      if (ctx->WaitFor(
              std::chrono::milliseconds(ms % kSimulatedProbeModulo + kSimulatedProbeBaseMs))) {
        return std::unexpected(ctx->Err().value_or(Error("context canceled")));
      }
      return ms;
    };
  }
  auto pctx = net::Context::WithTimeout(parent, reprobe_timings.overall);
  auto results = b_.router_->ProbeAllParallel(
      pctx, reprobe_timings.workers, per_probe, probe,
      [this](int done, int total, const std::string& tag,
             std::chrono::steady_clock::duration elapsed) {
        b_.Events().Emit(kEventReprobeProgress, ReprobeEvent(true, done, total, &tag,
                                                             RoundTenths(Seconds(elapsed)), false));
      });
  pctx->Cancel();

  const routing::ProbeResult* best = nullptr;
  for (const auto& r : results) {
    if (r.OK && r.RTTMs > 0 && (!best || r.RTTMs < best->RTTMs)) best = &r;
  }
  std::string switch_tag;
  {
    std::unique_lock lock(b_.mu_);
    const std::string active = b_.router_->ActiveTag();
    if (!best || IsPinnedServer(b_.settings_.pinned_server)) {
      for (const auto& r : results) {
        if (r.Tag == active && r.OK && r.RTTMs > 0) {
          b_.ping_ms_ = r.RTTMs;
          break;
        }
      }
    } else if (best->Tag != active) {
      b_.router_->SetActiveTag(best->Tag, StrFormat("Быстрый замер: %d мс", best->RTTMs),
                               routing::WallClock::now());
      b_.ping_ms_ = best->RTTMs;
      if (b_.status_ == kStatusConnected) switch_tag = best->Tag;
    } else {
      b_.ping_ms_ = best->RTTMs;
    }
  }
  if (!switch_tag.empty()) b_.switchClashOutboundAsync(switch_tag);
  b_.emitState();
  const double elapsed =
      std::max(0.1, RoundTenths(Seconds(std::chrono::steady_clock::now() - start)));
  // Released before the page hears "finished", so a re-probe asked for on that event starts;
  // the guard must not release it again, or it would free the flag of that new re-probe.
  clear.Release();
  b_.Events().Emit(kEventReprobeProgress, ReprobeEvent(false, n, n, nullptr, elapsed, true));
}

// ---- Preferences ----

ordered_json VPNService::reply(ordered_json j) {
  j["state"] = AppStateToJson(b_.snapshotState());
  return j;
}

ordered_json VPNService::SetExitPreference(const std::string& pref) {
  const std::string p = NormalizeExitPreference(pref);
  std::string switch_tag;
  {
    std::unique_lock lock(b_.mu_);
    b_.settings_.exit_preference = p;
    b_.settings_.pinned_server = "";
    if (b_.status_ == kStatusConnected) {
      const auto now = routing::WallClock::now();
      auto cands = b_.router_->EligibleCandidates(p, "", now);
      const std::string active = b_.router_->ActiveTag();
      const bool active_eligible =
          std::any_of(cands.begin(), cands.end(), [&](const auto& r) { return r.Tag == active; });
      if (!cands.empty() && !active_eligible) {
        const routing::RouteInfo& r = cands.front();
        b_.router_->SetActiveTag(r.Tag, "Выбрана группа: " + r.Name, now);
        b_.ping_ms_ = r.Ping;
        switch_tag = r.Tag;
      }
    }
    (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
  }
  if (!switch_tag.empty()) b_.switchClashOutboundAsync(switch_tag);
  b_.emitState();
  ordered_json j;
  j["ok"] = true;
  j["exitPreference"] = p;
  return reply(std::move(j));
}

ordered_json VPNService::SetPinnedServer(const std::string& tag) {
  const bool names_server = !tag.empty() && tag != "auto";
  {
    std::unique_lock lock(b_.mu_);
    b_.settings_.pinned_server = tag;
    if (names_server) {
      for (const auto& r : b_.router_->Routes()) {
        if (r.Tag == tag) {
          b_.router_->SetActiveTag(r.Tag, "Выбран узел: " + r.Name, routing::WallClock::now());
          b_.ping_ms_ = r.Ping;
          break;
        }
      }
    }
    (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
  }
  if (names_server) b_.switchClashOutboundAsync(tag);
  b_.emitState();
  ordered_json j;
  j["ok"] = true;
  j["pinnedServer"] = tag;
  return reply(std::move(j));
}

ordered_json VPNService::SetSplitTunnelApps(const std::vector<std::string>& apps) {
  std::vector<std::string> list = NormalizeSplitApps(apps);
  {
    std::unique_lock lock(b_.mu_);
    b_.settings_.split_processes = list;
    (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
  }
  b_.emitState();
  ordered_json j;
  j["ok"] = true;
  j["apps"] = list;
  return reply(std::move(j));
}

ordered_json VPNService::SetTheme(const std::string& theme) {
  const std::string t = NormalizeTheme(theme);
  {
    std::unique_lock lock(b_.mu_);
    b_.settings_.theme_mode = t;
    (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
  }
  b_.emitState();
  ordered_json j;
  j["ok"] = true;
  j["theme"] = t;
  return reply(std::move(j));
}

ordered_json VPNService::SetLowDataMode(bool enabled, bool auto_on_yc) {
  {
    std::unique_lock lock(b_.mu_);
    b_.settings_.low_data_mode = enabled;
    b_.settings_.low_data_auto_on_yc = auto_on_yc;
    (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
  }
  b_.emitState();
  ordered_json j;
  j["ok"] = true;
  j["lowDataMode"] = enabled;
  j["lowDataAutoOnYC"] = auto_on_yc;
  return reply(std::move(j));
}

ordered_json VPNService::SetDesktopOptions(const DesktopOptions& o) {
  // The autostart entry is written in the same order as its setting is saved: two quick toggles
  // never leave the entry disagreeing with what the page shows.
  std::unique_lock autostart_lock(b_.autostart_mu_, std::defer_lock);
  if (o.Autostart) autostart_lock.lock();
  bool release_proxy = false;
  {
    std::unique_lock lock(b_.mu_);
    if (o.Autostart) b_.settings_.autostart_enabled = *o.Autostart;
    if (o.AutoConnect) b_.settings_.auto_connect = *o.AutoConnect;
    if (o.KillSwitch) b_.settings_.kill_switch_enabled = *o.KillSwitch;
    if (o.TunnelMode) b_.settings_.proxy_mode = NormalizeTunnelMode(*o.TunnelMode);
    (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
    // Turning the switch off hands the user's own proxy settings back at once.
    if (o.KillSwitch && !*o.KillSwitch && b_.kill_switch_holding_) {
      b_.kill_switch_holding_ = false;
      release_proxy = true;
    }
  }
  if (release_proxy) (void)b_.proxy_->Disable();
  if (o.Autostart && !platform::MutationsBlocked(b_.SmokeMode)) {
    const std::string exe = platform::ExecutablePath();
    if (!exe.empty()) {
      (void)platform::WinAutostartManager(b_.SmokeMode).SetEnabled(*o.Autostart, exe);
    }
  }
  if (autostart_lock.owns_lock()) autostart_lock.unlock();
  b_.emitState();
  ordered_json j;
  j["ok"] = true;
  return reply(std::move(j));
}

std::vector<std::string> VPNService::GetRunningApps() {
  return platform::ListRunningDesktopApps(kRunningAppsLimit).value_or(std::vector<std::string>{});
}

}  // namespace lodestel::backend
