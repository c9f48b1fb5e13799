/*
 * Checks DiagService on top of a Backend: in smoke mode it emits a fixed simulated run and leaves
 * the system alone, in real mode it runs the loopback checks and uses a proxy only for the exact
 * connected status. Progress reaches the backend's event hub as zelq:diag-step messages, which
 * DiagEvents collects after each run. Backend shutdown cancels a run in progress, and the bridge
 * routes return the same results as JSON.
 */
#include "backend/diag_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "backend/backend.h"
#include "bridge/middleware.h"
#include "loopback_targets.h"
#include "platform/system_proxy.h"
#include "test_support.h"

namespace lodestel::backend {
namespace {

using diag::testing::LoopbackTargets;
using diag::testing::Status;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;

// One expected simulated step: ID, title, detail text and reported ms.
struct Fixed {
  std::string id;
  std::string title;
  std::string detail;
  std::int64_t ms;
};
// The simulated run in table order; the video detail is a rate, not its ms of 55, so detail and ms
// are checked separately.
const std::vector<Fixed> kSimulated = {
    {"tcp", "TCP-соединение до шлюза", "38 мс • без потерь", 38},
    {"tls", "TLS-рукопожатие и сертификат", "uTLS(chrome) • подтверждено", 42},
    {"direct", "Прямой доступ РФ-сервисов", "19 мс • банки и Госуслуги напрямую", 19},
    {"web", "Веб-маршрут (HTTPS 204)", "64 мс • HTTP/2 OK", 64},
    {"video", "Потоковое видео (CDN)", "28.4 Мбит/с • стабильно", 55},
    {"messenger", "Мессенджеры и звонки", "52 мс • защита звонков активна", 52},
    {"ai", "Чистый выход для ИИ-сервисов", "71 мс • чистый маршрут", 71},
};

// Takes the messages from the second member of Poll(0)'s result and keeps only the diag-step
// events, in hub order.
std::vector<EventMessage> DiagEvents(Backend& b) {
  std::vector<EventMessage> out;
  for (auto& m : b.Events().Poll(0).second) {
    if (m.name == "zelq:diag-step") out.push_back(m);
  }
  return out;
}

class DiagServiceTest : public ::testing::Test {
 protected:
  // A real (non-simulated) backend in a non-isolated runtime; nothing here asks it to change the
  // machine.
  ScopedEnv no_isolation_{"ZELQ_RUNTIME_DIR", std::nullopt};
  // A fresh temporary directory for each test's backend.
  TempDir dir_;
};

// Smoke mode replaces the checks with the fixed table: report and events match kSimulated exactly,
// and the loopback targets get no request.
TEST_F(DiagServiceTest, SimulationEmitsTheFixedStepsAndReport) {
  LoopbackTargets t;  // must stay untouched
  auto b = Backend::NewBackend(dir_.str(), /*smoke_mode=*/true);
  DiagServiceOptions opts;
  opts.targets = t.Opts();
  DiagService svc(*b, opts);
  diag::Report r = svc.RunDiagnostics();

  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.VerdictLevel, "ok");
  EXPECT_EQ(r.VerdictTitle, "ВСЕ СИСТЕМЫ В НОРМЕ");
  ASSERT_EQ(r.Steps.size(), 7u);
  for (size_t i = 0; i < kSimulated.size(); ++i) {
    EXPECT_EQ(r.Steps[i].ID, kSimulated[i].id);
    EXPECT_EQ(r.Steps[i].Title, kSimulated[i].title);
    EXPECT_EQ(r.Steps[i].Detail, kSimulated[i].detail);
    EXPECT_EQ(r.Steps[i].Status, "ok");
    EXPECT_EQ(r.Steps[i].Ms, kSimulated[i].ms);
  }

  auto events = DiagEvents(*b);
  ASSERT_EQ(events.size(), 14u);
  for (size_t i = 0; i < kSimulated.size(); ++i) {
    // In simulation start and finish alternate per step, so step i's pair sits at positions 2i and
    // 2i+1.
    const auto& start = events[2 * i].data;
    const auto& done = events[2 * i + 1].data;
    // Compared as encoded text, so key order and value types must match as well as the values.
    EXPECT_EQ(EncodeJson(start), EncodeJson(ordered_json{{"index", i},
                                                         {"total", 7},
                                                         {"id", kSimulated[i].id},
                                                         {"title", kSimulated[i].title},
                                                         {"detail", "Проверка…"},
                                                         {"status", "running"},
                                                         {"ms", 0}}));
    EXPECT_EQ(EncodeJson(done), EncodeJson(ordered_json{{"index", i},
                                                        {"total", 7},
                                                        {"id", kSimulated[i].id},
                                                        {"title", kSimulated[i].title},
                                                        {"detail", kSimulated[i].detail},
                                                        {"status", "ok"},
                                                        {"ms", kSimulated[i].ms}}));
  }
  EXPECT_TRUE(t.http.Requests().empty());
}

// While disconnected the run stays direct even though a proxy port is configured: the proxy sees
// nothing and the target gets /web once.
TEST_F(DiagServiceTest, RealRunEmitsStepEventsAndStaysDirectWhileNotConnected) {
  LoopbackTargets t;
  testmirror::TestMirror proxy(diag::testing::Lenient());
  auto b = Backend::NewBackend(dir_.str(), /*smoke_mode=*/false);
  ASSERT_EQ(b->snapshotState().status, "disconnected");
  DiagServiceOptions opts;
  opts.targets = t.Opts();
  opts.proxy_port = proxy.Port();
  DiagService svc(*b, opts);
  diag::Report r = svc.RunDiagnostics();

  EXPECT_TRUE(r.OK) << r.VerdictTitle;
  EXPECT_TRUE(proxy.Requests().empty());
  EXPECT_EQ(t.http.Count("/web"), 1);
  auto events = DiagEvents(*b);
  ASSERT_EQ(events.size(), 14u);
  int running = 0;
  for (const auto& e : events) {
    // Real runs finish in completion order, so each finished event is matched to the report by its
    // index field, not its position.
    if (e.data["status"] == "running") {
      ++running;
      continue;
    }
    int i = e.data["index"].get<int>();
    EXPECT_EQ(e.data["detail"], r.Steps[i].Detail);
    EXPECT_EQ(e.data["ms"], r.Steps[i].Ms);
  }
  EXPECT_EQ(running, 7);
}

// "Выход" during a run: the backend's shutdown ends the checks at once instead of leaving the
// process waiting for their timeouts.
TEST_F(DiagServiceTest, ShutdownEndsARunningDiagnosis) {
  LoopbackTargets t;
  for (const char* path : {"/direct", "/web", "/video", "/ai", "/captive"}) {
    // Every HTTP target stalls for 30 s, so only cancellation can end the run within the 2 s wait
    // below.
    t.http.Set(path, diag::testing::Delayed(204, std::chrono::seconds(30)));
  }
  auto b = Backend::NewBackend(dir_.str(), /*smoke_mode=*/false);
  DiagServiceOptions opts;
  opts.targets = t.Opts();
  // A 60 s run deadline rules the deadline out as what ends the run.
  opts.deadline = std::chrono::seconds(60);
  DiagService svc(*b, opts);
  auto run = std::async(std::launch::async, [&] { return svc.RunDiagnostics(); });
  // Under way: the web request is waiting on the loopback server.
  for (int i = 0; i < 5000 && t.http.Count("/web") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The loop waits up to 5000 one-millisecond sleeps; one /web request by then means the shutdown
  // below lands on a check in flight.
  ASSERT_EQ(t.http.Count("/web"), 1);
  b->Shutdown();
  // The checks' own timeouts are 3-4 s; a cancelled run ends well before.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  diag::Report r = run.get();
  EXPECT_FALSE(r.OK);
  for (const auto& step : r.Steps) {
    // The cut-short web step must not be ok; its exact failure status is left open.
    if (step.ID == "web") EXPECT_NE(step.Status, "ok");
  }
}

// RunOptions takes the proxy port from the status string alone: only the exact lowercase
// "connected" gives kHTTPInboundPort, and the configured 999 is never used.
TEST_F(DiagServiceTest, ProxyOnlyWhenExactlyConnected) {
  auto b = Backend::NewBackend(dir_.str(), false);
  DiagServiceOptions opts;
  opts.targets.WebURL = "http://127.0.0.1:1/web";
  opts.targets.ProxyPort = 999;  // ignored: the status decides
  DiagService svc(*b, opts);
  EXPECT_EQ(svc.RunOptions("connected").ProxyPort, proxycore::kHTTPInboundPort);
  for (std::string s : {"disconnected", "connecting", "error", "Connected", ""}) {
    EXPECT_EQ(svc.RunOptions(s).ProxyPort, 0) << s;
  }
  EXPECT_EQ(svc.RunOptions("connected").WebURL, "http://127.0.0.1:1/web");
  // A service built without options also uses 13808 when connected.
  EXPECT_EQ(DiagService(*b).RunOptions("connected").ProxyPort, 13808);
}

// FlushDNS and EmergencyResetNetwork report success without acting, in smoke mode and in an
// isolated runtime alike; the backup file still existing shows no reset ran.
TEST_F(DiagServiceTest, FlushAndResetChangeNothingInSimulationOrIsolation) {
  struct Case {
    std::string name;
    bool smoke;
    bool isolated;
  };
  for (const Case& c : {Case{"simulation", true, false}, Case{"isolated runtime", false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<ScopedEnv> iso;
    // Pointing ZELQ_RUNTIME_DIR at the temporary directory is what makes the second case isolated.
    if (c.isolated) iso.emplace("ZELQ_RUNTIME_DIR", dir.str());
    auto b = Backend::NewBackend(dir.str(), c.smoke);
    // A real reset would restore from this backup and delete it.
    auto backup = dir.path() / std::string(platform::kProxyBackupFileName);
    lodestel::testing::WriteTextFile(backup, R"({"proxy_enable":0})");

    platform::FlushResult f = b->Diag().FlushDNS();
    EXPECT_TRUE(f.ok);
    EXPECT_TRUE(f.skipped);
    EXPECT_EQ(f.message, "Кэш DNS (тестовый режим: системный кэш не изменён)");

    ordered_json reset = b->Diag().EmergencyResetNetwork();
    EXPECT_EQ(EncodeJson(reset),
              R"({"ok":true,"message":"Тестовый режим: сетевые настройки системы не затронуты"})");
    EXPECT_TRUE(std::filesystem::exists(backup));
  }
}

// Bridge routes are POSTs under /api/zelq/; each reply is the JSON body followed by a newline.
TEST_F(DiagServiceTest, BridgeRoutesReplyWithTheServiceResults) {
  auto b = Backend::NewBackend(dir_.str(), /*smoke_mode=*/true);
  bridge::Handler h = bridge::NewBridgeHandler(*b, {}, bridge::DefaultRouteTable());
  auto post = [&](std::string route) {
    bridge::Request req;
    req.method = "POST";
    req.path = "/api/zelq/" + route;
    req.body = "{}";
    return h(req);
  };

  bridge::Reply flush = post("diag/FlushDNS");
  EXPECT_EQ(flush.status, 200);
  EXPECT_EQ(
      flush.body,
      R"j({"ok":true,"skipped":true,"message":"Кэш DNS (тестовый режим: системный кэш не изменён)"})j"
      "\n");

  bridge::Reply reset = post("diag/EmergencyResetNetwork");
  EXPECT_EQ(reset.status, 200);
  EXPECT_EQ(reset.body,
            R"({"ok":true,"message":"Тестовый режим: сетевые настройки системы не затронуты"})"
            "\n");

  bridge::Reply run = post("diag/RunDiagnostics");
  EXPECT_EQ(run.status, 200);
  json report = json::parse(run.body);
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["verdictTitle"], "ВСЕ СИСТЕМЫ В НОРМЕ");
  // The simulated run finds no portal, so captiveUrl is left out.
  EXPECT_FALSE(report.contains("captiveUrl"));
  ASSERT_EQ(report["steps"].size(), 7u);
  // Index 3 is web, so the detail is the simulated web entry.
  EXPECT_EQ(report["steps"][3]["detail"], "64 мс • HTTP/2 OK");
  EXPECT_EQ(DiagEvents(*b).size(), 14u);  // the run's events reached the hub before the reply
}

}  // namespace
}  // namespace lodestel::backend
