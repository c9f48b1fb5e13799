// Connection engine timings with the product's own waits: a normal-mode connect through the
// loopback mirror, the real core manager and the core test double, against the double's own
// start-up; a simulation-mode connect against its three 100 ms steps; a re-probe of the seven
// routes through the double against its slowest probe. Uses the fixed core ports, so it must not
// run beside the engine test suites. The system proxy lives in a GSettings keyfile under a
// throw-away HOME; nothing leaves the loopback interface.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/backend/engine_rig.h"
#include "../../tests/proxycore/core_test_util.h"
#include "backend/backend.h"
#include "backend/vpn_service.h"
#include "base/file_util.h"
#include "crypto/crypto.h"
#include "fakecore_process.h"
#include "proxycore/clash_client.h"
#include "proxycore/config_gen.h"
#include "testmirror/test_mirror.h"

namespace lodestel::backend {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kEventTimeout{40000};

// Answers of the delay-check server, handed out in arrival order: one per route and round. The
// same spread as the engine's end-to-end suite gives its routes.
constexpr std::array<int, 7> kProbeDelaysMs = {70, 60, 50, 80, 12, 90, 95};
constexpr int kSlowestProbeMs = 95;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Subscribes at construction; waits for a matching event.
class Waiter {
 public:
  explicit Waiter(EventHub& hub) {
    auto [q, unsub] = hub.Subscribe();
    q_ = std::move(q);
    unsub_ = std::move(unsub);
  }
  ~Waiter() { unsub_(); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Sees every event WaitFor takes, matching or not.
  void Observe(std::function<void(const EventMessage&)> f) { observe_ = std::move(f); }

  std::optional<EventMessage> WaitFor(std::string_view name,
                                      const std::function<bool(const ordered_json&)>& pred) {
    const auto deadline = Clock::now() + kEventTimeout;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = q_->Pop(left);
      if (!m) return std::nullopt;
      if (observe_) observe_(*m);
      if (m->name == name && pred(m->data)) return m;
    }
  }

  // The final state of a connect: "connected" or "error".
  std::optional<EventMessage> WaitConnectEnd() {
    return WaitFor(kEventState, [](const ordered_json& d) {
      return d["status"] == kStatusConnected || d["status"] == kStatusError;
    });
  }

 private:
  std::shared_ptr<EventQueue> q_;
  std::function<void()> unsub_;
  std::function<void(const EventMessage&)> observe_;
};

// Where a normal-mode connect spends its time, in milliseconds from Connect().
struct ConnectPhases {
  double core_step = 0;  // progress step 2: the profile is in
  double api_step = 0;   // progress step 3: the core process runs
  double connected = 0;  // the "connected" state
};

// The URL the core test double's delay checks fetch: a loopback server answering 204 after the
// next delay of kProbeDelaysMs (in arrival order, so each round of seven checks sees all seven).
// Its own sockets rather than an HTTP library's: the seven checks of a round connect at once,
// and a listen backlog below that drops connection attempts into the kernel's one-second SYN
// retry, which would be measured as a slow route.
class DelayCheckServer {
 public:
  DelayCheckServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accept_thread_ = std::jthread([this] { AcceptLoop(); });
  }
  ~DelayCheckServer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes accept()
    accept_thread_ = {};
    std::lock_guard lock(mu_);
    connections_.clear();  // joins
    ::close(fd_);
  }
  DelayCheckServer(const DelayCheckServer&) = delete;
  DelayCheckServer& operator=(const DelayCheckServer&) = delete;

  int port() const { return port_; }

 private:
  void AcceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR) continue;
        return;  // shut down
      }
      const int delay = kProbeDelaysMs[count_++ % kProbeDelaysMs.size()];
      std::lock_guard lock(mu_);
      // Checks older than a few rounds have long been answered: join them.
      if (connections_.size() >= 32)
        connections_.erase(connections_.begin(), connections_.begin() + 16);
      connections_.emplace_back([c, delay] { Serve(c, delay); });
    }
  }
  static void Serve(int c, int delay_ms) {
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    std::this_thread::sleep_for(milliseconds(delay_ms));
    static constexpr std::string_view kReply =
        "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, kReply.data(), kReply.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  unsigned count_ = 0;  // accept thread only
  std::mutex mu_;
  std::vector<std::jthread> connections_;  // one per served check, joined at the end
  std::jthread accept_thread_;
};

// The process-wide sandbox: GSettings in a keyfile under a throw-away HOME, and the delay-check
// server. Set up before anything touches GLib or starts a core.
struct Sandbox {
  testing::TempDir home;
  DelayCheckServer checks;

  Sandbox() {
    IsolateDesktopSession(home.path());
    // Inherited by every core the engine starts.
    setenv("LODESTEL_FAKECORE_CHECK_URL",
           ("http://127.0.0.1:" + std::to_string(checks.port()) + "/generate_204").c_str(), 1);
  }
};

// A backend in normal mode whose mirror serves the signed profile, the signed release manifest
// and the archive with the core test double. The first connect downloads the core.
struct EngineRig {
  testmirror::TestMirror mirror;
  testing::TempDir root;
  std::unique_ptr<Backend> backend;
  std::string error;

  EngineRig() {
    if (!PublishProfileAndCore(mirror, testing::TestProfile())) {
      error = "cannot pack the core archive";
      return;
    }
    backend = NormalModeBackend((root.path() / "runtime").string(), mirror);
    // Warm-up: provisions the core, as the user's very first connect does.
    if (auto e = Connect(nullptr); !e.empty()) {
      error = "first connect: " + e;
      return;
    }
    backend->VPN().Disconnect();
  }
  ~EngineRig() {
    if (backend) backend->Shutdown();
  }

  // Connects; the wall times from Connect() in `phases`. Empty or the failure text.
  std::string Connect(ConnectPhases* phases) {
    Waiter w(backend->Events());
    ConnectPhases p;
    Clock::time_point t0;
    w.Observe([&](const EventMessage& m) {
      if (m.name != kEventProbeProgress) return;
      const int step = m.data.value("step", 0);
      if (step == 2) p.core_step = Millis(Clock::now() - t0);
      if (step == 3) p.api_step = Millis(Clock::now() - t0);
    });
    t0 = Clock::now();
    backend->VPN().Connect();
    auto end = w.WaitConnectEnd();
    p.connected = Millis(Clock::now() - t0);
    if (!end) return "no final state";
    if (end->data["status"] != kStatusConnected) {
      return end->data.value("selectionReason", std::string("error"));
    }
    if (phases) *phases = p;
    return {};
  }
};

Sandbox* g_sandbox = nullptr;
std::unique_ptr<EngineRig> g_rig;

EngineRig* Rig(benchmark::State& state) {
  if (!g_rig) g_rig = std::make_unique<EngineRig>();
  if (!g_rig->error.empty()) {
    state.SkipWithError(g_rig->error.c_str());
    return nullptr;
  }
  return g_rig.get();
}

// The double started directly with the engine's configuration (on ports it chooses as it
// binds): spawn to the first good answer of GET /version, asked as the engine asks (200 ms per
// attempt, `pause` between failed ones, 20 attempts at the engine's step). Until the double has
// reported its control API port, an attempt fails at once, as a refused connection does. The
// failure text otherwise.
Result<double> DoubleStartToVersion(const fs::path& dir, milliseconds pause) {
  const std::string secret = proxycore::RotateClashSecret();
  auto text = proxycore::GenerateSingBoxConfig(0, secret, 0, 0, "prg-reality", false, false, {},
                                               testing::TestProfile());
  if (!text) return Fail(text.error());
  json doc = json::parse(*text);
  doc["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:0";
  for (json& in : doc["inbounds"]) in["listen_port"] = 0;
  const std::string path = (dir / "sing-box.json").string();
  if (auto st = AtomicWriteFile(path, doc.dump(), kPermFile); !st) return Fail(st.error());
  auto ctx = net::Context::Background();

  fakecore::LaunchOptions lo;
  lo.wait_ready = false;
  const auto t0 = Clock::now();
  auto core = fakecore::FakeCoreProcess::Start(path, lo);
  if (!core) return Fail(core.error());
  proxycore::ClashClientPtr clash;
  const auto give_up = t0 + 20 * (milliseconds(200) + milliseconds(150));
  while (Clock::now() < give_up) {
    if (!clash && (*core)->WaitReady(milliseconds(0))) {
      clash = proxycore::NewClashClient(
          "http://127.0.0.1:" + std::to_string((*core)->ApiPort()), secret);
    }
    bool ready = false;
    if (clash) {
      auto rctx = net::Context::WithTimeout(ctx, milliseconds(200));
      ready = clash->IsReady(rctx);
      rctx->Cancel();
    }
    if (ready) {
      const double ms = Millis(Clock::now() - t0);
      (void)(*core)->Terminate();
      return ms;
    }
    std::this_thread::sleep_for(pause);
  }
  return Fail("the double never answered /version: " + (*core)->Stderr());
}

// a. Normal-mode connect (profile fetch, configuration, binaries check, core start, control API
// wait, route selection, system proxy) against the double's own start-to-/version time polled
// at the same 150 ms step. Also reported: the double polled every millisecond (its real
// start-up).
void BM_ConnectNormal(benchmark::State& state) {
  EngineRig* rig = Rig(state);
  if (!rig) return;
  testing::TempDir dir;
  double double_sum = 0, double_fast_sum = 0;
  ConnectPhases sum;
  for (auto _ : state) {
    auto direct = DoubleStartToVersion(dir.path(), milliseconds(150));
    auto direct_fast = DoubleStartToVersion(dir.path(), milliseconds(1));
    if (!direct || !direct_fast) {
      state.SkipWithError((direct ? direct_fast : direct).error().message().c_str());
      break;
    }
    ConnectPhases p;
    if (auto e = rig->Connect(&p); !e.empty()) {
      state.SkipWithError(e.c_str());
      break;
    }
    state.SetIterationTime(p.connected / 1000.0);
    sum.core_step += p.core_step;
    sum.api_step += p.api_step;
    sum.connected += p.connected;
    double_sum += *direct;
    double_fast_sum += *direct_fast;
    rig->backend->VPN().Disconnect();
  }
  if (double_sum > 0 && double_fast_sum > 0) {
    using benchmark::Counter;
    state.counters["connect_ms"] = Counter(sum.connected, Counter::kAvgIterations);
    // The three stretches of the connect: profile; configuration, binaries and core start;
    // control API wait, route selection, system proxy and settings save.
    state.counters["profile_ms"] = Counter(sum.core_step, Counter::kAvgIterations);
    state.counters["core_start_ms"] =
        Counter(sum.api_step - sum.core_step, Counter::kAvgIterations);
    state.counters["api_to_connected_ms"] =
        Counter(sum.connected - sum.api_step, Counter::kAvgIterations);
    state.counters["double_version_150ms_ms"] = Counter(double_sum, Counter::kAvgIterations);
    state.counters["double_version_1ms_ms"] = Counter(double_fast_sum, Counter::kAvgIterations);
    state.counters["ratio_vs_double_150ms"] = sum.connected / double_sum;
    state.counters["ratio_vs_double_1ms"] = sum.connected / double_fast_sum;
  }
}

// b. Simulation-mode connect: three progress steps of 100 ms, then "connected".
void BM_ConnectSimulated(benchmark::State& state) {
  testing::TempDir root;
  auto b = Backend::NewBackend(root.path().string(), /*smoke_mode=*/true);
  double sum = 0;
  for (auto _ : state) {
    Waiter w(b->Events());
    const auto t0 = Clock::now();
    b->VPN().Connect();
    auto end = w.WaitConnectEnd();
    const auto t1 = Clock::now();
    if (!end || end->data["status"] != kStatusConnected) {
      state.SkipWithError("the simulated connect did not end connected");
      break;
    }
    const double ms = Millis(t1 - t0);
    state.SetIterationTime(ms / 1000.0);
    sum += ms;
    b->VPN().Disconnect();
  }
  const double steps_ms =
      3.0 * static_cast<double>(b->VPN().connect_timings.simulated_step.count());
  state.counters["connect_ms"] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
  state.counters["overhead_ms"] = benchmark::Counter(
      sum - steps_ms * static_cast<double>(state.iterations()), benchmark::Counter::kAvgIterations);
  b->Shutdown();
}

// c. Re-probe of the seven routes through the connected double, whose delay checks take 12 to
// 95 ms: ReprobeAll() to the final "finished" event, against the slowest check.
void BM_ReprobeAll(benchmark::State& state) {
  EngineRig* rig = Rig(state);
  if (!rig) return;
  if (auto e = rig->Connect(nullptr); !e.empty()) {
    state.SkipWithError(e.c_str());
    return;
  }
  double sum = 0;
  for (auto _ : state) {
    Waiter w(rig->backend->Events());
    const auto t0 = Clock::now();
    ordered_json started = rig->backend->VPN().ReprobeAll();
    auto fin = w.WaitFor(kEventReprobeProgress,
                         [](const ordered_json& d) { return d.value("finished", false); });
    const auto t1 = Clock::now();
    if (!started.value("started", false) || !fin) {
      state.SkipWithError("the re-probe did not run to its end");
      break;
    }
    const double ms = Millis(t1 - t0);
    state.SetIterationTime(ms / 1000.0);
    sum += ms;
  }
  AppState s = rig->backend->VPN().GetState();
  rig->backend->VPN().Disconnect();
  state.counters["reprobe_ms"] = benchmark::Counter(sum, benchmark::Counter::kAvgIterations);
  state.counters["ratio_vs_slowest"] =
      benchmark::Counter(sum / kSlowestProbeMs, benchmark::Counter::kAvgIterations);
  // The fastest check won: the measurement went through the double.
  state.counters["chosen_ping_ms"] = s.pingMs;
}

// The rig connected, with room for as many restarts as iterations; null (and the benchmark
// skipped) when that fails.
EngineRig* ConnectedForRestarts(benchmark::State& state) {
  EngineRig* rig = Rig(state);
  if (!rig) return nullptr;
  rig->backend->VPN().recovery_timings.max_restarts = 1000;  // every iteration is one restart
  rig->backend->VPN().recovery_timings.max_restarts_long = 1000;
  if (auto e = rig->Connect(nullptr); !e.empty()) {
    state.SkipWithError(e.c_str());
    return nullptr;
  }
  return rig;
}

// d. Crash recovery: the core is killed while connected; SIGKILL to "connected" again on a new
// core, against the double's own start-to-/version time at the engine's 150 ms step.
void BM_CoreDeathToConnected(benchmark::State& state) {
  EngineRig* rig = ConnectedForRestarts(state);
  if (!rig) return;
  testing::TempDir dir;
  double sum = 0, double_sum = 0;
  for (auto _ : state) {
    auto direct = DoubleStartToVersion(dir.path(), milliseconds(150));
    if (!direct) {
      state.SkipWithError(direct.error().message().c_str());
      break;
    }
    auto children = rig->backend->Core()->Children();
    if (children.empty()) {
      state.SkipWithError("no core runs");
      break;
    }
    Waiter w(rig->backend->Events());
    const auto t0 = Clock::now();
    ::kill(static_cast<pid_t>(children.back()), SIGKILL);
    auto restarting =
        w.WaitFor(kEventState, [](const ordered_json& d) { return d["status"] == "connecting"; });
    auto back = restarting ? w.WaitConnectEnd() : std::nullopt;
    const double ms = Millis(Clock::now() - t0);
    if (!back || back->data["status"] != kStatusConnected) {
      state.SkipWithError("the core was not brought back");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    sum += ms;
    double_sum += *direct;
  }
  rig->backend->VPN().Disconnect();
  if (double_sum > 0) {
    using benchmark::Counter;
    state.counters["death_to_connected_ms"] = Counter(sum, Counter::kAvgIterations);
    state.counters["double_version_150ms_ms"] = Counter(double_sum, Counter::kAvgIterations);
    state.counters["ratio_vs_double_150ms"] = sum / double_sum;
  }
}

// f. A hung core noticed while the window is hidden: SIGSTOP of the connected core to
// "connecting" (the restart begun by the liveness check), with the product's own interval,
// deadline and count; then the core is brought back before the next iteration.
void BM_HungCoreNoticedHidden(benchmark::State& state) {
  EngineRig* rig = ConnectedForRestarts(state);
  if (!rig) return;
  rig->backend->SetWindowHidden(true);
  std::vector<double> all;
  for (auto _ : state) {
    auto children = rig->backend->Core()->Children();
    if (children.empty()) {
      state.SkipWithError("no core runs");
      break;
    }
    const pid_t core = static_cast<pid_t>(children.back());
    Waiter w(rig->backend->Events());
    const auto t0 = Clock::now();
    ::kill(core, SIGSTOP);
    auto restarting =
        w.WaitFor(kEventState, [](const ordered_json& d) { return d["status"] == "connecting"; });
    const double ms = Millis(Clock::now() - t0);
    ::kill(core, SIGCONT);  // in case the restart has not ended it yet
    if (!restarting) {
      state.SkipWithError("the hung core was not noticed");
      break;
    }
    auto back = w.WaitConnectEnd();
    if (!back || back->data["status"] != kStatusConnected) {
      state.SkipWithError("the core was not brought back");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    all.push_back(ms);
  }
  rig->backend->SetWindowHidden(false);
  rig->backend->VPN().Disconnect();
  if (!all.empty()) {
    std::sort(all.begin(), all.end());
    state.counters["stop_to_connecting_median_ms"] = all[all.size() / 2];
  }
}

// CPU time of a process (user + system) from /proc, in milliseconds; -1 when unreadable.
double ProcessCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(stat.substr(paren + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// e. Connected with the window hidden: CPU of this process (the backend) and of the core over
// LODESTEL_BENCH_HIDDEN_SECONDS (default 60). Nothing may wake up more than the design asks.
void BM_ConnectedHiddenCpu(benchmark::State& state) {
  EngineRig* rig = Rig(state);
  if (!rig) return;
  const char* env = std::getenv("LODESTEL_BENCH_HIDDEN_SECONDS");
  const int seconds = env ? std::atoi(env) : 60;
  for (auto _ : state) {
    if (auto e = rig->Connect(nullptr); !e.empty()) {
      state.SkipWithError(e.c_str());
      break;
    }
    rig->backend->SetWindowHidden(true);
    const pid_t core = static_cast<pid_t>(rig->backend->Core()->Children().back());
    // The log is on: nothing happening while hidden must write nothing to it either.
    rig->backend->Log().Flush();
    auto log_bytes = [&] {
      std::error_code ec;
      const auto n = std::filesystem::file_size(rig->backend->Log().Path(), ec);
      return ec ? 0.0 : static_cast<double>(n);
    };
    const double log0 = log_bytes();
    const double app0 = ProcessCpuMs(::getpid()), core0 = ProcessCpuMs(core);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    state.counters["app_cpu_ms"] = ProcessCpuMs(::getpid()) - app0;
    state.counters["core_cpu_ms"] = ProcessCpuMs(core) - core0;
    rig->backend->Log().Flush();
    state.counters["log_bytes_hidden"] = log_bytes() - log0;
    state.counters["seconds"] = seconds;
    rig->backend->SetWindowHidden(false);
    rig->backend->VPN().Disconnect();
  }
}

BENCHMARK(BM_ConnectedHiddenCpu)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_HungCoreNoticedHidden)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CoreDeathToConnected)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ConnectNormal)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ConnectSimulated)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ReprobeAll)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

void SetUpSandbox() { g_sandbox = new Sandbox; }
void TearDownSandbox() {
  g_rig.reset();
  delete g_sandbox;
  g_sandbox = nullptr;
}

}  // namespace lodestel::backend

int main(int argc, char** argv) {
  // Before anything reads the environment: GLib, the core's children.
  lodestel::backend::SetUpSandbox();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  lodestel::backend::TearDownSandbox();
  return 0;
}
