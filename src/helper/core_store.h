// helper: which core binary the helper will run with CAP_NET_ADMIN. Only one from a store that
// root alone can change, whose bytes match the store's hash manifest. The check hashes the very
// descriptor that is later executed, so nothing swapped in after the check can run.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace lodestel::helper {

// The stores, first match wins: the one the package installs, then the one the helper fills.
inline constexpr const char* kPackageCoreStore = "/usr/lib/lodestel/core";
inline constexpr const char* kHelperCoreStore = "/var/lib/lodestel/core";
inline constexpr const char* kCoreName = "sing-box";
inline constexpr const char* kCoreManifestName = "bin_hashes.json";

// An open, checked core binary. Owns the descriptor (close-on-exec; executed by descriptor).
class TrustedCore {
 public:
  TrustedCore() = default;
  TrustedCore(int fd, std::string sha256, std::filesystem::path path)
      : fd_(fd), sha256_(std::move(sha256)), path_(std::move(path)) {}
  TrustedCore(TrustedCore&& o) noexcept;
  TrustedCore& operator=(TrustedCore&& o) noexcept;
  TrustedCore(const TrustedCore&) = delete;
  TrustedCore& operator=(const TrustedCore&) = delete;
  ~TrustedCore();

  int fd() const { return fd_; }
  const std::string& sha256() const { return sha256_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string sha256_;
  std::filesystem::path path_;
};

// Opens `store`/sing-box after checking: every directory from the root down to the store and the
// manifest and binary in it belong to root and nobody else may write them; no symbolic link on
// the way; the binary is a regular executable file; its SHA-256, read from the opened
// descriptor, is the manifest's entry for it. Every refusal names the path and the reason.
Result<TrustedCore> OpenTrustedCore(const std::filesystem::path& store);

}  // namespace lodestel::helper
