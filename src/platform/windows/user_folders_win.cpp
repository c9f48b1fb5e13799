/*
 * Returns USERPROFILE\Downloads when that is a directory, else USERPROFILE itself; an empty path
 * when the variable is unset or empty.
 */
#include <cstdlib>
#include <system_error>

#include "platform/user_folders.h"

namespace lodestel::platform {

std::filesystem::path DownloadsDir() {
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  if (profile == nullptr || *profile == L'\0') return {};
  std::filesystem::path home(profile);
  std::error_code ec;
  if (std::filesystem::is_directory(home / L"Downloads", ec)) return home / L"Downloads";
  return home;
}

}  // namespace lodestel::platform
