/*
 * Converts text between UTF-8 and UTF-16 with the Win32 code-page calls, turns Win32 error codes
 * into UTF-8 text, and reads the account SID from a process token. Both conversions make a first
 * call with no buffer to learn the output size, then a second call to fill it. ProcessUserSid
 * builds its failure messages with Win32ErrorText.
 */
#include "base/win_util.h"

#include <windows.h>

#include <climits>
#include <cstdio>

namespace lodestel {

std::wstring Utf8ToWide(std::string_view utf8) {
  // The API counts in int, so empty input and input longer than INT_MAX give an empty result.
  // Passing an explicit length, not -1, keeps a terminating null out of the output.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int in = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), in, out.data(), n);
  return out;
}

std::string WideToUtf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int in = static_cast<int>(wide.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), in, out.data(), n, nullptr, nullptr);
  return out;
}

std::string Win32ErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n > 0 && buf != nullptr ? std::wstring(buf, n) : std::wstring();
  if (buf != nullptr) ::LocalFree(buf);
  // Strips the trailing CR, LF, blanks and period the system text ends with, so "Access is
  // denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  // A code the system has no text for, such as 1234, comes back as "error 1234".
  if (text.empty()) {
    char num[32];
    std::snprintf(num, sizeof num, "error %lu", code);
    return num;
  }
  return WideToUtf8(text);
}

Result<std::string> ProcessUserSid(void* process) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    return Fail("open token: " + Win32ErrorText(::GetLastError()));
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::string buf(size, '\0');
  const bool read =
      size != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size) != 0;
  // The error code is captured before CloseHandle, which may overwrite the last error.
  const DWORD err = ::GetLastError();
  ::CloseHandle(token);
  if (!read) return Fail("read token: " + Win32ErrorText(err));
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  // The SID points into buf, so its GetLengthSid bytes are copied into the result before buf goes
  // out of scope.
  return std::string(static_cast<const char*>(sid), ::GetLengthSid(sid));
}

}  // namespace lodestel
