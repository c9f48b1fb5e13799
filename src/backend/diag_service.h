// backend: DiagService, the diagnostics operations the pages call — the connectivity run (real or
// simulated), the DNS flush and the emergency network reset.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json_util.h"
#include "diag/diag.h"
#include "platform/dns_flush.h"
#include "proxycore/config_gen.h"

namespace lodestel::backend {

class Backend;

inline constexpr std::string_view kResetSimulatedMessage =
    "Тестовый режим: сетевые настройки системы не затронуты";
inline constexpr std::string_view kSupportSavedMessage = "Отчёт для поддержки сохранён: %s";
inline constexpr std::string_view kSupportNotSavedMessage =
    "Отчёт не сохранён (%s). Его можно скопировать.";
inline constexpr std::string_view kSupportFilePrefix = "lodestel-support-";
inline constexpr std::string_view kResetDoneMessage = "Сетевые настройки и прокси безопасно сброшены";

struct DiagServiceOptions {
  // The targets of a real run (empty fields: the built-in defaults). ProxyPort is ignored: the
  // run chooses it from the connection status.
  diag::Options targets;
  // The core's local HTTP listener, used by the proxied checks while connected.
  int proxy_port = proxycore::kHTTPInboundPort;
  std::chrono::milliseconds deadline{12000};
  // Pause between a simulated step's start and finish.
  std::chrono::milliseconds simulated_step_delay{60};
};

class DiagService {
 public:
  explicit DiagService(Backend& backend, DiagServiceOptions options = {});

  // Runs the checks (simulated in simulation mode or an isolated runtime), emitting every step as "zelq:diag-step";
  // returns when the run is over. Runs requested at the same time are independent.
  diag::Report RunDiagnostics();
  // The options of a real run for a connection status: through the core's proxy only when
  // exactly "connected", otherwise direct.
  diag::Options RunOptions(std::string_view status) const;

  // Clears the system DNS cache; skipped in simulation mode or an isolated runtime.
  platform::FlushResult FlushDNS();
  // Ends the connection ("disconnected", the kill switch's hold cleared, the core stopped),
  // restores (or switches off) the system proxy, then flushes DNS; never fails: {ok, message}.
  ordered_json EmergencyResetNetwork();

  // The support report: versions (app, core, system, desktop, proxy back end), the connection,
  // the settings, the last diagnostics run and the log, every secret masked.
  std::string SupportReportText();
  // Saves the report as lodestel-support-<time>.txt in `dir` (empty: the user's downloads
  // folder) when `save`; never fails: {ok, path, text, message}, the text also on a failed save
  // so the page can still copy it.
  ordered_json SupportReport(const std::string& dir, bool save);

 private:
  diag::Report runSimulated();
  diag::Report runReal();

  Backend& b_;
  const DiagServiceOptions options_;
  std::mutex last_mu_;
  ordered_json last_report_;  // last_mu_: null until a run ends
};

// The fixed report of a simulated run.
diag::Report SimulatedReport();

}  // namespace lodestel::backend
