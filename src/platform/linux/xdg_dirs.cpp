/*
 * Resolves the home folder and the configuration folder from environment variables, falling back
 * to the password database for the home folder.
 */
#include "platform/linux/xdg_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace lodestel::platform {

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return h;
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r stores the entry's strings in `buf`. If 4096 bytes are too small it fails, and
  // HomeDir returns empty.
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

std::filesystem::path ConfigHome() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') return x;
  return std::filesystem::path(HomeDir()) / ".config";
}

}  // namespace lodestel::platform
