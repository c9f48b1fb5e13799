// backend: OTAService, the update operations the pages call — check, download and apply with
// progress events, rollback — with fixed answers in simulation mode.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/json_util.h"
#include "ota/ota_manager.h"

namespace lodestel::backend {

class Backend;

inline constexpr std::string_view kOTAAppliedMessage = "Обновление проверено по SHA-256";
inline constexpr std::string_view kOTANoUpdateMessage = "Обновлений не найдено";
inline constexpr std::string_view kOTARolledBackMessage = "Восстановлена предыдущая версия";
inline constexpr std::string_view kOTASimulatedApplyMessage =
    "Тестовый режим: обновление не применяется";
inline constexpr std::string_view kOTASimulatedRollbackMessage = "Тестовый режим: откат пропущен";
inline constexpr std::string_view kOTAPackageManagedMessage =
    "Обновления устанавливаются через менеджер пакетов системы";

struct OTAServiceOptions {
  // Null: the backend's update manager.
  ota::OTAManager* manager = nullptr;
  // The running executable's path, empty when unknown. Null: the platform's answer.
  std::function<std::string()> executable_path;
  // Whether this user may replace the executable at a path. Null: the platform's answer.
  std::function<bool(const std::string&)> executable_replaceable;
  std::chrono::milliseconds check_deadline{8000};
  // The client's own limit still bounds the transfer.
  std::chrono::milliseconds apply_deadline{120000};
};

class OTAService {
 public:
  explicit OTAService(Backend& backend, OTAServiceOptions options = {});

  // On any failure only CurrentVersion is set (so OK is false).
  ota::UpdateInfo CheckUpdate();
  // {ok, message[, version]}; progress goes out as "zelq:ota-progress" events.
  ordered_json DownloadAndApply();
  // {ok, message[, version]}.
  ordered_json RollbackPrev();

 private:
  bool simulated() const;
  std::string executablePath() const;
  // A known executable that this user cannot replace: a package manager's install.
  bool packageManaged(const std::string& exe) const;
  ota::OTAManager& manager() const;

  Backend& b_;
  const OTAServiceOptions options_;
};

// The check's fixed answer in simulation mode.
ota::UpdateInfo SimulatedUpdateInfo();

}  // namespace lodestel::backend
