#include "backend/diag_service.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "backend/app_state.h"
#include "backend/backend.h"

namespace lodestel::backend {

namespace {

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

diag::Options DiagService::RunOptions(std::string_view status) const {
  diag::Options o = options_.targets;
  o.ProxyPort = status == kStatusConnected ? options_.proxy_port : 0;
  return o;
}

diag::Report DiagService::RunDiagnostics() {
  if (b_.Simulated()) return runSimulated();
  auto ctx = net::Context::WithTimeout(b_.OperationsContext(), options_.deadline);
  std::string status;
  {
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

}  // namespace lodestel::backend
