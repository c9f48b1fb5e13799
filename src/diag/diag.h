// diag: the connectivity diagnostics — seven network checks run at once, progress events as they
// start and finish, a captive-portal probe and a one-line verdict.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_util.h"
#include "net/context.h"

namespace lodestel::diag {

inline constexpr std::string_view kStatusOK = "ok";
inline constexpr std::string_view kStatusWarn = "warn";
inline constexpr std::string_view kStatusError = "error";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kDetailRunning = "Проверка…";

inline constexpr int kStepCount = 7;

// Time limits of the checks and clients.
inline constexpr std::chrono::milliseconds kTCPTimeout{3000};
inline constexpr std::chrono::milliseconds kTLSTimeout{3500};
inline constexpr std::chrono::milliseconds kMessengerTimeout{2500};
inline constexpr std::chrono::milliseconds kProxyClientTimeout{4000};
inline constexpr std::chrono::milliseconds kDirectClientTimeout{3000};

// Every HTTP check reads at most this much body; the video check asks for just this range.
inline constexpr std::uint64_t kMaxBodyBytes = 128 * 1024;

// One finished step.
struct StepResult {
  std::string ID;
  std::string Title;
  std::string Detail;
  std::string Status;  // "ok", "warn" or "error"
  std::int64_t Ms = 0;  // time measured; for a failed step, the time until it failed
};

// A progress event: a step started (status "running") or finished.
struct StepEvent {
  int Index = 0;
  int Total = kStepCount;
  std::string ID;
  std::string Title;
  std::string Detail;
  std::string Status;
  std::int64_t Ms = 0;
};

struct Report {
  bool OK = false;
  std::string VerdictLevel;
  std::string VerdictTitle;
  std::string VerdictText;
  std::string CaptiveURL;        // empty: no portal found
  std::vector<StepResult> Steps;  // always seven, in table order
};

// What a run checks; an empty field takes the default of targets.h.
struct Options {
  std::string TCPTarget;      // "host:port", "[v6]:port"
  std::string TLSTarget;      // default: TCPTarget
  std::string TLSSNI;
  std::string DirectURL;
  std::string WebURL;
  std::string CaptiveURL;
  std::string VideoURL;
  std::string MessengerAddr;  // "host:port"
  std::string AIURL;
  // Port of the local HTTP proxy on 127.0.0.1 for the web, video and AI checks; 0: direct.
  int ProxyPort = 0;
};

// The step ids and titles, in table order.
struct StepDef {
  std::string_view ID;
  std::string_view Title;
};
inline constexpr std::array<StepDef, kStepCount> kSteps = {{
    {"tcp", "TCP-соединение до шлюза"},
    {"tls", "TLS-рукопожатие и сертификат"},
    {"direct", "Прямой доступ РФ-сервисов"},
    {"web", "Веб-маршрут (HTTPS 204)"},
    {"video", "Потоковое видео (CDN)"},
    {"messenger", "Мессенджеры и звонки"},
    {"ai", "Чистый выход для ИИ-сервисов"},
}};

// Called for each start and finish event; never twice at the same time within one run.
using ProgressFunc = std::function<void(const StepEvent&)>;

// Empty fields replaced by the defaults.
Options WithDefaults(Options o);

// Runs the seven checks at once, then the captive-portal probe, and builds the report. Blocks
// until all are done; a check still running when `ctx` ends is cancelled and reported as failed
// (the TLS handshake keeps its own limit instead). Never fails. `progress` may be empty.
Report RunDiagnostics(const net::ContextPtr& ctx, const ProgressFunc& progress, Options options);

// Runs the check at `index` (0..6) by itself, with the client a run would give it.
StepResult RunCheck(const net::ContextPtr& ctx, int index, Options options);

// The verdict for finished steps and the captive-portal probe's result (empty: none found).
Report BuildReport(std::vector<StepResult> steps, std::string captive_url);

// "host:port" with the host in brackets when it is an IPv6 address.
std::string JoinHostPort(std::string_view host, int port);

ordered_json StepResultToJson(const StepResult& s);
ordered_json StepEventToJson(const StepEvent& e);
// "captiveUrl" is left out when empty.
ordered_json ReportToJson(const Report& r);

}  // namespace lodestel::diag
