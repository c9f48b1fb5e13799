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
#include "backend/log_masking.h"
#include "base/file_util.h"
#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/desktop_detect.h"
#include "platform/executable.h"
#include "platform/mutation.h"
#include "platform/system_info.h"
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

// The error of that kind in `e`'s chain (`e` when none has it): for a missing certificate store,
// the one naming the store's path, which the wrapping messages above it leave out.
const Error& WithKind(const Error& e, Error::Kind kind) {
  for (const Error* c = &e; c != nullptr; c = c->cause()) {
    if (c->kind() == kind) return *c;
  }
  return e;
}

bool UsableProfile(const Result<profile::ClientProfile>& p) {
  return p.has_value() && p->Raw.is_object() && !p->Raw.empty();
}

long long MillisSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t)
      .count();
}

std::string JoinTags(const std::vector<routing::RouteInfo>& routes) {
  std::string out;
  for (const auto& r : routes) out += (out.empty() ? "" : ", ") + r.Tag;
  return out;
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
  b_.Log().AddSecrets({proxycore::RotateClashSecret()});
  {
    std::unique_lock lock(b_.mu_);
    if (b_.status_ != kStatusConnecting || b_.connect_gen_ != gen) return;
    routing::RouteInfo route = firstRouteLocked();
    markConnectedLocked(route, StrFormat("Автовыбор EWMA: %s (%d мс, стабильный канал)",
                                         route.Name.c_str(), route.Ping));
    b_.Log().Write("connect", "connected (simulation) on " + route.Tag);
  }
  b_.emitState();
  b_.startTrafficLoop();
}

void VPNService::connectTaskNormal(const net::ContextPtr& ctx, std::uint64_t gen) {
  const ConnectTimings& t = connect_timings;
  AppLog& log = b_.Log();
  const auto started = std::chrono::steady_clock::now();
  auto step = [&](const std::string& what) {
    log.Write("connect", StrFormat("+%lld ms ", MillisSince(started)) + what);
  };
  step("started");
  // Leaves the machine as Disconnect does, without an event: used when a Disconnect (or the
  // shutdown) has overtaken this task.
  auto back_out = [this, &step] {
    step("overtaken by a disconnect: backing out");
    // The proxy first: it must never point at a core that is already gone.
    disableProxy("connect backed out");
    if (b_.core_) (void)b_.core_->StopAll();
  };

  // 1-2: the profile, the cache as fallback.
  emitProgress(1, kLabelProfile, 0.3);
  json raw;
  {
    auto pctx = net::Context::WithTimeout(ctx, t.profile_deadline);
    auto fetched = b_.config_sync_->FetchProfile(pctx);
    pctx->Cancel();
    const std::string fetch_error = fetched ? std::string() : fetched.error().message();
    if (UsableProfile(fetched)) {
      raw = std::move(fetched->Raw);
      step("profile fetched from the mirrors");
    } else if (auto cached = b_.config_sync_->LoadCachedProfile(); UsableProfile(cached)) {
      raw = std::move(cached->Raw);
      step("profile from the cache (fetch failed: " + fetch_error + ")");
    } else {
      step("no profile: " + (fetch_error.empty() ? std::string("unusable") : fetch_error));
      if (!fetched && fetched.error().Is(Error::Kind::kNoCertStore)) {
        // The page names the package; the store's path goes to the log.
        step("profile: " + WithKind(fetched.error(), Error::Kind::kNoCertStore).message());
        return connectFailed(gen, std::string(kMsgNoCertStore));
      }
      return connectFailed(gen, std::string(kMsgProfileFailed));
    }
  }
  // The profile's keys, passwords and ids never reach the log, whatever later quotes them.
  log.AddSecrets(SecretsInConfig(raw));
  emitProgress(2, kLabelCore, 0.65);

  // 4: the route and the options, unless a Disconnect came in. Only routes whose outbound the
  // configuration will carry are tried: with none, the core would carry traffic out directly.
  const proxycore::OutboundReport outbounds = proxycore::InspectProfileOutbounds(raw);
  std::vector<routing::RouteInfo> order;
  routing::RouteInfo route;
  bool low_data = false, low_data_yc = false;
  std::vector<std::string> split;
  // The tunnel this connect engages, as the settings say now: a change of mode acts here.
  bool tun = false;
  bool kill_switch = false;
  {
    std::shared_lock lock(b_.mu_);
    if (b_.status_ != kStatusConnecting || b_.connect_gen_ != gen) return;
    order = connectOrderLocked(outbounds.present);
    low_data = b_.settings_.low_data_mode;
    low_data_yc = b_.settings_.low_data_auto_on_yc;
    split = b_.settings_.split_processes;
    tun = b_.settings_.proxy_mode == "tun";
    kill_switch = b_.settings_.kill_switch_enabled;
  }
  for (const proxycore::OmittedOutbound& o : outbounds.omitted) {
    step("route " + o.tag + " left out of the core configuration: " + o.reason);
  }
  if (order.empty()) return connectFailed(gen, std::string(kMsgNoUsableRoute));
  route = order.front();
  step("routes to try, in order: " + JoinTags(order));

  // 5-7: secret and configuration.
  const std::string secret = proxycore::RotateClashSecret();
  log.AddSecrets({secret});
  std::optional<proxycore::TunOptions> tun_options;
  if (tun) {
    // Clear of every prefix the machine's interfaces already use (Docker's, a VPN's, the LAN).
    auto addresses = proxycore::ChooseTunAddresses(platform::LocalAddressPrefixes());
    if (!addresses) return connectFailed(gen, std::string(kMsgTunNoAddress) + addresses.error().message());
    tun_options.emplace();
    tun_options->address4 = addresses->address4;
    tun_options->address6 = addresses->address6;
    step("TUN mode: tunnel addresses " + addresses->address4 + ", " + addresses->address6);
  }
  auto config = proxycore::GenerateSingBoxConfig(
      proxycore::kClashAPIPort, secret, proxycore::kHTTPInboundPort, proxycore::kSOCKSInboundPort,
      route.Tag, low_data, low_data_yc, split, raw, nullptr,
      tun_options ? &*tun_options : nullptr);
  if (!config)
    return connectFailed(gen, std::string(kMsgConfigGenFailed) + config.error().message());
  log.AddSecrets(SecretsInConfig(ParseJsonLenient(*config)));
  const std::filesystem::path config_path =
      PathFromUtf8(b_.RuntimeDir) / std::string(kCoreConfigFileName);
  if (auto st = AtomicWriteFile(config_path, *config, kPermFile); !st) {
    return connectFailed(gen, std::string(kMsgConfigWriteFailed) + st.error().message());
  }
  step(StrFormat("core configuration written (low data: %s, split apps: %zu)",
                 low_data ? "on" : "off", split.size()));

  // 8: the core binaries, downloaded on first run. In TUN mode the helper runs a core from its
  // own store instead: nothing is downloaded for it.
  Backend::CoreLaunch launch;
  launch.tun = tun;
  if (tun) launch.config = *config;
  if (!tun) {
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
      if (!got) {
        if (!got.error().Is(Error::Kind::kNoCertStore)) {
          return connectFailed(gen, got.error().message());
        }
        step("core download: " + WithKind(got.error(), Error::Kind::kNoCertStore).message());
        return connectFailed(gen, std::string(kMsgNoCertStore));
      }
      bins = std::move(*got);
    }
    step("core binaries ready: " + PathToUtf8(bins.executable));
    launch.executable = bins.executable;
    launch.manifest = bins.manifest;
    launch.args = {"run", "-c", PathToUtf8(config_path)};
  }

  // 9-10: the core process.
  if (!b_.core_) return connectFailed(gen, std::string(kMsgNoCoreManager));
  if (ctx->Done()) return back_out();
  if (Status st = b_.core_->StopAll(); !st) {
    return connectFailed(gen, std::string(kMsgCoreStopFailed) + st.error().message());
  }
  auto alive = net::Context::WithCancel(ctx);
  {
    // Recorded before the start, so an exit right after it is already ours to notice.
    std::unique_lock lock(b_.mu_);
    b_.core_pid_ = 0;
    ++b_.core_id_;
    b_.core_alive_ = alive;
    b_.core_launch_ = launch;
    b_.core_routes_ = outbounds.present;
    b_.core_restarts_.clear();
  }
  auto pid = startCore(launch, kill_switch);
  if (!pid) {
    step("core not started: " + pid.error().message());
    return connectFailed(gen, pid.error().message());
  }
  {
    std::unique_lock lock(b_.mu_);
    (void)recordCoreStartedLocked(alive, *pid);
  }
  step(StrFormat(tun ? "core started by the TUN helper, pid %u" : "core started, pid %u", *pid));
  emitProgress(3, kLabelProxy, 0.92);

  // 12-14: the control API.
  auto clash = proxycore::NewClashClient("http://" + std::string(proxycore::kLoopbackIPv4) + ":" +
                                             std::to_string(proxycore::kClashAPIPort),
                                         secret);
  if (!waitCoreReady(alive, clash)) {
    if (ctx->Done()) return back_out();
    step(alive->Done() ? "core ended before its control API answered"
                       : "core control API did not answer");
    return connectFailed(gen, std::string(kMsgCoreNoAnswer));
  }
  step("core control API answers");
  // The chosen route, else the next one the core takes; never "connected" on another outbound.
  bool switched = false;
  for (const routing::RouteInfo& r : order) {
    auto sctx = net::Context::WithTimeout(ctx, t.switch_deadline);
    Status taken = clash->SwitchGroup(sctx, proxycore::kVPNGroupTag, r.Tag);
    sctx->Cancel();
    switched = taken.has_value();
    if (switched) {
      route = r;
      step("route " + r.Tag + " selected in the core");
      break;
    }
    step("core refused route " + r.Tag + ": " + taken.error().message());
    if (ctx->Done()) return back_out();
  }
  if (!switched) return connectFailed(gen, std::string(kMsgRouteSwitchFailed));

  // 15: the tunnel. In TUN mode the helper engaged it with the core; the system proxy is left
  // as the user has it.
  if (ctx->Done()) return back_out();
  if (tun) {
    step("tunnel engaged: TUN through the helper");
  } else {
    const std::string proxy_addr =
        std::string(proxycore::kLoopbackIPv4) + ":" + std::to_string(proxycore::kHTTPInboundPort);
    if (auto st = b_.proxy_->Enable(proxy_addr); !st) {
      step(std::string("system proxy (") + std::string(b_.proxy_->ProxyControl()) +
           ") not enabled: " + st.error().message());
      return connectFailed(gen, std::string(kMsgProxyFailed) + st.error().message());
    }
    step(std::string("system proxy (") + std::string(b_.proxy_->ProxyControl()) +
         ") enabled: " + proxy_addr);
  }

  // 16-17: connected, unless a Disconnect came in meanwhile or the core ended while the proxy was
  // being switched on (its exit found "connecting", so no restart was started for it).
  {
    std::unique_lock lock(b_.mu_);
    if (b_.status_ != kStatusConnecting || b_.connect_gen_ != gen || ctx->Done()) {
      lock.unlock();
      return back_out();
    }
    if (alive->Done()) {
      const std::string why = b_.core_exit_why_;
      lock.unlock();
      return connectFailed(
          gen, StrFormat(std::string(kMsgCoreEndedWhileConnecting).c_str(), why.c_str()));
    }
    b_.clash_ = clash;
    b_.tunnel_engaged_ = tun ? "tun" : "proxy";
    markConnectedLocked(route, StrFormat("Подключено: %s (%d мс)", route.Name.c_str(), route.Ping));
  }
  step("connected on " + route.Tag);
  b_.emitState();
  b_.startTrafficLoop();
}

bool VPNService::waitCoreReady(const net::ContextPtr& alive,
                               const proxycore::ClashClientPtr& clash) {
  const ConnectTimings& t = connect_timings;
  auto budget = t.api_round_pause * t.api_rounds;
  auto pause = std::min(t.api_first_pause, t.api_round_pause);
  for (;;) {
    if (alive->Done()) return false;  // the core ended: no answer will come
    auto rctx = net::Context::WithTimeout(alive, t.api_ready_deadline);
    const bool ready = clash->IsReady(rctx);
    rctx->Cancel();
    if (ready) return true;
    if (budget.count() <= 0) return false;
    const auto wait = std::min(pause, budget);
    if (alive->WaitFor(wait)) return false;
    budget -= wait;
    pause = std::min(pause * 2, t.api_round_pause);
  }
}

void VPNService::connectFailed(std::uint64_t gen, const std::string& message) {
  // A connect that started while the kill switch held the proxy keeps holding it: a failed
  // attempt is not one of the ways out of the hold. Decided in the same step as the status, so a
  // toggle sees either the hold (and releases it itself) or the proxy already given back.
  bool hold = false;
  {
    std::unique_lock lock(b_.mu_);
    // A stale task leaves the newer state alone; Disconnect has already cleared the client.
    if (b_.connect_gen_ == gen) {
      b_.clash_.reset();
      b_.core_routes_.clear();
      hold = b_.kill_switch_holding_ && b_.settings_.kill_switch_enabled;
      b_.kill_switch_holding_ = hold;
      if (b_.status_ == kStatusConnecting) {
        b_.status_ = kStatusError;
        b_.router_->SetActiveTag(b_.router_->ActiveTag(),
                                 hold ? message + std::string(kMsgKillSwitchHolds) : message,
                                 routing::WallClock::now());
      }
    }
  }
  b_.Log().Write("connect", "failed: " + message +
                               (hold ? " — kill switch keeps holding the system proxy" : ""));
  if (!hold) disableProxy("connect failed");
  if (b_.core_) (void)b_.core_->StopAll();
  b_.emitState();
}

Result<std::uint32_t> VPNService::startCore(const CoreLaunch& launch, bool kill_switch) {
  if (!launch.tun) {
    auto pid = b_.core_->StartCore(launch.executable, launch.manifest, launch.args);
    if (!pid) return Fail(std::string(kMsgCoreStartFailed) + pid.error().message());
    return *pid;
  }
  // The local network stays reachable under the kill switch: printers, the router's page.
  auto pid = b_.core_->StartCoreThroughHelper(launch.config, kill_switch, true);
  if (pid) {
    b_.tun_available_ = true;
    return *pid;
  }
  b_.Log().Write("tun", "helper: " + pid.error().message);
  switch (pid.error().failure) {
    case platform::TunHelperFailure::kNotInstalled:
      b_.tun_available_ = false;
      return Fail(std::string(platform::CurrentSystem().kind == platform::kSystemWindows
                                  ? kMsgTunWindows
                                  : kMsgTunNotInstalled));
    case platform::TunHelperFailure::kNotAllowed:
      return Fail(std::string(kMsgTunNotAllowed));
    case platform::TunHelperFailure::kRefused:
      return Fail(std::string(kMsgTunRefused) + pid.error().message);
    case platform::TunHelperFailure::kFailed:
      break;
  }
  return Fail(std::string(kMsgTunFailed) + pid.error().message);
}

void VPNService::disableProxy(std::string_view why) {
  // In TUN mode the helper gives the network back: its firewall table and the tunnel's routing
  // go (nothing to do when no TUN connect engaged it).
  if (b_.core_) {
    if (auto r = b_.core_->ReleaseTunnel(); !r) {
      b_.Log().Write("tun", std::string("release (") + std::string(why) + ") failed: " + r.error().message);
    }
  }
  const std::string control(b_.proxy_->ProxyControl());
  if (Status st = b_.proxy_->Disable(); !st) {
    b_.Log().Write("proxy", std::string("restore (") + control + ", " + std::string(why) +
                                ") failed: " + st.error().message());
  } else {
    b_.Log().Write("proxy", std::string("restored (") + control + ", " + std::string(why) + ")");
  }
}

bool VPNService::recordCoreStartedLocked(const net::ContextPtr& alive, std::uint32_t pid) {
  const bool ended_first = pid == b_.early_exit_pid_;
  b_.early_exit_pid_ = 0;
  if (b_.core_alive_ != alive) return false;
  if (ended_first) {
    b_.core_alive_.reset();
    alive->Cancel();
    return false;
  }
  b_.core_pid_ = pid;
  return true;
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
  std::uint64_t gen = 0, core_id = 0;
  bool connected = false;
  std::string why = DescribeExitRu(exit);
  b_.Log().Write("core", StrFormat("pid %u ended on its own: ", exit.pid) + exit.Describe());
  {
    std::unique_lock lock(b_.mu_);
    if (exit.pid == 0) return;
    if (exit.pid != b_.core_pid_) {
      // A core started but not recorded yet: its start sees this and takes it as ended.
      if (b_.core_pid_ == 0 && b_.core_alive_) {
        b_.early_exit_pid_ = exit.pid;
        b_.core_exit_why_ = why;
      }
      return;  // otherwise not the core we run on
    }
    b_.core_pid_ = 0;
    b_.core_exit_why_ = why;
    alive.swap(b_.core_alive_);
    // A core lost while the network is awaited or checked is restarted as a connected one.
    connected = b_.status_ == kStatusConnected || networkOwnsLocked();
    gen = b_.connect_gen_;
    core_id = b_.core_id_;
  }
  // A connect or a restart waiting for this core's API gives up at once.
  if (alive) alive->Cancel();
  if (connected) beginRecovery(gen, core_id, std::move(why));
}

void VPNService::CoreUnresponsive(std::uint64_t core_id) {
  std::uint64_t gen = 0;
  {
    // The core's identity, not its recorded pid: a connected core whose exit was already taken
    // (its pid cleared) but that nobody restarted is still ours to restart.
    std::unique_lock lock(b_.mu_);
    if (b_.status_ != kStatusConnected || b_.core_id_ != core_id) return;
    gen = b_.connect_gen_;
  }
  b_.Log().Write("core", "control API stopped answering: the core counts as hung");
  beginRecovery(gen, core_id, std::string(kWhyCoreHung));
}

void VPNService::CoreUnresponsive() { CoreUnresponsive(CoreId()); }

std::uint64_t VPNService::CoreId() {
  std::shared_lock lock(b_.mu_);
  return b_.core_id_;
}

void VPNService::beginRecovery(std::uint64_t gen, std::uint64_t core_id, std::string why) {
  // Refused only while shutting down, which restores the proxy itself.
  (void)b_.tasks_.Go([this, gen, core_id, why = std::move(why)](const net::ContextPtr& ctx) {
    recoverTask(ctx, gen, core_id, why);
  });
}

void VPNService::recoverTask(const net::ContextPtr& parent, std::uint64_t gen,
                             std::uint64_t core_id, const std::string& why) {
  std::lock_guard task_lock(b_.connect_task_mu_);
  const RecoveryTimings& rt = recovery_timings;
  auto ctx = net::Context::WithCancel(parent);
  Backend::CoreLaunch launch;
  proxycore::ClashClientPtr clash;
  {
    std::unique_lock lock(b_.mu_);
    // A Disconnect or another connect came first; or this loss was already taken care of (a
    // second report of the same core: its exit after it was called hung, say).
    if (b_.connect_gen_ != gen || b_.core_id_ != core_id ||
        (b_.status_ != kStatusConnected && !networkOwnsLocked())) {
      return;
    }
    b_.net_wait_gen_ = 0;
    b_.status_ = kStatusConnecting;
    b_.connect_ctx_ = ctx;  // a Disconnect cancels the restart like a connect
    b_.core_pid_ = 0;
    launch = b_.core_launch_;
    clash = b_.clash_;
    b_.router_->SetActiveTag(b_.router_->ActiveTag(),
                             StrFormat(std::string(kReasonCoreRestarting).c_str(), why.c_str()),
                             routing::WallClock::now());
  }
  const auto started = std::chrono::steady_clock::now();
  b_.Log().Write("recovery", "started: " + why);
  b_.emitState();
  b_.Notices().ConnectionLost(why);

  auto still_ours = [&] {
    std::shared_lock lock(b_.mu_);
    return b_.connect_gen_ == gen && b_.status_ == kStatusConnecting;
  };
  // The route the dial names when the switch is made (a choice made during the restart counts),
  // else the connect order among the routes the configuration carries. Returns the route the core
  // took (empty for none); `wanted` is the one the dial named.
  auto select_route = [&](const net::ContextPtr& alive, std::string& wanted) -> std::string {
    std::vector<std::string> tags;
    {
      std::shared_lock lock(b_.mu_);
      wanted = b_.router_->ActiveTag();
      if (carriedLocked(wanted)) tags.push_back(wanted);
      for (const routing::RouteInfo& r : connectOrderLocked(b_.core_routes_)) {
        if (std::find(tags.begin(), tags.end(), r.Tag) == tags.end()) tags.push_back(r.Tag);
      }
    }
    for (const std::string& t : tags) {
      auto sctx = net::Context::WithTimeout(alive, connect_timings.switch_deadline);
      const bool switched = clash->SwitchGroup(sctx, proxycore::kVPNGroupTag, t).has_value();
      sctx->Cancel();
      if (switched) return t;
      if (alive->Done()) break;
    }
    return {};
  };
  std::string last_why = why;
  std::string restored_name;
  while (!ctx->Done() && clash && b_.core_) {
    {
      // The budget: a core that keeps dying is not started for ever, whether it dies at once or
      // every so often.
      std::unique_lock lock(b_.mu_);
      const auto now = std::chrono::steady_clock::now();
      while (!b_.core_restarts_.empty() && now - b_.core_restarts_.front() >= rt.long_window) {
        b_.core_restarts_.pop_front();
      }
      const auto recent = static_cast<int>(
          std::count_if(b_.core_restarts_.begin(), b_.core_restarts_.end(),
                        [&](const auto& t) { return now - t < rt.window; }));
      if (recent >= rt.max_restarts ||
          static_cast<int>(b_.core_restarts_.size()) >= rt.max_restarts_long) {
        b_.Log().Write("recovery",
                       StrFormat("restart budget spent (%d within the short window, %zu within "
                                 "the long one)",
                                 recent, b_.core_restarts_.size()));
        break;
      }
      b_.core_restarts_.push_back(now);
    }
    if (Status st = b_.core_->StopAll(); !st) {
      last_why = st.error().message();  // a new core could not take the ports
      break;
    }
    if (!still_ours()) break;
    auto alive = net::Context::WithCancel(ctx);
    {
      std::unique_lock lock(b_.mu_);
      ++b_.core_id_;
      b_.core_alive_ = alive;
    }
    bool kill_switch = false;
    {
      std::shared_lock lock(b_.mu_);
      kill_switch = b_.settings_.kill_switch_enabled;
    }
    auto pid = startCore(launch, kill_switch);
    if (!pid) {
      last_why = pid.error().message();
      b_.Log().Write("recovery", "core not started: " + last_why);
      continue;
    }
    {
      std::unique_lock lock(b_.mu_);
      (void)recordCoreStartedLocked(alive, *pid);
    }
    b_.Log().Write("recovery", StrFormat("core started again, pid %u", *pid));
    if (!waitCoreReady(alive, clash)) {
      if (!alive->Done() || ctx->Done()) last_why = std::string(kWhyCoreHung);
      b_.Log().Write("recovery", "the new core's control API did not answer");
      continue;
    }
    // The route the dial shows, or no "connected": never silently another outbound. A choice
    // made while the switch was under way is switched to as well, a few times at most.
    std::string tag;
    bool settled = false;
    for (int round = 0; round < 3 && !settled; ++round) {
      std::string wanted;
      tag = select_route(alive, wanted);
      if (tag.empty()) break;
      std::shared_lock lock(b_.mu_);
      settled = b_.router_->ActiveTag() == wanted;
    }
    if (tag.empty()) {
      last_why = std::string(kWhyRouteNotTaken);
      b_.Log().Write("recovery", "the new core took no route");
      continue;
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
      if (b_.router_->ActiveTag() != tag) b_.ping_ms_ = route.Ping;
      b_.router_->SetActiveTag(
          tag, StrFormat(std::string(kReasonCoreRestarted).c_str(), route.Name.c_str(), route.Ping),
          routing::WallClock::now());
      if (b_.connect_ctx_ == ctx) b_.connect_ctx_.reset();
      restored_name = route.Name.empty() ? tag : route.Name;
    }
    b_.Log().Write("recovery", StrFormat("connected again on %s after %lld ms", tag.c_str(),
                                         MillisSince(started)));
    b_.emitState();
    b_.Notices().ConnectionRestored(restored_name);
    b_.startTrafficLoop();
    return;
  }

  // Given up, or overtaken by a Disconnect (which has already cleaned up after itself). The kill
  // switch is read in the same step that sets "error" and the hold, so a toggle at this moment
  // either comes first (and is obeyed here) or finds the hold and releases it itself.
  bool kill_switch = false;
  {
    std::unique_lock lock(b_.mu_);
    if (b_.connect_gen_ != gen || b_.status_ != kStatusConnecting) {
      lock.unlock();
      b_.Log().Write("recovery", "overtaken by a disconnect or a new connect");
      b_.Notices().EpisodeAbandoned();
      if (b_.core_) (void)b_.core_->StopAll();
      return;
    }
    kill_switch = b_.settings_.kill_switch_enabled && !ctx->Done();
    b_.status_ = kStatusError;
    b_.clash_.reset();
    b_.core_pid_ = 0;
    b_.core_alive_.reset();
    b_.core_routes_.clear();
    b_.kill_switch_holding_ = kill_switch;
    std::string message = StrFormat(std::string(kMsgCoreRecoveryFailed).c_str(), last_why.c_str());
    message += kill_switch ? kMsgKillSwitchHolds : kMsgProxyRestored;
    b_.router_->SetActiveTag(b_.router_->ActiveTag(), message, routing::WallClock::now());
    if (b_.connect_ctx_ == ctx) b_.connect_ctx_.reset();
  }
  // With the kill switch the system proxy stays on our (dead) listener, so programs that follow
  // it reach nothing instead of going around the tunnel; without it the user's settings return.
  b_.Log().Write("recovery", "given up: " + last_why);
  b_.Log().Write("killswitch", kill_switch
                                   ? "on: the system proxy stays on our listener, traffic held"
                                   : "off: the user's proxy settings are given back");
  if (!kill_switch) disableProxy("recovery failed");
  if (b_.core_) (void)b_.core_->StopAll();
  // Told before the state goes out: a page or test acting on "error" finds this task done.
  b_.Notices().RecoveryFailed(kill_switch);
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
  // The wait for the core is bounded: one that does not end is named under the dial, and the
  // proxy is the user's again all the same.
  std::string stop_error;
  b_.Log().Write("connect", "disconnect asked");
  if (!b_.Simulated()) {
    disableProxy("disconnect");
    if (b_.core_) {
      if (Status st = b_.core_->StopAll(); !st) {
        stop_error = std::string(kMsgCoreStopFailed) + st.error().message();
        b_.Log().Write("core", "not stopped: " + st.error().message());
      }
    }
  }
  {
    std::unique_lock lock(b_.mu_);
    b_.clash_.reset();
    b_.core_pid_ = 0;
    b_.core_alive_.reset();
    b_.core_routes_.clear();
    b_.kill_switch_holding_ = false;
    b_.status_ = kStatusDisconnected;
    b_.router_->SetActiveTag(b_.router_->ActiveTag(), stop_error, routing::WallClock::now());
  }
  b_.emitState();
  return b_.snapshotState();
}

void VPNService::ResetNetwork() {
  b_.stopTrafficLoop();
  net::ContextPtr connect_ctx;
  std::uint64_t gen = 0;
  {
    // "Disconnected" and no hold first: nothing may claim a connection or a held proxy while the
    // machine's settings are being put back.
    std::unique_lock lock(b_.mu_);
    gen = ++b_.connect_gen_;
    connect_ctx.swap(b_.connect_ctx_);
    b_.clash_.reset();
    b_.core_pid_ = 0;
    b_.core_alive_.reset();
    b_.core_routes_.clear();
    b_.kill_switch_holding_ = false;
    b_.status_ = kStatusDisconnected;
    b_.router_->SetActiveTag(b_.router_->ActiveTag(), "", routing::WallClock::now());
  }
  if (connect_ctx) connect_ctx->Cancel();
  b_.emitState();
  if (b_.Simulated()) return;
  // After any connect or restart that was running has backed out, so none of them switches the
  // proxy on again behind the reset.
  std::lock_guard task_lock(b_.connect_task_mu_);
  {
    std::shared_lock lock(b_.mu_);
    if (b_.connect_gen_ != gen) return;  // a Connect after the reset owns the machine now
  }
  // The user asked for a reset: a proxy left without a backup is switched off whoever set it.
  Status forced = b_.proxy_->DisableForced();
  b_.Log().Write("proxy", forced ? std::string("network reset: proxy switched off")
                                 : "network reset: proxy not switched off: " +
                                       forced.error().message());
  if (b_.core_) (void)b_.core_->StopAll();
  if (b_.core_) {
    auto released = b_.core_->ReleaseTunnel();
    b_.Log().Write("tun", released ? std::string("network reset: tunnel released")
                                   : "network reset: tunnel not released: " + released.error().message);
  }
}

bool VPNService::carriedLocked(const std::string& tag) const {
  return b_.core_routes_.empty() ||
         std::find(b_.core_routes_.begin(), b_.core_routes_.end(), tag) != b_.core_routes_.end();
}

bool VPNService::coreSwitchesLocked() const {
  return b_.status_ == kStatusConnected && !b_.Simulated();
}

AppState VPNService::ForceSwitch() {
  std::optional<Backend::RouteSwitch> to_core;
  bool start_loop = false;
  {
    std::unique_lock lock(b_.mu_);
    const auto now = routing::WallClock::now();
    // Only routes the running core configuration carries: a switch to another would be refused.
    std::vector<routing::RouteInfo> list;
    for (auto& r : b_.router_->EligibleCandidates(b_.settings_.exit_preference,
                                                  b_.settings_.pinned_server, now)) {
      if (carriedLocked(r.Tag)) list.push_back(std::move(r));
    }
    if (list.empty()) {
      for (auto& r : b_.router_->Routes()) {
        if (carriedLocked(r.Tag)) list.push_back(std::move(r));
      }
    }
    if (!list.empty()) {
      const std::string active = b_.router_->ActiveTag();
      size_t next = 0;
      for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].Tag == active) {
          next = (i + 1) % list.size();
          break;
        }
      }
      const routing::RouteInfo& r = list[next];
      Backend::RouteSwitch sw{r.Tag, StrFormat("Переключено на %s (%d мс)", r.Name.c_str(), r.Ping),
                              r.Ping, Backend::RouteSwitch::Kind::kAuto};
      if (coreSwitchesLocked()) {
        to_core = std::move(sw);
      } else {
        b_.router_->ApplyAutoSwitch(sw.tag, sw.reason, now);
        b_.ping_ms_ = sw.ping;
        if (b_.status_ != kStatusConnected && b_.Simulated()) {
          b_.status_ = kStatusConnected;
          start_loop = true;
        }
      }
    }
  }
  if (start_loop) b_.startTrafficLoop();
  if (to_core) b_.switchCoreRouteAsync(std::move(*to_core));
  b_.emitState();
  return b_.snapshotState();
}

AppState VPNService::UndoLastAutoSwitch() {
  std::optional<Backend::RouteSwitch> to_core;
  {
    std::unique_lock lock(b_.mu_);
    const std::string target = b_.router_->UndoTarget();
    int ping = b_.ping_ms_;
    std::string name = target;
    for (const auto& r : b_.router_->Routes()) {
      if (r.Tag == target) {
        ping = r.Ping;
        name = r.Name;
        break;
      }
    }
    if (target.empty()) {
      // Nothing to undo.
    } else if (!coreSwitchesLocked()) {
      b_.router_->UndoLastAutoSwitch(routing::WallClock::now());
      // The dial shows the ping of the route it names, as after every other switch.
      b_.ping_ms_ = ping;
    } else if (!carriedLocked(target)) {
      b_.router_->SetActiveTag(
          b_.router_->ActiveTag(),
          StrFormat(std::string(kMsgRouteNotCarried).c_str(), name.c_str()),
          routing::WallClock::now());
    } else {
      to_core = Backend::RouteSwitch{target, "", ping, Backend::RouteSwitch::Kind::kUndo};
    }
  }
  if (to_core) b_.switchCoreRouteAsync(std::move(*to_core));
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

  std::optional<Backend::RouteSwitch> to_core;
  {
    std::unique_lock lock(b_.mu_);
    // Only a route the running core configuration carries can win.
    const routing::ProbeResult* best = nullptr;
    for (const auto& r : results) {
      if (r.OK && r.RTTMs > 0 && carriedLocked(r.Tag) && (!best || r.RTTMs < best->RTTMs)) {
        best = &r;
      }
    }
    const std::string active = b_.router_->ActiveTag();
    if (!best || IsPinnedServer(b_.settings_.pinned_server)) {
      for (const auto& r : results) {
        if (r.Tag == active && r.OK && r.RTTMs > 0) {
          b_.ping_ms_ = r.RTTMs;
          break;
        }
      }
    } else if (best->Tag != active) {
      Backend::RouteSwitch sw{best->Tag, StrFormat("Быстрый замер: %d мс", best->RTTMs),
                              best->RTTMs};
      if (coreSwitchesLocked()) {
        to_core = std::move(sw);
      } else {
        b_.router_->SetActiveTag(sw.tag, sw.reason, routing::WallClock::now());
        b_.ping_ms_ = sw.ping;
      }
    } else {
      b_.ping_ms_ = best->RTTMs;
    }
  }
  if (to_core) b_.switchCoreRouteAsync(std::move(*to_core));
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
  std::optional<Backend::RouteSwitch> to_core;
  {
    std::unique_lock lock(b_.mu_);
    b_.settings_.exit_preference = p;
    b_.settings_.pinned_server = "";
    if (b_.status_ == kStatusConnected) {
      const auto now = routing::WallClock::now();
      std::vector<routing::RouteInfo> cands;
      for (auto& r : b_.router_->EligibleCandidates(p, "", now)) {
        if (carriedLocked(r.Tag)) cands.push_back(std::move(r));
      }
      const std::string active = b_.router_->ActiveTag();
      const bool active_eligible =
          std::any_of(cands.begin(), cands.end(), [&](const auto& r) { return r.Tag == active; });
      if (!cands.empty() && !active_eligible) {
        const routing::RouteInfo& r = cands.front();
        Backend::RouteSwitch sw{r.Tag, "Выбрана группа: " + r.Name, r.Ping};
        if (coreSwitchesLocked()) {
          to_core = std::move(sw);
        } else {
          b_.router_->SetActiveTag(sw.tag, sw.reason, now);
          b_.ping_ms_ = sw.ping;
        }
      }
    }
    (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
  }
  if (to_core) b_.switchCoreRouteAsync(std::move(*to_core));
  b_.emitState();
  ordered_json j;
  j["ok"] = true;
  j["exitPreference"] = p;
  return reply(std::move(j));
}

ordered_json VPNService::SetPinnedServer(const std::string& tag) {
  const bool names_server = !tag.empty() && tag != "auto";
  std::optional<Backend::RouteSwitch> to_core;
  {
    std::unique_lock lock(b_.mu_);
    b_.settings_.pinned_server = tag;
    if (names_server) {
      for (const auto& r : b_.router_->Routes()) {
        if (r.Tag != tag) continue;
        const auto now = routing::WallClock::now();
        Backend::RouteSwitch sw{r.Tag, "Выбран узел: " + r.Name, r.Ping};
        if (!carriedLocked(r.Tag)) {
          // The pin is kept for the next connect; the running core has no such outbound.
          b_.router_->SetActiveTag(
              b_.router_->ActiveTag(),
              StrFormat(std::string(kMsgRouteNotCarried).c_str(), r.Name.c_str()), now);
        } else if (coreSwitchesLocked()) {
          to_core = std::move(sw);
        } else {
          b_.router_->SetActiveTag(sw.tag, sw.reason, now);
          b_.ping_ms_ = sw.ping;
        }
        break;
      }
    }
    (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
  }
  if (to_core) b_.switchCoreRouteAsync(std::move(*to_core));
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
    if (o.Notifications) b_.settings_.notifications_enabled = *o.Notifications;
    (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
    // Turning the switch off ends the hold; the proxy goes back unless a connect has taken over.
    if (o.KillSwitch && !*o.KillSwitch && b_.kill_switch_holding_) {
      b_.kill_switch_holding_ = false;
      release_proxy = true;
    }
  }
  if (o.KillSwitch) {
    b_.Log().Write("killswitch", std::string(*o.KillSwitch ? "turned on" : "turned off") +
                                     (release_proxy ? ": its hold ends, the proxy goes back" : ""));
  }
  if (release_proxy) releaseHeldProxy();
  // A TUN core runs: its firewall table follows the switch at once.
  if (o.KillSwitch && !release_proxy && b_.core_ && b_.core_->TunnelEngaged()) {
    if (auto r = b_.core_->SetTunKillSwitch(*o.KillSwitch); !r) {
      b_.Log().Write("killswitch", "TUN helper: " + r.error().message);
    }
  }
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

void VPNService::releaseHeldProxy() {
  // Only while no connect or restart runs: one that took over from the hold owns the proxy (a
  // failed one gives it back itself, the hold being gone). At once when none runs, which is the
  // usual case; otherwise in the background after the one running.
  auto release = [this] {
    {
      std::shared_lock lock(b_.mu_);
      if (b_.status_ == kStatusConnected || b_.status_ == kStatusConnecting ||
          b_.kill_switch_holding_) {
        return;
      }
    }
    disableProxy("kill switch released");
  };
  std::unique_lock task_lock(b_.connect_task_mu_, std::try_to_lock);
  if (task_lock.owns_lock()) return release();
  (void)b_.tasks_.Go([this, release](const net::ContextPtr&) {
    std::lock_guard lock(b_.connect_task_mu_);
    release();
  });
}

std::vector<std::string> VPNService::GetRunningApps() {
  return platform::ListRunningDesktopApps(kRunningAppsLimit).value_or(std::vector<std::string>{});
}

// ---- Network changes ----

bool VPNService::networkOwnsLocked() const {
  return b_.net_wait_gen_ != 0 && b_.net_wait_gen_ == b_.connect_gen_ &&
         b_.status_ == kStatusConnecting;
}

void VPNService::NetworkChanged(const platform::NetworkEvent& e) {
  using Kind = platform::NetworkEvent::Kind;
  b_.Log().Write("network", std::string(platform::NetworkEventKindName(e.kind)) + " (" +
                                e.source + "): " + e.detail);
  if (e.kind == Kind::kSleeping) return;  // the wake-up is what needs a check
  bool start = false;
  std::uint64_t gen = 0;
  net::ContextPtr wake;
  {
    std::unique_lock lock(b_.mu_);
    const bool ours = !b_.Simulated() && (b_.status_ == kStatusConnected || networkOwnsLocked());
    switch (e.kind) {
      case Kind::kPortal:
        b_.portal_url_ = e.detail;
        break;
      case Kind::kUplinkGone:
        b_.network_gone_ = true;
        b_.portal_url_.clear();
        if (ours) {
          // The core keeps running and the proxy stays where it is: the kill switch's promise
          // holds, and nothing goes around the tunnel while there is no network anyway.
          b_.status_ = kStatusConnecting;
          b_.net_wait_gen_ = b_.connect_gen_;
          ++b_.net_change_seq_;
          wake.swap(b_.net_wake_);
          b_.router_->SetActiveTag(b_.router_->ActiveTag(), std::string(kReasonNetworkGone),
                                   routing::WallClock::now());
        }
        break;
      default: {
        const bool was_gone = std::exchange(b_.network_gone_, false);
        b_.portal_url_.clear();
        b_.net_why_ = std::string(e.kind == Kind::kWoke ? kWhyWoke
                                  : was_gone            ? kWhyNetworkBack
                                                        : kWhyUplinkChanged);
        if (ours) {
          // Said at once, under a dial still green until the active route fails its check.
          b_.router_->SetActiveTag(
              b_.router_->ActiveTag(),
              StrFormat(std::string(kReasonNetworkChecking).c_str(), b_.net_why_.c_str()),
              routing::WallClock::now());
          ++b_.net_change_seq_;
          wake.swap(b_.net_wake_);
          if (!b_.net_check_running_) {
            b_.net_check_running_ = true;
            start = true;
            gen = b_.connect_gen_;
          }
        }
        break;
      }
    }
  }
  if (wake) wake->Cancel();
  if (start && !b_.tasks_.Go([this, gen](const net::ContextPtr& ctx) {
        networkCheckTask(ctx, gen);
      })) {
    std::unique_lock lock(b_.mu_);
    b_.net_check_running_ = false;  // shutting down
  }
  // The network's name and kind are read with the snapshot.
  b_.emitState();
}

void VPNService::networkCheckTask(const net::ContextPtr& parent, std::uint64_t gen) {
  const NetworkTimings& nt = network_timings;
  // Ends the check's run on every way out, so the next change starts a new one.
  struct Running {
    Backend& b;
    bool armed = true;
    void ReleaseLocked() { armed = b.net_check_running_ = false; }
    ~Running() {
      if (!armed) return;
      std::unique_lock lock(b.mu_);
      b.net_check_running_ = false;
    }
  } running{b_};
  // After a connect or a restart under way: one task at a time acts on the core and the proxy.
  std::lock_guard task_lock(b_.connect_task_mu_);
  auto ctx = net::Context::WithCancel(parent);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t seen_seq = 0;
  auto deadline = started;
  std::string why;
  bool shown_connecting = false;
  // Whether the connection is still this check's to act on; the caller holds the lock.
  auto still_ours = [&] {
    return b_.connect_gen_ == gen && (b_.status_ == kStatusConnected || networkOwnsLocked()) &&
           !b_.network_gone_ && b_.clash_ && b_.core_alive_ && !ctx->Done();
  };
  // Once the active route did not answer: no green dial while nothing gets through.
  auto show_checking = [&] {
    if (shown_connecting) return;
    shown_connecting = true;
    bool shown = false;
    {
      std::unique_lock lock(b_.mu_);
      if (still_ours()) {
        b_.status_ = kStatusConnecting;
        b_.net_wait_gen_ = gen;
        b_.connect_ctx_ = ctx;  // a Disconnect ends the check like a connect
        b_.router_->SetActiveTag(
            b_.router_->ActiveTag(),
            StrFormat(std::string(kReasonNetworkChecking).c_str(), why.c_str()),
            routing::WallClock::now());
        shown = true;
      }
    }
    if (shown) b_.emitState();
  };
  for (;;) {
    proxycore::ClashClientPtr clash;
    net::ContextPtr wake;
    bool changed = false;
    std::string active;
    std::vector<routing::RouteInfo> order;
    {
      std::unique_lock lock(b_.mu_);
      // Gone again (the wait is the dial's), overtaken by a Disconnect, or a crashed core whose
      // restart takes over: nothing more for this check.
      if (!still_ours()) {
        running.ReleaseLocked();
        if (b_.connect_ctx_ == ctx) b_.connect_ctx_.reset();
        return;
      }
      if (b_.net_change_seq_ != seen_seq) {
        seen_seq = b_.net_change_seq_;
        deadline = std::chrono::steady_clock::now() + nt.verify_deadline;
        changed = true;
      }
      why = b_.net_why_;
      clash = b_.clash_;
      wake = net::Context::WithCancel(ctx);
      b_.net_wake_ = wake;
      active = b_.router_->ActiveTag();
      // The active route first, then the connect's order among the routes the core carries.
      if (carriedLocked(active)) {
        for (const auto& r : b_.router_->Routes()) {
          if (r.Tag == active) order.push_back(r);
        }
      }
      for (auto& r : connectOrderLocked(b_.core_routes_)) {
        if (r.Tag != active) order.push_back(std::move(r));
      }
    }
    if (changed) {
      // Connections dialled over the old uplink would hang on it; the core resets its own
      // network state with them, so new dials take the uplink there is now.
      auto cctx = net::Context::WithTimeout(ctx, nt.close_deadline);
      Status closed = clash->CloseAllConnections(cctx);
      cctx->Cancel();
      b_.Log().Write("network", closed ? std::string("core connections closed")
                                       : "core connections not closed: " +
                                             closed.error().message());
    }
    // Each route in turn through the core; the first that answers carries the connection.
    std::optional<routing::RouteInfo> found;
    int delay = 0;
    for (const routing::RouteInfo& r : order) {
      if (wake->Done()) break;  // a newer change: start over
      auto pctx = net::Context::WithTimeout(wake, nt.per_probe);
      auto probed = clash->ProbeDelay(pctx, r.Tag, nt.per_probe);
      pctx->Cancel();
      if (!probed) {
        b_.Log().Write("network",
                       "route " + r.Tag + " did not answer: " + probed.error().message());
        show_checking();
        continue;
      }
      if (r.Tag != active) {
        auto sctx = net::Context::WithTimeout(wake, connect_timings.switch_deadline);
        Status taken = clash->SwitchGroup(sctx, proxycore::kVPNGroupTag, r.Tag);
        sctx->Cancel();
        if (!taken) {
          b_.Log().Write("network", "core refused route " + r.Tag + ": " + taken.error().message());
          continue;
        }
      }
      found = r;
      delay = *probed;
      break;
    }
    if (found) {
      const bool moved = found->Tag != active;
      {
        std::unique_lock lock(b_.mu_);
        if (still_ours() && b_.net_change_seq_ == seen_seq) {
          b_.status_ = kStatusConnected;
          b_.net_wait_gen_ = 0;
          b_.ping_ms_ = delay;
          b_.router_->SetActiveTag(
              found->Tag,
              StrFormat(std::string(moved ? kReasonNetworkMoved : kReasonNetworkChecked).c_str(),
                        found->Name.c_str(), delay),
              routing::WallClock::now());
          if (moved) {
            b_.settings_.last_winner = found->Tag;
            (void)settings::SaveSettingsAtomic(b_.RuntimeDir, b_.settings_);
          }
          if (b_.connect_ctx_ == ctx) b_.connect_ctx_.reset();
          running.ReleaseLocked();
        } else {
          continue;  // a newer change or the end of the connection: judged at the loop's top
        }
      }
      b_.Log().Write("network", StrFormat("route %s answers (%d ms) %lld ms after the change%s",
                                          found->Tag.c_str(), delay, MillisSince(started),
                                          moved ? ": the connection moved to it" : ""));
      b_.emitState();
      if (moved) b_.Notices().RouteMoved(found->Name.empty() ? found->Tag : found->Name);
      b_.startTrafficLoop();
      return;
    }
    show_checking();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline && !wake->Done()) break;
    (void)wake->WaitFor(std::min<std::chrono::steady_clock::duration>(nt.retry_pause,
                                                                      deadline - now));
    if (ctx->Done()) {
      std::unique_lock lock(b_.mu_);
      running.ReleaseLocked();
      return;
    }
  }

  // No route answered in time: as a restart that failed, the kill switch decides the proxy.
  bool kill_switch = false;
  {
    std::unique_lock lock(b_.mu_);
    running.ReleaseLocked();
    if (!still_ours() || b_.status_ != kStatusConnecting) return;
    kill_switch = b_.settings_.kill_switch_enabled;
    b_.status_ = kStatusError;
    b_.net_wait_gen_ = 0;
    b_.clash_.reset();
    b_.core_pid_ = 0;
    b_.core_alive_.reset();
    b_.core_routes_.clear();
    b_.kill_switch_holding_ = kill_switch;
    std::string message = StrFormat(
        std::string(kMsgNetworkRecoveryFailed).c_str(), why.c_str(),
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(nt.verify_deadline)
                             .count()));
    message += kill_switch ? kMsgKillSwitchHolds : kMsgProxyRestored;
    b_.router_->SetActiveTag(b_.router_->ActiveTag(), message, routing::WallClock::now());
    if (b_.connect_ctx_ == ctx) b_.connect_ctx_.reset();
  }
  b_.Log().Write("network", StrFormat("no route answered within %lld ms of the change",
                                      static_cast<long long>(nt.verify_deadline.count())));
  b_.Log().Write("killswitch", kill_switch
                                   ? "on: the system proxy stays on our listener, traffic held"
                                   : "off: the user's proxy settings are given back");
  if (!kill_switch) disableProxy("network check failed");
  if (b_.core_) (void)b_.core_->StopAll();
  b_.Notices().RecoveryFailed(kill_switch);
  b_.emitState();
}

}  // namespace lodestel::backend
