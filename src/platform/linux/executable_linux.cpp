#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/executable.h"

namespace lodestel::platform {

namespace {

std::string ReadSelfExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.string();
}

}  // namespace

std::string ExecutablePath() {
  static const std::string path = ReadSelfExe();
  return path;
}

bool ExecutableReplaceable(const std::string& path) {
  if (path.empty()) return false;
  // The update renames files in the folder; the file itself must be ours to replace too.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (::access(dir.empty() ? "." : dir.c_str(), W_OK | X_OK) != 0) return false;
  return ::access(path.c_str(), W_OK) == 0 || errno == ENOENT;
}

}  // namespace lodestel::platform
