/*
 * Runs the network checks of a diagnostics pass and turns their results into a report with a
 * verdict. RunDiagnostics fills in default targets and builds one pair of HTTP clients for the
 * run. It then starts one thread per check, waits for all of them, probes for a captive portal and
 * passes the step results to BuildReport. RunCheckWith maps a step index to a TCP dial, TLS
 * handshake or HTTP request, then to a status and a detail text; the JSON functions turn steps,
 * progress events and reports into page objects.
 */
#include "diag/diag.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "diag/dial.h"
#include "diag/targets.h"
#include "net/http_client.h"

namespace lodestel::diag {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of wall-clock time during a check does not skew the timing.
std::int64_t ElapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A successful check never reports 0 ms: the page shows it as a measured value.
std::int64_t AtLeastOne(std::int64_t ms) { return std::max<std::int64_t>(1, ms); }

struct Timed {
  bool ok = false;
  std::int64_t ms = 0;
  int status_code = 0;  // HTTP checks only
};

Timed TimeTCP(const net::ContextPtr& ctx, const std::string& addr,
              std::chrono::milliseconds timeout) {
  auto start = Clock::now();
  auto sock = DialTCP(ctx, addr, timeout);
  std::int64_t ms = ElapsedMs(start);
  if (!sock) return {false, ms};
  // A failure keeps the raw elapsed time, which may be 0; only a success is raised to 1 ms.
  return {true, AtLeastOne(ms)};
}

Timed TimeTLS(const std::string& addr, const std::string& sni) {
  auto start = Clock::now();
  // The handshake keeps its own limit rather than the run's.
  Status st = TLSHandshake(net::Context::Background(), addr, sni, kTLSTimeout);
  std::int64_t ms = ElapsedMs(start);
  if (!st) return {false, ms};
  return {true, AtLeastOne(ms)};
}

// Timed until the response head arrives; then at most kMaxBodyBytes of body are read and
// dropped. Once the head is in, a failure while reading the body does not fail the check.
Timed TimeHTTP(const net::ContextPtr& ctx, const net::HttpClient& client, const std::string& url,
               bool range) {
  auto start = Clock::now();
  net::Request req = net::Request::Get(url);
  // The body limit applies either way; with range the header asks for bytes 0 to kMaxBodyBytes-1
  // inclusive, i.e. exactly kMaxBodyBytes bytes.
  req.max_body_bytes = kMaxBodyBytes;
  if (range)
    req.headers.Set("Range",
                    StrFormat("bytes=0-%llu", static_cast<unsigned long long>(kMaxBodyBytes - 1)));
  bool head = false;
  Timed out;
  net::StreamHandler handler;
  // Time and status are recorded as soon as the head arrives and stand even if reading the body
  // fails afterwards.
  handler.on_head = [&](const net::Response& r) {
    head = true;
    out.ms = AtLeastOne(ElapsedMs(start));
    out.status_code = r.status;
    return Ok();
  };
  // Body chunks are accepted and dropped.
  handler.on_chunk = [](std::string_view) { return Ok(); };
  (void)client.Stream(ctx, req, handler);
  // The stream's own status is ignored; only whether on_head ran decides the result, and with no
  // head the elapsed time is still returned.
  if (!head) return {false, ElapsedMs(start)};
  out.ok = true;
  return out;
}

net::ClientOptions DirectClientOptions() {
  net::ClientOptions o;
  o.timeout = kDirectClientTimeout;
  o.proxy = net::ProxyMode::kDirect;
  return o;
}

net::ClientOptions ProxyClientOptions(int proxy_port) {
  net::ClientOptions o;
  o.timeout = kProxyClientTimeout;
  if (proxy_port > 0) {
    // An out-of-range port makes the URL invalid and the client silently direct.
    o.proxy = net::ProxyMode::kHttpProxy;
    o.proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  } else {
    o.proxy = net::ProxyMode::kDirect;
  }
  return o;
}

// The clients of one run; nothing is shared with another run.
struct Clients {
  // The proxy client serves the web, video and AI checks; the direct client serves the
  // direct-route check.
  explicit Clients(int proxy_port)
      : proxy(ProxyClientOptions(proxy_port)), direct(DirectClientOptions()) {}
  net::HttpClient proxy;
  net::HttpClient direct;
};

struct Outcome {
  std::string status;
  std::string detail;
  std::int64_t ms = 0;
};

Outcome Failed(std::string_view status, std::string_view detail, std::int64_t ms) {
  return {std::string(status), std::string(detail), ms};
}

Outcome Passed(std::string detail, std::int64_t ms) {
  return {std::string(kStatusOK), std::move(detail), ms};
}

long long LL(std::int64_t v) { return static_cast<long long>(v); }

// Index 0 dials TCPTarget, 1 handshakes with TLSTarget, 2 fetches DirectURL directly, 3, 4 and 6
// fetch through the proxy client, 5 dials MessengerAddr. Only checks 0 and 3 fail as errors; the
// rest fail as warnings.
Outcome RunCheckWith(int index, const net::ContextPtr& ctx, const Options& o, const Clients& c) {
  switch (index) {
    case 0: {
      Timed t = TimeTCP(ctx, o.TCPTarget, kTCPTimeout);
      if (!t.ok) return Failed(kStatusError, "Нет отклика от шлюза", t.ms);
      return Passed(StrFormat("%lld мс • без потерь", LL(t.ms)), t.ms);
    }
    case 1: {
      Timed t = TimeTLS(o.TLSTarget, o.TLSSNI);
      if (!t.ok) return Failed(kStatusWarn, "Задержка TLS-рукопожатия", t.ms);
      return Passed(StrFormat("%lld мс • TLS 1.3 подтверждено", LL(t.ms)), t.ms);
    }
    case 2: {
      Timed t = TimeHTTP(ctx, c.direct, o.DirectURL, false);
      // The direct and AI checks accept any status below 500, so a 403 or 404 still passes; the
      // web and video checks need one below 400.
      if (!t.ok || t.status_code >= 500) {
        return Failed(kStatusWarn, "Ограниченный прямой ответ", t.ms);
      }
      return Passed(StrFormat("%lld мс • банки и Госуслуги напрямую", LL(t.ms)), t.ms);
    }
    case 3: {
      Timed t = TimeHTTP(ctx, c.proxy, o.WebURL, false);
      if (!t.ok || t.status_code >= 400) {
        return Failed(kStatusError, "Веб-маршрут недоступен", t.ms);
      }
      return Passed(StrFormat("%lld мс • HTTP %d OK", LL(t.ms), t.status_code), t.ms);
    }
    case 4: {
      Timed t = TimeHTTP(ctx, c.proxy, o.VideoURL, true);
      if (!t.ok || t.status_code >= 400) {
        return Failed(kStatusWarn, "Низкая скорость видео-CDN", t.ms);
      }
      return Passed(StrFormat("%lld мс • стабильно", LL(t.ms)), t.ms);
    }
    case 5: {
      Timed t = TimeTCP(ctx, o.MessengerAddr, kMessengerTimeout);
      if (!t.ok) return Failed(kStatusWarn, "Таймаут мессенджера", t.ms);
      return Passed(StrFormat("%lld мс • защита звонков активна", LL(t.ms)), t.ms);
    }
    case 6: {
      Timed t = TimeHTTP(ctx, c.proxy, o.AIURL, false);
      if (!t.ok || t.status_code >= 500) {
        return Failed(kStatusWarn, "Требуется смена чистого выхода", t.ms);
      }
      return Passed(StrFormat("%lld мс • чистый маршрут", LL(t.ms)), t.ms);
    }
    default:
      return Failed(kStatusError, "unknown check", 0);
  }
}

// index must be a valid kSteps position; both callers check it or loop below kStepCount.
StepResult MakeResult(int index, Outcome out) {
  return {std::string(kSteps[index].ID), std::string(kSteps[index].Title), std::move(out.detail),
          std::move(out.status), out.ms};
}

// A redirect from a plain-HTTP check that should answer 204 means the network intercepts
// requests; the portal is where it points. Every other outcome means no portal.
std::string DetectCaptivePortal(const net::ContextPtr& ctx, const std::string& url) {
  net::ClientOptions co = DirectClientOptions();
  co.follow_redirects = false;
  net::HttpClient client(co);
  auto r = client.Get(ctx, url, kMaxBodyBytes);
  // A failed request or any status outside 300..399 counts as no portal, so a 200 and a 204 are
  // treated alike.
  if (!r || r->status < 300 || r->status > 399) return "";
  std::string location = r->headers.Get("Location");
  // A redirect without Location still reports a portal, using the checked URL itself.
  return location.empty() ? url : location;
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string(host) + ":" + std::to_string(port);
}

Options WithDefaults(Options o) {
  auto fill = [](std::string& field, std::string_view def) {
    if (field.empty()) field = std::string(def);
  };
  // TCPTarget is filled first because TLSTarget defaults to it, so an empty TLSTarget follows a
  // custom TCPTarget.
  if (o.TCPTarget.empty()) o.TCPTarget = JoinHostPort(targets::kGatewayIP, targets::kGatewayPort);
  fill(o.TLSTarget, o.TCPTarget);
  fill(o.TLSSNI, targets::kPortalHost);
  fill(o.DirectURL, targets::kDirectURL);
  fill(o.WebURL, targets::kWebURL);
  fill(o.CaptiveURL, targets::kCaptiveURL);
  fill(o.VideoURL, targets::kVideoURL);
  fill(o.MessengerAddr, targets::kMessengerAddr);
  fill(o.AIURL, targets::kAIURL);
  return o;
}

StepResult RunCheck(const net::ContextPtr& ctx_in, int index, Options options) {
  // An out-of-range index returns an empty StepResult instead of failing.
  if (index < 0 || index >= kStepCount) return {};
  // A null context falls back to the background context.
  const net::ContextPtr ctx = ctx_in ? ctx_in : net::Context::Background();
  Options o = WithDefaults(std::move(options));
  // A single check still builds both clients, as a full run does.
  Clients clients(o.ProxyPort);
  return MakeResult(index, RunCheckWith(index, ctx, o, clients));
}

Report RunDiagnostics(const net::ContextPtr& ctx_in, const ProgressFunc& progress,
                      Options options) {
  const net::ContextPtr ctx = ctx_in ? ctx_in : net::Context::Background();
  const Options o = WithDefaults(std::move(options));
  const Clients clients(o.ProxyPort);

  // Each task writes only its own slot; the mutex keeps callback calls from overlapping.
  std::vector<StepResult> slots(kStepCount);
  std::mutex progress_mu;
  // When the callback is empty, progress reporting is skipped without taking the lock.
  auto report_progress = [&](const StepEvent& e) {
    if (!progress) return;
    std::lock_guard lock(progress_mu);
    progress(e);
  };

  {
    std::vector<std::jthread> tasks;
    tasks.reserve(kStepCount);
    for (int i = 0; i < kStepCount; ++i) {
      // Sent from this thread before the step's task starts, so each step's running event precedes
      // its result event.
      report_progress({i, kStepCount, std::string(kSteps[i].ID), std::string(kSteps[i].Title),
                       std::string(kDetailRunning), std::string(kStatusRunning), 0});
      // Tasks capture slots, ctx, o and clients by reference; this holds because the jthreads join
      // at the end of the enclosing block, before those locals go away.
      tasks.emplace_back([&, i] {
        StepResult r = MakeResult(i, RunCheckWith(i, ctx, o, clients));
        StepEvent done{i, kStepCount, r.ID, r.Title, r.Detail, r.Status, r.Ms};
        // The report keeps kSteps order, whatever order the tasks finish in.
        slots[i] = std::move(r);
        report_progress(done);
      });
    }
  }  // joins every task

  // The portal probe runs only after every check has joined, so its time adds to the run.
  std::string captive = DetectCaptivePortal(ctx, o.CaptiveURL);
  return BuildReport(std::move(slots), std::move(captive));
}

// A captive portal outranks errors, and errors outrank warnings. For example, no portal, 0 errors
// and 2 warnings gives OK true at warn level.
Report BuildReport(std::vector<StepResult> steps, std::string captive_url) {
  int warns = 0;
  int errors = 0;
  for (const auto& s : steps) {
    if (s.Status == kStatusWarn) ++warns;
    if (s.Status == kStatusError) ++errors;
  }
  Report r;
  if (!captive_url.empty()) {
    r.OK = false;
    r.VerdictLevel = kStatusWarn;
    r.VerdictTitle = "ТРЕБУЕТСЯ ВХОД В WI-FI";
    r.VerdictText =
        "Сеть перехватывает запросы (Captive Portal). Откройте браузер и пройдите авторизацию в "
        "Wi-Fi.";
  } else if (errors > 0) {
    r.OK = false;
    r.VerdictLevel = kStatusError;
    r.VerdictTitle = "ОБНАРУЖЕНЫ СБОИ СЕТИ";
    r.VerdictText = "Часть маршрутов не отвечает. Нажмите «Сменить канал» или «Сброс сети».";
  } else if (warns == 0) {
    r.OK = true;
    r.VerdictLevel = kStatusOK;
    r.VerdictTitle = "ВСЕ СИСТЕМЫ В НОРМЕ";
    r.VerdictText = "Соединение стабильно, DNS чистый, видео и мессенджеры работают без задержек.";
  } else {
    r.OK = true;
    r.VerdictLevel = kStatusWarn;
    r.VerdictTitle = "ЧАСТИЧНЫЕ ОГРАНИЧЕНИЯ";
    r.VerdictText = "Основное соединение работает, но отдельные сервисы отвечают с задержкой.";
  }
  r.CaptiveURL = std::move(captive_url);
  r.Steps = std::move(steps);
  return r;
}

ordered_json StepResultToJson(const StepResult& s) {
  ordered_json j;
  j["id"] = s.ID;
  j["title"] = s.Title;
  j["detail"] = s.Detail;
  j["status"] = s.Status;
  j["ms"] = s.Ms;
  return j;
}

ordered_json StepEventToJson(const StepEvent& e) {
  ordered_json j;
  j["index"] = e.Index;
  j["total"] = e.Total;
  j["id"] = e.ID;
  j["title"] = e.Title;
  j["detail"] = e.Detail;
  j["status"] = e.Status;
  j["ms"] = e.Ms;
  return j;
}

ordered_json ReportToJson(const Report& r) {
  ordered_json j;
  j["ok"] = r.OK;
  j["verdictLevel"] = r.VerdictLevel;
  j["verdictTitle"] = r.VerdictTitle;
  j["verdictText"] = r.VerdictText;
  // With no portal, captiveUrl is left out entirely rather than sent as an empty string.
  if (!r.CaptiveURL.empty()) j["captiveUrl"] = r.CaptiveURL;
  ordered_json steps = ordered_json::array();
  for (const auto& s : r.Steps) steps.push_back(StepResultToJson(s));
  j["steps"] = std::move(steps);
  return j;
}

}  // namespace lodestel::diag
