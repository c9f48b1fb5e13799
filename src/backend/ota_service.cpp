/*
 * Carries out the page's update operations through an OTAManager: checking, downloading and
 * applying with progress events, and rolling back. When mutations are blocked, each operation
 * returns a fixed simulated answer and leaves the executable alone. Otherwise DownloadAndApply
 * first runs CheckUpdate, then refuses a package-managed executable or an empty result, and only
 * then downloads. Its progress callback logs each stage once and emits every tick as an event. The
 * options can replace the manager, the executable path and the replaceability test. Otherwise the
 * backend's manager and the platform's answers are used.
 */
#include "backend/ota_service.h"

#include <chrono>
#include <string>
#include <utility>

#include "backend/app_state.h"
#include "backend/backend.h"
#include "backend/event_hub.h"
#include "platform/executable.h"
#include "platform/mutation.h"

namespace lodestel::backend {

namespace {

constexpr std::string_view kSimulatedMirror = "ZEV-Izarer (TLS)";
constexpr double kSimulatedSizeMB = 12.4;
constexpr std::string_view kSimulatedProgressMirror = "ZEV-Izarer";
constexpr std::string_view kSimulatedStage = "Тестовый режим";
constexpr double kSimulatedSpeedMbps = 50;

// Builds {ok, message}. The overload below adds a version.
ordered_json Reply(bool ok, std::string_view message) {
  ordered_json j;
  j["ok"] = ok;
  j["message"] = message;
  return j;
}

ordered_json Reply(bool ok, std::string_view message, std::string_view version) {
  ordered_json j = Reply(ok, message);
  j["version"] = version;
  return j;
}

}  // namespace

// The running version is reported as the latest with no update, so the page offers nothing to
// install.
ota::UpdateInfo SimulatedUpdateInfo() {
  ota::UpdateInfo info;
  info.OK = true;
  info.CurrentVersion = std::string(kAppVersion);
  info.LatestVersion = std::string(kAppVersion);
  info.HasUpdate = false;
  info.Mirror = std::string(kSimulatedMirror);
  info.SizeMB = kSimulatedSizeMB;
  info.CanRollback = false;
  return info;
}

OTAService::OTAService(Backend& backend, OTAServiceOptions options)
    : b_(backend), options_(std::move(options)) {}

// An isolated runtime is simulation too: the installed executable is never touched there.
bool OTAService::simulated() const { return platform::MutationsBlocked(b_.SmokeMode); }

std::string OTAService::executablePath() const {
  // An injected path callback takes precedence over the platform's answer.
  return options_.executable_path ? options_.executable_path() : platform::ExecutablePath();
}

bool OTAService::packageManaged(const std::string& exe) const {
  // True only for a known path that this user cannot replace.
  if (exe.empty()) return false;  // unknown: the apply reports that itself
  return !(options_.executable_replaceable ? options_.executable_replaceable(exe)
                                           : platform::ExecutableReplaceable(exe));
}

ota::OTAManager& OTAService::manager() const {
  return options_.manager != nullptr ? *options_.manager : b_.UpdateManager();
}

ota::UpdateInfo OTAService::CheckUpdate() {
  if (simulated()) return SimulatedUpdateInfo();
  const std::string exe = executablePath();
  // The deadline is a child of the operations context, and it is cancelled as soon as the check
  // returns, whatever the outcome.
  auto ctx = net::Context::WithTimeout(b_.OperationsContext(), options_.check_deadline);
  auto info = manager().CheckUpdate(ctx, exe);
  ctx->Cancel();
  if (!info) {
    // The page words the failure itself.
    ota::UpdateInfo failed;
    failed.CurrentVersion = std::string(kAppVersion);
    // PackageManaged is set even on a failed check, so DownloadAndApply can still report a
    // package-managed install.
    failed.PackageManaged = packageManaged(exe);
    return failed;
  }
  info->PackageManaged = packageManaged(exe);
  return std::move(*info);
}

ordered_json OTAService::DownloadAndApply() {
  if (simulated()) {
    b_.Events().Emit(
        kEventOtaProgress,
        ota::OTAProgressToJson({100, kSimulatedSpeedMbps, std::string(kSimulatedProgressMirror),
                                std::string(kSimulatedStage)}));
    // A single 100% progress event and the notice for the running version stand in for a real
    // download.
    b_.Notices().UpdateReady(kAppVersion);
    return Reply(true, kOTASimulatedApplyMessage, kAppVersion);
  }
  // Checks again rather than trusting an earlier check. The package-managed test comes first, so
  // it wins even when the check failed.
  ota::UpdateInfo info = CheckUpdate();
  // A build it cannot put in place is not downloaded at all.
  if (info.PackageManaged) {
    b_.Log().Write("update", "not applied: the package manager owns the executable");
    return Reply(false, kOTAPackageManagedMessage);
  }
  // An empty download URL counts as no update. The log tells a failed check apart from an
  // up-to-date one.
  if (!info.OK || !info.HasUpdate || info.DownloadURL.empty()) {
    b_.Log().Write("update", info.OK ? "no newer version" : "check failed");
    return Reply(false, kOTANoUpdateMessage);
  }
  b_.Log().Write("update", "downloading " + info.LatestVersion + " from " + info.DownloadURL);
  const auto started = std::chrono::steady_clock::now();
  auto ctx = net::Context::WithTimeout(b_.OperationsContext(), options_.apply_deadline);
  // last_stage lives in the mutable lambda for this one download, so a stage is logged once when
  // it first appears, while every tick still goes out as an event.
  Status st = manager().DownloadAndApply(
      ctx, info.DownloadURL, info.SHA256, executablePath(),
      [this, last_stage = std::string()](int percent, const std::string& url,
                                         std::string_view stage, double speed) mutable {
        // Each stage once, not every progress tick.
        if (stage != last_stage) {
          last_stage = std::string(stage);
          b_.Log().Write("update", "stage: " + last_stage + " (" + url + ")");
        }
        b_.Events().Emit(kEventOtaProgress,
                         ota::OTAProgressToJson({percent, speed, url, std::string(stage)}));
      });
  ctx->Cancel();
  // Elapsed time covers the whole download and apply, measured from before the context was
  // created.
  const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  if (!st) {
    b_.Log().Write("update", "failed after " + std::to_string(ms) + " ms: " + st.error().message());
    return Reply(false, st.error().message());
  }
  b_.Log().Write("update", info.LatestVersion + " in place after " + std::to_string(ms) +
                               " ms; runs from the next start");
  // The notice goes out only after success, and Notifications shows it once per version.
  b_.Notices().UpdateReady(info.LatestVersion);
  return Reply(true, kOTAAppliedMessage, info.LatestVersion);
}

ordered_json OTAService::RollbackPrev() {
  if (simulated()) return Reply(true, kOTASimulatedRollbackMessage, kAppVersion);
  Status st = manager().RollbackPrev(executablePath());
  b_.Log().Write("update", st ? std::string("rolled back to the previous executable")
                              : "rollback failed: " + st.error().message());
  if (!st) return Reply(false, st.error().message());
  // A successful rollback reports kAppVersion, the version of the running build.
  return Reply(true, kOTARolledBackMessage, kAppVersion);
}

}  // namespace lodestel::backend
