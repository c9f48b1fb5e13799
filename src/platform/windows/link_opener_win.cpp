// OpenLink on Windows: rundll32 url.dll,FileProtocolHandler <url>, the user's default browser.
#include <windows.h>

#include <vector>

#include "base/strings.h"
#include "base/win_util.h"
#include "platform/link_opener.h"
#include "platform/windows/command_line.h"

namespace lodestel::platform {

namespace {

// rundll32.exe from the system directory, never one found in the current or program directory.
std::wstring SystemRundll32() {
  wchar_t dir[MAX_PATH];
  UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return std::wstring(dir, n) + L"\\rundll32.exe";
}

}  // namespace

Status OpenLink(std::string_view url, const std::string& opener) {
  if (!StartsWith(url, "https://") && !StartsWith(url, "http://")) {
    return Fail("winsys: open link: unsupported url scheme");
  }
  std::wstring program = opener.empty() ? SystemRundll32() : Utf8ToWide(opener);
  if (program.empty()) return Fail("winsys: open link: no system directory");
  std::wstring line = BuildCommandLine(program, {L"url.dll,FileProtocolHandler", Utf8ToWide(url)});

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // Not waited for; both handles are closed at once so nothing of the child is kept.
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi)) {
    return Fail(StrFormat("winsys: open link: %s", Win32ErrorText(::GetLastError()).c_str()));
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return Ok();
}

}  // namespace lodestel::platform
