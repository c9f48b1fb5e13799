// The Windows side of the engine rig: the user's proxy in this user's registry (switched off for
// the run and put back afterwards), the local data root in the session's home, a core killed
// from outside by handle, and no file modes in archives.
#pragma once

#include <stdlib.h>
#include <windows.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "fakecore_process.h"
#include "proxy_settings_util_win.h"
#include "test_support.h"

namespace lodestel::backend {

// For the life of the object: the core search's data root under `home` (no core installed by an
// earlier run is found there), no isolated runtime (which would turn simulation mode on), and
// the user's proxy switched off; the proxy values are put back on destruction.
class DesktopSession {
 public:
  explicit DesktopSession(const std::filesystem::path& home) : saved_(win_proxy::Read()) {
    // Wide, since the product reads path variables as UTF-16; the C runtime passes them on to
    // the core it starts.
    _wputenv_s(L"LOCALAPPDATA", (home / "data").c_str());
    _wputenv_s(L"ZELQ_RUNTIME_DIR", L"");  // empty removes it
    win_proxy::Write({0u, std::string(), saved_.override_list});
  }
  ~DesktopSession() { win_proxy::Write(saved_); }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

 private:
  win_proxy::Values saved_;
};

// Windows keeps no file modes in its archives.
inline void MarkExecutableEntry(zip_t*, zip_uint64_t) {}

// KillCoreFromOutside ends the core with an access violation's status, as a crash would.
inline constexpr DWORD kCoreCrashStatus = 0xC0000005;
// How the engine words that end.
inline constexpr const char* kKilledCoreExit = "код завершения 0xC0000005";

inline bool KillCoreFromOutside(std::uint32_t pid) {
  HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
  if (h == nullptr) return false;
  const bool ok = ::TerminateProcess(h, kCoreCrashStatus) != 0;
  ::CloseHandle(h);
  return ok;
}

// A core that starts and keeps running but never answers its control API: the double with its
// API switched off (Windows runs no shell scripts), for as long as the object lives.
struct SilentCore {
  std::string bytes = testing::ReadTextFile(fakecore::FakeCoreProcess::ExecutablePath());
  testing::ScopedEnv no_api{"LODESTEL_FAKECORE_NO_API", "1"};
};

}  // namespace lodestel::backend
