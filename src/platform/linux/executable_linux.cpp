#include <filesystem>
#include <system_error>

#include "platform/executable.h"

namespace lodestel::platform {

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return p.string();
}

}  // namespace lodestel::platform
