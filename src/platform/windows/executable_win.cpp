#include <windows.h>

#include <vector>

#include "base/win_util.h"
#include "platform/executable.h"

namespace lodestel::platform {

namespace {

std::string ReadModulePath() {
  // Long paths exceed MAX_PATH; grow until the name fits (at most 32767 characters).
  std::vector<wchar_t> buf(MAX_PATH);
  while (buf.size() <= 65536) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return WideToUtf8(std::wstring_view(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
  return {};
}

}  // namespace

std::string ExecutablePath() {
  static const std::string path = ReadModulePath();
  return path;
}

// The Windows build is a portable executable in the user's own folder and updates itself there.
bool ExecutableReplaceable(const std::string& path) { return !path.empty(); }

}  // namespace lodestel::platform
