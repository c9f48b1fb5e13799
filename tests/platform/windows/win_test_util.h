// Helpers shared by the Windows platform tests.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/file_util.h"
#include "base/win_util.h"
#include "platform/executable.h"
#include "platform/windows/win_handle.h"
#include "test_support.h"

namespace lodestel::platform::wintest {

// The helper program built beside the test executables.
inline std::filesystem::path ChildExe() {
  return PathFromUtf8(ExecutablePath()).parent_path() / "win_test_child.exe";
}

// A handle to wait on a process by id; empty when it is already gone.
inline UniqueHandle OpenForWait(std::uint32_t pid) {
  return UniqueHandle(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, pid));
}

// True once the process has exited; waits at most `limit` (a bound against hangs only).
inline bool WaitExited(HANDLE process, std::chrono::milliseconds limit) {
  return ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

inline constexpr std::chrono::seconds kHangBound{30};

using lodestel::testing::RunningUnderWine;

// Sets a variable of the process environment (the one children inherit) for a scope.
class ScopedProcessEnv {
 public:
  ScopedProcessEnv(const wchar_t* name, std::optional<std::wstring> value) : name_(name) {
    wchar_t buf[32767];
    DWORD n = ::GetEnvironmentVariableW(name, buf, 32767);
    if (n > 0 && n < 32767) old_ = std::wstring(buf, n);
    ::SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedProcessEnv() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedProcessEnv(const ScopedProcessEnv&) = delete;
  ScopedProcessEnv& operator=(const ScopedProcessEnv&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

}  // namespace lodestel::platform::wintest
