/*
 * Drives RunDiagnostics, RunCheck, BuildReport and the JSON and option helpers against loopback
 * servers from LoopbackTargets, which gives every check a local target whose answer a test can set
 * per path. Each run test starts from healthy targets, changes one thing through Set, Delayed or
 * Options, and compares the Report and the collected StepEvents with the expected statuses,
 * details and verdict. A run yields one running event and one finished event per step, fourteen
 * for the seven steps, while the report always lists steps in table order. The verdict tests feed
 * BuildReport hand-made step lists, so they check rule order without any network.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "diag/diag.h"
#include "loopback_targets.h"

namespace lodestel::diag {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::Loopback;
using testing::LoopbackTargets;
using testing::Status;
using testing::Step;

// Expected step IDs in table order; the tests compare each event's ID with the entry at its Index
// and each report with this whole array, so it must follow kSteps' order.
constexpr std::array<std::string_view, kStepCount> kIDs = {"tcp",   "tls",       "direct", "web",
                                                           "video", "messenger", "ai"};

// One run's final report together with every progress event, in arrival order.
struct RunOut {
  Report report;
  std::vector<StepEvent> events;
};

// The run's mutex serialises the callback, so the plain vector needs no lock of its own.
RunOut RunWith(const Options& o, net::ContextPtr ctx = net::Context::Background()) {
  RunOut run;
  // The lambda captures run by reference, so events land in the same object that then receives the
  // report; the tests count events right after return, so every event must have arrived before
  // RunDiagnostics returns.
  run.report = RunDiagnostics(ctx, [&](const StepEvent& e) { run.events.push_back(e); }, o);
  return run;
}

// Reduces steps to their IDs so a whole order can be checked against kIDs in one expectation.
std::vector<std::string> Ids(const std::vector<StepResult>& steps) {
  std::vector<std::string> ids;
  for (const auto& s : steps) ids.push_back(s.ID);
  return ids;
}

// Fully healthy loopback: every step ok, the all-clear verdict, no captive URL, and each detail
// made of the measured milliseconds plus a suffix of its own.
TEST(DiagRunTest, HealthyLoopbackGivesAllOkWithMeasuredDetails) {
  LoopbackTargets t;
  RunOut run = RunWith(t.Opts());
  const Report& r = run.report;
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.VerdictLevel, "ok");
  EXPECT_EQ(r.VerdictTitle, "ВСЕ СИСТЕМЫ В НОРМЕ");
  EXPECT_EQ(r.VerdictText,
            "Соединение стабильно, DNS чистый, видео и мессенджеры работают без задержек.");
  EXPECT_EQ(r.CaptiveURL, "");
  ASSERT_EQ(r.Steps.size(), 7u);
  EXPECT_EQ(Ids(r.Steps), std::vector<std::string>(kIDs.begin(), kIDs.end()));

  // Loopback answers in well under a millisecond; a success still reports at least 1.
  const std::map<std::string, std::string> suffix = {
      {"tcp", " мс • без потерь"},
      {"tls", " мс • TLS 1.3 подтверждено"},
      {"direct", " мс • банки и Госуслуги напрямую"},
      {"web", " мс • HTTP 204 OK"},
      {"video", " мс • стабильно"},
      {"messenger", " мс • защита звонков активна"},
      {"ai", " мс • чистый маршрут"},
  };
  // Steps and kSteps share index order, so the title at position i must come from the table entry
  // at i.
  for (size_t i = 0; i < r.Steps.size(); ++i) {
    const StepResult& s = r.Steps[i];
    SCOPED_TRACE(s.ID);
    EXPECT_EQ(s.Status, "ok");
    EXPECT_EQ(s.Title, kSteps[i].Title);
    EXPECT_GE(s.Ms, 1);
    // Detail is Ms written as an integer followed by the step's suffix, so an Ms of 1 on tcp gives
    // "1" plus the tcp suffix.
    EXPECT_EQ(s.Detail, std::to_string(s.Ms) + suffix.at(s.ID));
  }
  // The captive probe is requested exactly once per run, alongside the seven steps.
  EXPECT_EQ(t.http.Count("/captive"), 1);
}

// One table row: a change to the healthy setup and the report it must produce; steps names only
// the steps whose outcome is checked.
struct VerdictCase {
  std::string name;
  // Changes the healthy targets and options.
  std::function<void(LoopbackTargets&, Options&)> setup;
  // Expected OK flag: the cases show it stays true for warnings and turns false for any error or
  // any captive portal, even at level warn.
  bool ok;
  std::string level;
  std::string title;
  std::string captive;  // "" none, "<probe>" the probe's own URL, else the expected location
  std::map<std::string, std::pair<std::string, std::string>> steps;  // id -> (status, detail)
};

TEST(DiagRunTest, FailuresBecomeStepStatusesAndTheVerdict) {
  const std::vector<VerdictCase> cases = {
      // The portal is never fetched: following the redirect would fail and find no portal.
      {"captive portal with Location",
       [](LoopbackTargets& t, Options&) {
         // A 302 carrying a Location makes the report return that location verbatim as the captive
         // URL.
         t.http.Set("/captive", Status(302, "", {{"Location", "http://127.0.0.1:9/login?wifi"}}));
       },
       false,
       "warn",
       "ТРЕБУЕТСЯ ВХОД В WI-FI",
       "http://127.0.0.1:9/login?wifi",
       {}},
      {"captive redirect without Location",
       [](LoopbackTargets& t, Options&) { t.http.Set("/captive", Status(307)); },
       false,
       "warn",
       "ТРЕБУЕТСЯ ВХОД В WI-FI",
       "<probe>",
       {}},
      {"captive probe failing means no portal",
       [](LoopbackTargets&, Options& o) {
         // The probe points at a closed port and cannot connect; a failed probe is read as no
         // portal, not as a failure, so the verdict stays ok.
         o.CaptiveURL = "http://" + Loopback(ClosedPort()) + "/generate_204";
       },
       true,
       "ok",
       "ВСЕ СИСТЕМЫ В НОРМЕ",
       "",
       {}},
      {"web 403 is an error, ai 403 stays ok",
       [](LoopbackTargets& t, Options&) {
         // The same 403 is graded per step: the web check turns it into an error while the ai
         // check accepts it.
         t.http.Set("/web", Status(403));
         t.http.Set("/ai", Status(403));
       },
       false,
       "error",
       "ОБНАРУЖЕНЫ СБОИ СЕТИ",
       "",
       {{"web", {"error", "Веб-маршрут недоступен"}}, {"ai", {"ok", ""}}}},
      {"only tls and messenger failing",
       [](LoopbackTargets& t, Options& o) {
         o.TLSTarget = Loopback(t.http.Port());  // plain HTTP answers no ServerHello
         // A closed port makes the messenger connect fail, which is graded as a warning, so
         // together with the TLS warning OK stays true.
         o.MessengerAddr = Loopback(ClosedPort());
       },
       true,
       "warn",
       "ЧАСТИЧНЫЕ ОГРАНИЧЕНИЯ",
       "",
       {{"tls", {"warn", "Задержка TLS-рукопожатия"}},
        {"messenger", {"warn", "Таймаут мессенджера"}},
        {"tcp", {"ok", ""}}}},
      {"gateway unreachable",
       [](LoopbackTargets&, Options& o) { o.TCPTarget = Loopback(ClosedPort()); },
       false,
       "error",
       "ОБНАРУЖЕНЫ СБОИ СЕТИ",
       "",
       {{"tcp", {"error", "Нет отклика от шлюза"}}}},
      {"server errors on direct and ai, 4xx on video",
       [](LoopbackTargets& t, Options&) {
         // A 5xx turns direct and ai into warnings, and on video even a 403 is only a warning, so
         // no step errors and OK stays true.
         t.http.Set("/direct", Status(500));
         t.http.Set("/ai", Status(502));
         t.http.Set("/video", Status(403));
       },
       true,
       "warn",
       "ЧАСТИЧНЫЕ ОГРАНИЧЕНИЯ",
       "",
       {{"direct", {"warn", "Ограниченный прямой ответ"}},
        {"ai", {"warn", "Требуется смена чистого выхода"}},
        {"video", {"warn", "Низкая скорость видео-CDN"}}}},
      {"client errors count as success for direct",
       [](LoopbackTargets& t, Options&) { t.http.Set("/direct", Status(404)); },
       true,
       "ok",
       "ВСЕ СИСТЕМЫ В НОРМЕ",
       "",
       {{"direct", {"ok", ""}}}},
      {"unparsable addresses fail their checks",
       [](LoopbackTargets&, Options& o) {
         // Addresses that cannot be parsed still give step results instead of ending the run: web
         // becomes an error, messenger a warning.
         o.WebURL = "not a url";
         o.MessengerAddr = "no-port";
       },
       false,
       "error",
       "ОБНАРУЖЕНЫ СБОИ СЕТИ",
       "",
       {{"web", {"error", "Веб-маршрут недоступен"}},
        {"messenger", {"warn", "Таймаут мессенджера"}}}},
  };
  // Each case gets fresh targets so request counts and changed answers never carry over between
  // cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackTargets t;
    Options o = t.Opts();
    // Options come from t before setup, so each change starts from the healthy configuration and
    // can touch both servers and options.
    c.setup(t, o);
    Report r = RunWith(o).report;
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.VerdictLevel, c.level);
    EXPECT_EQ(r.VerdictTitle, c.title);
    // The "<probe>" marker stands for this case's own probe URL, which holds a loopback port and
    // so exists only once t is built.
    EXPECT_EQ(r.CaptiveURL, c.captive == "<probe>" ? o.CaptiveURL : c.captive);
    EXPECT_EQ(Ids(r.Steps), std::vector<std::string>(kIDs.begin(), kIDs.end()));
    for (const auto& [id, want] : c.steps) {
      const StepResult& s = Step(r, id);
      EXPECT_EQ(s.Status, want.first) << id;
      // An empty expected detail means only the status is checked for that step.
      if (!want.second.empty()) {
        EXPECT_EQ(s.Detail, want.second) << id;
      }
    }
    // Steps not named in the case stay healthy.
    for (const auto& s : r.Steps) {
      if (!c.steps.contains(s.ID)) {
        EXPECT_EQ(s.Status, "ok") << s.ID;
      }
    }
  }
}

// Starts follow table order; finishes follow completion, so the delays of 300, 600, 900 and 1200
// ms fix the order of the four HTTP checks.
TEST(DiagRunTest, StartsInTableOrderAndFinishesInCompletionOrder) {
  LoopbackTargets t;
  // The connects finish at once; the HTTP checks are staggered so that their order is known.
  t.http.Set("/video", testing::Delayed(200, 300ms));
  t.http.Set("/web", testing::Delayed(204, 600ms));
  t.http.Set("/direct", testing::Delayed(200, 900ms));
  t.http.Set("/ai", testing::Delayed(200, 1200ms));
  RunOut run = RunWith(t.Opts());

  // Two events per step: seven starts and seven finishes.
  ASSERT_EQ(run.events.size(), 14u);
  std::vector<std::string> started;
  std::vector<std::string> finished;
  for (size_t n = 0; n < run.events.size(); ++n) {
    const StepEvent& e = run.events[n];
    EXPECT_EQ(e.Total, 7);
    ASSERT_GE(e.Index, 0);
    ASSERT_LT(e.Index, 7);
    EXPECT_EQ(e.ID, kIDs[e.Index]);
    EXPECT_EQ(e.Title, kSteps[e.Index].Title);
    // A running event carries the placeholder detail and zero ms; a finished event must instead
    // mirror the report entry at its index.
    if (e.Status == "running") {
      EXPECT_EQ(e.Detail, "Проверка…");
      EXPECT_EQ(e.Ms, 0);
      started.push_back(e.ID);
    } else {
      // Its own start came first.
      EXPECT_NE(std::find(started.begin(), started.end(), e.ID), started.end()) << e.ID;
      finished.push_back(e.ID);
      const StepResult& s = run.report.Steps[e.Index];
      EXPECT_EQ(e.Status, s.Status);
      EXPECT_EQ(e.Detail, s.Detail);
      EXPECT_EQ(e.Ms, s.Ms);
    }
  }
  EXPECT_EQ(started, std::vector<std::string>(kIDs.begin(), kIDs.end()));
  ASSERT_EQ(finished.size(), 7u);
  // The three connect-based steps finish in no fixed order, so only their set is compared, after
  // sorting.
  std::vector<std::string> fast(finished.begin(), finished.begin() + 3);
  std::sort(fast.begin(), fast.end());
  EXPECT_EQ(fast, (std::vector<std::string>{"messenger", "tcp", "tls"}));
  // The HTTP steps finish in delay order: video at 300 ms, web at 600, direct at 900, ai at 1200.
  EXPECT_EQ(std::vector<std::string>(finished.begin() + 3, finished.end()),
            (std::vector<std::string>{"video", "web", "direct", "ai"}));
  // The report keeps table order whatever the completion order.
  EXPECT_EQ(Ids(run.report.Steps), std::vector<std::string>(kIDs.begin(), kIDs.end()));
  EXPECT_TRUE(run.report.OK);
}

// ProxyPort decides the route of web, video and ai: a listening port sends them through the proxy,
// while 0 or an out-of-range value keeps them direct.
TEST(DiagRunTest, ProxiedChecksGoThroughTheProxyOnlyWithAValidPort) {
  struct Case {
    std::string name;
    bool use_proxy_port;
    int port_override;  // used when not using the proxy's port
    bool via_proxy;
  };
  const std::vector<Case> cases = {
      {"proxy port set", true, 0, true},
      {"no proxy port", false, 0, false},
      {"invalid proxy port stays direct", false, 70000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackTargets t;
    // The proxy answers by itself and records what it was asked; the targets behind it would
    // fail the web check, so the verdict also shows which way the requests went.
    testmirror::TestMirror proxy(testing::Lenient());
    // A direct web check gets 403 and errors, while the proxy answers 204 for the same URL, so the
    // web step's status tells which route was taken.
    t.http.Set("/web", Status(403));
    Options o = t.Opts();
    for (std::string path : {"/web", "/video", "/ai"}) {
      // The proxy is keyed by the full target URL, since a forward proxy receives absolute request
      // URIs; web gets 204 and the others 200.
      proxy.Set(t.http.BaseUrl() + path, Status(path == "/web" ? 204 : 200));
    }
    // The third case uses 70000, above the 65535 port limit, which must act like no proxy at all.
    o.ProxyPort = c.use_proxy_port ? proxy.Port() : c.port_override;
    Report r = RunWith(o).report;

    std::vector<std::string> proxied;
    for (const auto& req : proxy.Requests()) proxied.push_back(req.path);
    std::sort(proxied.begin(), proxied.end());
    if (c.via_proxy) {
      EXPECT_EQ(proxied, (std::vector<std::string>{t.http.BaseUrl() + "/ai",
                                                   t.http.BaseUrl() + "/video",
                                                   t.http.BaseUrl() + "/web"}));
      for (const auto& req : proxy.Requests()) {
        // Only video sends a Range, asking for bytes 0 through 131071, that is the first 131072
        // bytes (128 KiB).
        if (req.path.ends_with("/video")) {
          EXPECT_EQ(req.headers.Get("Range"), "bytes=0-131071");
        } else {
          EXPECT_FALSE(req.headers.Has("Range"));
        }
      }
      EXPECT_EQ(Step(r, "web").Status, "ok");
      // While proxied, none of the three paths reaches the target server directly.
      EXPECT_EQ(t.http.Count("/web") + t.http.Count("/video") + t.http.Count("/ai"), 0);
    } else {
      EXPECT_TRUE(proxied.empty());
      EXPECT_EQ(Step(r, "web").Status, "error");
      // Each path reaches the target once when no proxy is used.
      EXPECT_EQ(t.http.Count("/web"), 1);
      EXPECT_EQ(t.http.Count("/video"), 1);
      EXPECT_EQ(t.http.Count("/ai"), 1);
    }
    // The direct check and the captive probe never use the proxy.
    EXPECT_EQ(t.http.Count("/direct"), 1);
    EXPECT_EQ(t.http.Count("/captive"), 1);
  }
}

// A 400 ms context deadline cuts a web check whose answer would take 60 s; the run still returns
// with that step failed and all fourteen events delivered.
TEST(DiagRunTest, ChecksStillRunningAtTheDeadlineFailAndTheRunReturns) {
  LoopbackTargets t;
  t.http.Set("/web", testing::Delayed(204, 60s));
  // Given time, this Location would become the captive URL, so an empty one shows the probe was
  // cut off.
  t.http.Set("/captive", Status(302, "", {{"Location", "http://127.0.0.1:9/"}}));
  auto ctx = net::Context::WithTimeout(net::Context::Background(), 400ms);
  RunOut run = RunWith(t.Opts(), ctx);
  const StepResult& web = Step(run.report, "web");
  EXPECT_EQ(web.Status, "error");
  EXPECT_EQ(web.Detail, "Веб-маршрут недоступен");
  EXPECT_GT(web.Ms, 0);  // the time until it failed
  EXPECT_EQ(run.report.VerdictTitle, "ОБНАРУЖЕНЫ СБОИ СЕТИ");
  // The probe is bound to the same context: past the deadline it finds nothing.
  EXPECT_EQ(run.report.CaptiveURL, "");
  EXPECT_EQ(run.events.size(), 14u);
}

// Two concurrent runs with separate targets: neither run's callback may be entered twice at once,
// and events and reports must not leak between runs.
TEST(DiagRunTest, TwoRunsAtOnceKeepTheirOwnEventsAndResults) {
  LoopbackTargets healthy;
  LoopbackTargets broken;
  broken.http.Set("/web", Status(403));
  broken.http.Set("/direct", testing::Delayed(200, 200ms));

  struct Side {
    Report report;
    std::vector<StepEvent> events;
    std::atomic<bool> in_callback{false};
    std::atomic<bool> overlapped{false};
  };
  Side a, b;
  auto run = [](Side& side, Options o) {
    side.report = RunDiagnostics(
        net::Context::Background(),
        [&](const StepEvent& e) {
          // exchange returns the previous flag, so finding it already set means another callback
          // of the same run is still inside; that counts as an overlap.
          if (side.in_callback.exchange(true)) side.overlapped = true;
          side.events.push_back(e);
          std::this_thread::sleep_for(2ms);  // widens the window for an overlapping call
          side.in_callback = false;
        },
        std::move(o));
  };
  {
    // jthread joins when the scope ends, so both runs have finished before the checks below.
    std::jthread ta(run, std::ref(a), healthy.Opts());
    std::jthread tb(run, std::ref(b), broken.Opts());
  }
  EXPECT_FALSE(a.overlapped);
  EXPECT_FALSE(b.overlapped);
  EXPECT_EQ(a.report.VerdictTitle, "ВСЕ СИСТЕМЫ В НОРМЕ");
  EXPECT_EQ(b.report.VerdictTitle, "ОБНАРУЖЕНЫ СБОИ СЕТИ");
  for (Side* side : {&a, &b}) {
    ASSERT_EQ(side->events.size(), 14u);
    for (const auto& e : side->events) {
      if (e.Status == "running") continue;
      EXPECT_EQ(e.Detail, side->report.Steps[e.Index].Detail);
      EXPECT_EQ(e.Status, side->report.Steps[e.Index].Status);
    }
  }
  // Each run contacted only its own servers, once each.
  EXPECT_EQ(healthy.http.Count("/web"), 1);
  EXPECT_EQ(broken.http.Count("/web"), 1);
}

TEST(DiagRunTest, RunningWithoutAProgressCallback) {
  LoopbackTargets t;
  // A null callback is accepted; the run still completes and returns all seven steps.
  Report r = RunDiagnostics(net::Context::Background(), nullptr, t.Opts());
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Steps.size(), 7u);
}

TEST(DiagRunTest, RunCheckRunsOneCheckAlone) {
  LoopbackTargets t;
  t.http.Set("/web", Status(403));
  // Index 3 is web in table order; only that check runs, so neither direct nor the captive probe
  // is contacted.
  StepResult web = RunCheck(net::Context::Background(), 3, t.Opts());
  EXPECT_EQ(web.ID, "web");
  EXPECT_EQ(web.Status, "error");
  EXPECT_EQ(t.http.Count("/web"), 1);
  EXPECT_EQ(t.http.Count("/direct") + t.http.Count("/captive"), 0);
}

// BuildReport applies its rules by priority: a captive URL first, then any error, then any
// warning, and all ok otherwise.
TEST(DiagVerdictTest, RulesApplyInOrder) {
  auto steps = [](std::map<std::string, std::string> statuses) {
    std::vector<StepResult> out;
    for (auto id : kIDs) {
      // Steps absent from the map default to ok, so each case lists only what differs.
      std::string st = statuses.contains(std::string(id)) ? statuses[std::string(id)] : "ok";
      // Field order is ID, title, detail, status, ms.
      out.push_back({std::string(id), "", "", st, 1});
    }
    return out;
  };
  struct Case {
    std::map<std::string, std::string> statuses;
    std::string captive;
    bool ok;
    std::string level;
    std::string title;
    std::string text;
  };
  // The first case has a tcp error, yet the captive URL wins: level warn with OK false.
  const std::vector<Case> cases = {
      {{{"tcp", "error"}, {"tls", "warn"}},
       "http://portal/",
       false,
       "warn",
       "ТРЕБУЕТСЯ ВХОД В WI-FI",
       "Сеть перехватывает запросы (Captive Portal). Откройте браузер и пройдите авторизацию в "
       "Wi-Fi."},
      {{{"web", "error"}, {"video", "warn"}},
       "",
       false,
       "error",
       "ОБНАРУЖЕНЫ СБОИ СЕТИ",
       "Часть маршрутов не отвечает. Нажмите «Сменить канал» или «Сброс сети»."},
      {{{"ai", "warn"}},
       "",
       true,
       "warn",
       "ЧАСТИЧНЫЕ ОГРАНИЧЕНИЯ",
       "Основное соединение работает, но отдельные сервисы отвечают с задержкой."},
      // Only the exact status words count.
      {{{"web", "Error"}, {"ai", "WARN"}},
       "",
       true,
       "ok",
       "ВСЕ СИСТЕМЫ В НОРМЕ",
       "Соединение стабильно, DNS чистый, видео и мессенджеры работают без задержек."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Report r = BuildReport(steps(c.statuses), c.captive);
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.VerdictLevel, c.level);
    EXPECT_EQ(r.VerdictTitle, c.title);
    EXPECT_EQ(r.VerdictText, c.text);
    EXPECT_EQ(r.CaptiveURL, c.captive);
    EXPECT_EQ(r.Steps.size(), 7u);
  }
}

// Keys are camelCase in a fixed order; captiveUrl is left out when empty, as the first encoding
// shows, and present once set.
TEST(DiagJsonTest, ReportAndEventShapes) {
  Report r = BuildReport({{"tcp", "T", "d", "ok", 5}}, "");
  EXPECT_EQ(EncodeJson(ReportToJson(r)),
            R"({"ok":true,"verdictLevel":"ok","verdictTitle":"ВСЕ СИСТЕМЫ В НОРМЕ",)"
            R"("verdictText":"Соединение стабильно, DNS чистый, видео и мессенджеры работают без )"
            R"(задержек.","steps":[{"id":"tcp","title":"T","detail":"d","status":"ok","ms":5}]})");
  // The &, < and > in the URL come back unchanged, and a report built from no steps still has an
  // array under steps.
  r = BuildReport({}, "http://p/?a=1&b=<2>");
  ordered_json j = ReportToJson(r);
  ASSERT_TRUE(j.contains("captiveUrl"));
  EXPECT_EQ(j["captiveUrl"], "http://p/?a=1&b=<2>");
  EXPECT_TRUE(j["steps"].is_array());

  // Aggregate order is index, total, id, title, detail, status, ms, which is also the encoded key
  // order.
  StepEvent e{3, 7, "web", "W", "Проверка…", "running", 0};
  EXPECT_EQ(EncodeJson(StepEventToJson(e)),
            R"({"index":3,"total":7,"id":"web","title":"W","detail":"Проверка…",)"
            R"("status":"running","ms":0})");
}

// WithDefaults fills only empty fields, and an unset TLSTarget copies TCPTarget, so setting
// TCPTarget alone also fixes TLSTarget.
TEST(DiagOptionsTest, EmptyFieldsTakeTheDefaults) {
  Options o = WithDefaults({});
  EXPECT_FALSE(o.TCPTarget.empty());
  EXPECT_EQ(o.TLSTarget, o.TCPTarget);
  EXPECT_TRUE(o.TCPTarget.ends_with(":443"));
  EXPECT_TRUE(o.DirectURL.starts_with("https://"));
  EXPECT_TRUE(o.WebURL.starts_with("https://") && o.WebURL.ends_with("/generate_204"));
  EXPECT_TRUE(o.CaptiveURL.starts_with("http://") && o.CaptiveURL.ends_with("/generate_204"));
  EXPECT_TRUE(o.VideoURL.starts_with("https://"));
  EXPECT_TRUE(o.AIURL.starts_with("https://") && o.AIURL.ends_with("/robots.txt"));
  EXPECT_TRUE(o.MessengerAddr.ends_with(":443"));
  // The default ProxyPort is 0, the value that keeps proxied checks direct.
  EXPECT_EQ(o.ProxyPort, 0);

  Options set;
  set.TCPTarget = "127.0.0.1:1";
  set.WebURL = "http://127.0.0.1:2/";
  Options filled = WithDefaults(set);
  EXPECT_EQ(filled.TLSTarget, "127.0.0.1:1");
  EXPECT_EQ(filled.WebURL, "http://127.0.0.1:2/");

  // An IPv6 host is bracketed so the port's colon is not read as part of the address; an IPv4 host
  // is joined as is.
  EXPECT_EQ(JoinHostPort("2001:db8::1", 443), "[2001:db8::1]:443");
  EXPECT_EQ(JoinHostPort("192.0.2.1", 443), "192.0.2.1:443");
}

}  // namespace
}  // namespace lodestel::diag
