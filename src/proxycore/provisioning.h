// proxycore: finding the installed core binaries, and on first run downloading the core archive
// named by the signed release manifest, checking its SHA-256 and unpacking the expected files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/context.h"
#include "net/http_client.h"

namespace lodestel::proxycore {

// The names of the core bundle on this operating system, kept together so that no other code
// spells them. On Linux the executables carry no ".exe" and the release manifest's archive keys
// say "linux_zip" where the Windows build says "windows_zip".
struct CoreBundleNames {
  std::string_view bin_dir;         // "bin"
  std::string_view core;            // "sing-box": the executable that is started
  std::string_view second;          // "xray": extracted and hashed, never started
  std::string_view hash_manifest;   // "bin_hashes.json"
  std::string_view zip_key;         // "linux_zip": downloads.<zip_key>.{file_name,url,sha256}
  std::string_view zip_name_key;    // "linux_zip_name"
  std::string_view zip_sha256_key;  // "linux_zip_sha256"
  std::string_view data_dir;        // "Lodestel", under the local data root
  std::string_view data_root_env;   // "XDG_DATA_HOME" (default ~/.local/share)
};
extern const CoreBundleNames kCoreBundle;

// Read limits of the mirrors' answers.
inline constexpr std::uint64_t kLatestJsonReadLimit = 128 * 1024;
inline constexpr std::uint64_t kCoreArchiveReadLimit = 150ull * 1024 * 1024;

// The core executable and its hash manifest (in the same directory, whether or not it exists).
struct CoreBinaries {
  std::filesystem::path executable;
  std::filesystem::path manifest;
};

// Where to look for an installed core.
struct CoreSearch {
  std::string executable_path;  // this program; empty when unknown
  std::string runtime_dir;      // empty when not set
};

// The candidate "bin" directories in search order: beside the executable; the runtime directory
// and its parent; <data root>/Lodestel. The current directory is never searched.
std::vector<std::filesystem::path> CoreSearchDirs(const CoreSearch& search);

// The first candidate holding the core executable as a non-directory, or
// "не найден bin/sing-box рядом с программой".
Result<CoreBinaries> resolveCoreBinaries(const CoreSearch& search);

// What first-run provisioning needs from the backend.
struct ProvisioningOptions {
  CoreSearch search;
  // The update manager's mirror list; empty: the build's mirror list.
  std::vector<std::string> mirrors;
  // The update manager's client; null: a new client with a 90 s limit, direct connections.
  std::shared_ptr<const net::HttpClient> client;
  // Key for the release manifest's signature (standard Base64 of its DER SPKI); empty: the
  // build's key.
  std::string public_key;
  // Progress shown under the dial while the core downloads ("zelq:probe-progress").
  std::function<void(int step, int total, std::string_view label, double progress)> progress;
};

// The installed binaries; when none are found, reports progress, downloads and extracts the core
// into <runtime>/bin and searches again. Errors reach the user as they are.
Result<CoreBinaries> ensureCoreBinaries(const net::ContextPtr& ctx,
                                        const ProvisioningOptions& options);

// Walks the mirrors in order: GET <mirror>/releases/latest.json (128 KiB, signature required),
// takes the archive URL and SHA-256 from it and runs downloadAndExtractZip; the first success
// ends the walk. Fails with "нет зеркал для загрузки ядра VPN", "не удалось создать каталог
// ядра: %w" or "не удалось загрузить ядро VPN: %w" around the last mirror's error.
Status downloadAndExtractCoreBinaries(const net::ContextPtr& ctx,
                                      const std::vector<std::string>& mirrors,
                                      const net::HttpClient& client,
                                      const std::filesystem::path& runtime_dir,
                                      const std::filesystem::path& dest_dir,
                                      std::string_view public_key);

// Removes what a download or an extraction cut short by a kill left behind: the archive's
// ".core-bundle-<hex>.zip.tmp" in `runtime_dir` and ".<name>.<hex>.tmp" in `runtime_dir`/bin.
// Only for the one running instance, before it provisions: nothing else writes there then.
void RemoveStaleCoreDownloads(const std::filesystem::path& runtime_dir);

// Streams the archive at `url` (150 MiB at most) into a temporary file in `runtime_dir` while
// hashing it, checks the hash against `expected_sha256` (case ignored), and writes the bundle's
// entries into `dest_dir` atomically with their modes; generates the hash manifest when the
// archive brings none. The temporary file never survives. Errors: "zip HTTP %d",
// "ошибка целостности SHA-256 архива ядра", "повреждённый ZIP архив ядра: %w",
// "в архиве отсутствует bin/sing-box", and entry read/write errors unchanged.
Status downloadAndExtractZip(const net::ContextPtr& ctx, const net::HttpClient& client,
                             const std::string& url, std::string_view expected_sha256,
                             const std::filesystem::path& runtime_dir,
                             const std::filesystem::path& dest_dir);

}  // namespace lodestel::proxycore
