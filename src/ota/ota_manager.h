// ota: the update manager — reads the mirrors' signed release manifest, downloads a new build of
// the running executable while hashing it, swaps it in keeping the old one as a backup, and puts
// the backup back on request. The running program is never restarted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/json_util.h"
#include "lodestel/build_settings.h"
#include "net/context.h"
#include "net/http_client.h"

namespace lodestel::ota {

// The running build's version: compared with the manifest's and reported by every check.
inline constexpr std::string_view kCurrentVersion = build::kVersion;

inline constexpr std::string_view kManifestPath = "/releases/latest.json";
inline constexpr std::uint64_t kMaxManifestBytes = 65536;
// The download's read limit: far above any build of this program; a longer body is cut and then
// fails its digest.
inline constexpr std::uint64_t kMaxDownloadBytes = 512ull * 1024 * 1024;
inline constexpr std::size_t kDownloadChunkBytes = 32768;
// One request to a mirror, body included.
inline constexpr std::chrono::seconds kHTTPTimeout{30};

inline constexpr std::string_view kStageDownloading = "Загрузка…";
inline constexpr std::string_view kStageVerifying = "Проверка SHA-256…";
inline constexpr std::string_view kStageReady = "Готово к перезапуску";

inline constexpr std::string_view kNoMirrorsText = "ota: no mirrors available";
inline constexpr std::string_view kMismatchText = "ota sha256 mismatch";
inline constexpr std::string_view kNoExecutableText = "ota: executable path unknown";
inline constexpr std::string_view kBusyText =
    "ota: another update or rollback is already in progress";

// The reply of a check.
struct UpdateInfo {
  bool OK = false;
  std::string CurrentVersion;
  std::string LatestVersion;
  bool HasUpdate = false;
  std::string Mirror;       // the base address of the mirror that answered, as listed
  std::string DownloadURL;  // omitted from the JSON when empty
  double SizeMB = 0;
  std::string SHA256;
  bool CanRollback = false;
  // The executable belongs to the system's package manager and is never replaced by an apply;
  // set by the caller that knows the executable.
  bool PackageManaged = false;
};
// {ok, currentVersion, latestVersion, hasUpdate, mirror, downloadUrl?, sizeMb, sha256,
// canRollback, packageManaged?}; packageManaged only when true
ordered_json UpdateInfoToJson(const UpdateInfo& info);

// One progress report of a download, as the pages receive it.
struct OTAProgress {
  int percent = 0;
  double speedMbps = 0;
  std::string mirror;  // the download address
  std::string stage;
};
ordered_json OTAProgressToJson(const OTAProgress& p);

// Called after every chunk and at the verify and ready stages, on the downloading thread.
using ProgressFunc = std::function<void(int percent, const std::string& url, std::string_view stage,
                                        double speed_mbps)>;

// Renames a file, replacing nothing that is in the way on failure. Replaceable so tests can make
// one rename fail.
using RenameFunc = std::function<std::error_code(const std::filesystem::path& from,
                                                 const std::filesystem::path& to)>;

std::filesystem::path BackupPath(const std::filesystem::path& exe);
std::filesystem::path SetAsidePath(const std::filesystem::path& exe);

// The manager's client: kHTTPTimeout for a whole request and a direct connection pool of its own.
net::ClientOptions OTAClientOptions();

struct OTAManagerOptions {
  // Base addresses, tried in this order.
  std::vector<std::string> mirrors;
  // Verifies "latest.json" (standard Base64 DER SubjectPublicKeyInfo); empty: the service's key.
  std::string public_key;
  // Null: a client with OTAClientOptions().
  std::shared_ptr<net::HttpClient> client;
  // Null: std::filesystem::rename.
  RenameFunc rename;
};

class OTAManager {
 public:
  explicit OTAManager(OTAManagerOptions options);
  OTAManager(const OTAManager&) = delete;
  OTAManager& operator=(const OTAManager&) = delete;

  // Walks the mirrors for a signed manifest. `exe_path` (may be empty) only decides
  // CanRollback. Errors: the last mirror's ("ota <mirror> status=<code>", a transport error, a
  // signature error or "ota <mirror> invalid manifest: ..."), or kNoMirrorsText.
  Result<UpdateInfo> CheckUpdate(const net::ContextPtr& ctx, const std::string& exe_path) const;

  // Downloads `url` into a temporary file beside `exe_path`, checks it against `expected_sha256`
  // (blanks around it and letter case ignored; empty never matches) and swaps it in, the old
  // executable becoming the backup. On any failure the executable is where it was, whole, and
  // the temporary file is gone. Errors: transport errors unchanged, "ota download HTTP <code>",
  // the integrity error wrapped as "<integrity>: ota sha256 mismatch", file-system errors,
  // kBusyText while another apply or rollback runs.
  Status DownloadAndApply(const net::ContextPtr& ctx, const std::string& url,
                          const std::string& expected_sha256, const std::string& exe_path,
                          const ProgressFunc& progress);

  // Puts the backup back in place of the executable. Errors: "ota rollback: backup not found:
  // <cause>", file-system errors, kBusyText while another apply or rollback runs.
  Status RollbackPrev(const std::string& exe_path);

 private:
  Status applyLocked(const net::ContextPtr& ctx, const std::string& url,
                     const std::string& expected_sha256, const std::filesystem::path& exe,
                     const ProgressFunc& progress);
  Status rollbackLocked(const std::filesystem::path& exe);
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) const;

  const std::vector<std::string> mirrors_;
  const std::string public_key_;
  const std::shared_ptr<net::HttpClient> client_;
  const RenameFunc rename_;
  // Set while an apply or a rollback moves files: a second one is refused, never interleaved.
  std::atomic<bool> busy_{false};
};

// The service's mirrors and key, and a client with OTAClientOptions().
std::unique_ptr<OTAManager> NewOTAManager();

}  // namespace lodestel::ota
