/*
 * Runs the diagnostics, real or simulated, and builds the support report. RunDiagnostics picks the
 * run from Backend::Simulated, streams each step to the page as a step event, keeps the last
 * report as JSON under last_mu_ and logs the verdict; SupportReportText reads that JSON back
 * later. The real run and the core-version query use contexts derived from the backend's
 * operations context, so Shutdown cancels them. Backend fields are copied under a shared lock that
 * is released before any slow work.
 */
#include "backend/diag_service.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "backend/app_state.h"
#include "backend/backend.h"
#include "backend/log_masking.h"
#include "base/file_util.h"
#include "base/strings.h"
#include "platform/system_info.h"
#include "platform/user_folders.h"
#include "settings/settings.h"

namespace lodestel::backend {

namespace {

// One row of the simulated table: the detail text and the time in milliseconds reported for a
// step.
struct SimulatedStep {
  std::string_view detail;
  std::int64_t ms;
};

// Details and times of the simulated steps, in table order.
constexpr SimulatedStep kSimulatedSteps[diag::kStepCount] = {
    {"38 мс • без потерь", 38},
    {"uTLS(chrome) • подтверждено", 42},
    {"19 мс • банки и Госуслуги напрямую", 19},
    {"64 мс • HTTP/2 OK", 64},
    {"28.4 Мбит/с • стабильно", 55},
    {"52 мс • защита звонков активна", 52},
    {"71 мс • чистый маршрут", 71},
};

}  // namespace

// Pairs each of the kStepCount steps with the table row of the same index, always with OK status,
// so the table must follow the order of diag::kSteps.
diag::Report SimulatedReport() {
  std::vector<diag::StepResult> steps;
  for (int i = 0; i < diag::kStepCount; ++i) {
    steps.push_back({std::string(diag::kSteps[i].ID), std::string(diag::kSteps[i].Title),
                     std::string(kSimulatedSteps[i].detail), std::string(diag::kStatusOK),
                     kSimulatedSteps[i].ms});
  }
  return diag::BuildReport(std::move(steps), "");
}

DiagService::DiagService(Backend& backend, DiagServiceOptions options)
    : b_(backend), options_(std::move(options)) {}

// The targets come unchanged from the service options; the proxy port is passed only while
// connected, e.g. status "connecting" gives ProxyPort 0.
diag::Options DiagService::RunOptions(std::string_view status) const {
  diag::Options o = options_.targets;
  o.ProxyPort = status == kStatusConnected ? options_.proxy_port : 0;
  return o;
}

diag::Report DiagService::RunDiagnostics() {
  diag::Report report = b_.Simulated() ? runSimulated() : runReal();
  {
    // Kept as JSON under last_mu_ because SupportReportText reads it from another call.
    std::lock_guard lock(last_mu_);
    last_report_ = diag::ReportToJson(report);
  }
  b_.Log().Write("diag", "run: " + report.VerdictLevel + ", " + report.VerdictTitle);
  return report;
}

diag::Report DiagService::runReal() {
  // Derived from the operations context, so Shutdown cancels a run, and bounded by
  // options_.deadline.
  auto ctx = net::Context::WithTimeout(b_.OperationsContext(), options_.deadline);
  std::string status;
  {
    // The status is copied and the lock dropped before the run, which can last up to the deadline.
    std::shared_lock lock(b_.mu_);
    status = b_.status_;
  }
  diag::Report report = diag::RunDiagnostics(
      ctx,
      [this](const diag::StepEvent& e) {
        b_.Events().Emit(kEventDiagStep, diag::StepEventToJson(e));
      },
      RunOptions(status));
  ctx->Cancel();
  return report;
}

diag::Report DiagService::runSimulated() {
  diag::Report report = SimulatedReport();
  // Each step is sent twice: first as running with 0 ms, then after the configured delay with its
  // final detail, status and time.
  for (int i = 0; i < diag::kStepCount; ++i) {
    const diag::StepResult& s = report.Steps[i];
    b_.Events().Emit(kEventDiagStep, diag::StepEventToJson({i, diag::kStepCount, s.ID, s.Title,
                                                            std::string(diag::kDetailRunning),
                                                            std::string(diag::kStatusRunning), 0}));
    std::this_thread::sleep_for(options_.simulated_step_delay);
    b_.Events().Emit(kEventDiagStep, diag::StepEventToJson({i, diag::kStepCount, s.ID, s.Title,
                                                            s.Detail, s.Status, s.Ms}));
  }
  return report;
}

platform::FlushResult DiagService::FlushDNS() { return platform::FlushDNS(b_.SmokeMode); }

ordered_json DiagService::EmergencyResetNetwork() {
  // Through the engine: the connection ends and the kill switch's hold is cleared before the
  // proxy is restored, so the dial never claims a connection (or a held proxy) that the reset
  // took away. The kill switch setting itself stays as the user chose it.
  b_.VPN().ResetNetwork();
  (void)platform::FlushDNS(b_.SmokeMode);
  ordered_json j;
  j["ok"] = true;
  // An isolated runtime leaves the machine alone too; the reply must not claim a reset then.
  j["message"] = b_.Simulated() ? kResetSimulatedMessage : kResetDoneMessage;
  return j;
}

namespace {

constexpr auto kCoreVersionDeadline = std::chrono::seconds(2);

std::string TimeStamp(const char* format) { return FormatLocalTime(std::time(nullptr), format); }

std::string DesktopName() {
  if (platform::CurrentSystem().kind == platform::kSystemWindows) return "Windows shell";
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  return d != nullptr && *d ? d : "unknown (XDG_CURRENT_DESKTOP unset)";
}

}  // namespace

std::string DiagService::SupportReportText() {
  std::string status, route;
  proxycore::ClashClientPtr clash;
  json settings_doc;
  {
    std::shared_lock lock(b_.mu_);
    status = b_.status_;
    route = b_.router_->ActiveTag();
    clash = b_.clash_;
    settings_doc = ParseJsonLenient(settings::EncodeSettings(b_.settings_));
  }
  std::string core = "not running";
  if (b_.Simulated()) {
    core = "not started (simulation)";
  } else if (clash) {
    // The query is capped at two seconds and also ends at Shutdown through the operations context.
    auto ctx = net::Context::WithTimeout(b_.OperationsContext(), kCoreVersionDeadline);
    auto v = clash->Version(ctx);
    ctx->Cancel();
    core = v ? *v : "running, version not read: " + v.error().message();
  }
  ordered_json last;
  {
    std::lock_guard lock(last_mu_);
    last = last_report_;
  }
  const platform::SystemInfo& sys = platform::CurrentSystem();
  std::string out;
  out += "Lodestel Desktop: support report\n";
  out += "created: " + TimeStamp("%Y-%m-%d %H:%M:%S %z") + "\n\n";
  out += "== versions ==\n";
  out += "app: " + std::string(kAppVersion) + (b_.Simulated() ? " (simulation)" : "") + "\n";
  out += "core: " + core + "\n";
  out += "system: " + sys.name + " (" + sys.kind + ")\n";
  out += "desktop: " + DesktopName() + "\n";
  out += "system proxy back end: " + std::string(b_.proxy_->ProxyControl()) + "\n\n";
  out += "== connection ==\n";
  out += "status: " + status + "\nroute: " + (route.empty() ? "-" : route) + "\n\n";
  out += "== settings (secrets masked) ==\n";
  // Secret members of the settings are masked here, before the whole text is masked again with the
  // log's secrets.
  out += MaskSecretMembers(settings_doc).dump(2) + "\n\n";
  out += "== last diagnostics ==\n";
  out += (last.is_null() ? std::string("not run since the app started") : last.dump(2)) + "\n\n";
  out += "== log ==\n";
  out += b_.Log().ReadAll();
  // Whatever a section quoted, the log's secrets and secret-shaped values never leave.
  return b_.Log().Mask(out);
}

ordered_json DiagService::SupportReport(const std::string& dir, bool save) {
  ordered_json j;
  const std::string text = SupportReportText();
  // Without save nothing is written: ok is true, path and message are empty and only the text is
  // returned.
  if (!save) {
    j["ok"] = true;
    j["path"] = "";
    j["text"] = text;
    j["message"] = "";
    return j;
  }
  // An empty dir means the Downloads folder; the file name is the prefix plus the local time as
  // year, month and day, a dash, then hour, minute and second.
  std::filesystem::path folder = dir.empty() ? platform::DownloadsDir() : PathFromUtf8(dir);
  const std::filesystem::path path =
      folder / (std::string(kSupportFilePrefix) + TimeStamp("%Y%m%d-%H%M%S") + ".txt");
  // An empty folder fails without writing; otherwise the file is written atomically with
  // kPermFile.
  Status st = folder.empty() ? Status(Fail("support report: no folder to save in"))
                             : AtomicWriteFile(path, text, kPermFile);
  const std::string shown = PathToUtf8(path);
  // Both outcomes are logged, and the text is returned either way so the page can still show it.
  b_.Log().Write("diag", st ? "support report saved: " + shown
                            : "support report not saved: " + st.error().message());
  j["ok"] = st.has_value();
  j["path"] = st ? shown : "";
  j["text"] = text;
  j["message"] = st ? StrFormat(std::string(kSupportSavedMessage).c_str(), shown.c_str())
                    : StrFormat(std::string(kSupportNotSavedMessage).c_str(),
                                st.error().message().c_str());
  return j;
}

}  // namespace lodestel::backend
