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

}  // namespace lodestel::platform
