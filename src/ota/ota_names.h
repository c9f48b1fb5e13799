// ota: every name the update uses that differs between operating systems — the release
// manifest's keys for this platform's build — next to the names of the files it keeps beside the
// executable.
#pragma once

#include <string_view>

namespace lodestel::ota {

#ifdef _WIN32
inline constexpr std::string_view kManifestURLKey = "win_url";
inline constexpr std::string_view kManifestSHA256Key = "win_sha256";
inline constexpr std::string_view kManifestSizeKey = "win_size";
#else
inline constexpr std::string_view kManifestURLKey = "linux_url";
inline constexpr std::string_view kManifestSHA256Key = "linux_sha256";
inline constexpr std::string_view kManifestSizeKey = "linux_size";
#endif
inline constexpr std::string_view kManifestVersionKey = "version";

// Beside the executable: "<exe>.prev" is the build the last update replaced (rollback puts it
// back), "<exe>.bad" the build a rollback moved aside, ".ota-<random>.tmp" a download in progress.
inline constexpr std::string_view kBackupSuffix = ".prev";
inline constexpr std::string_view kSetAsideSuffix = ".bad";
inline constexpr std::string_view kTempPrefix = ".ota-";
inline constexpr std::string_view kTempSuffix = ".tmp";

}  // namespace lodestel::ota
