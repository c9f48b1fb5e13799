/*
 * Reads and writes values under HKEY_CURRENT_USER. OpenUserKey gives an owned key, or an error
 * naming the subkey. The readers return nullopt whenever the value is missing or of another type.
 * The writers return the raw LSTATUS, for callers to wrap with RegistryError.
 */
#include "platform/windows/registry.h"

#include <vector>

#include "base/strings.h"
#include "base/win_util.h"

namespace lodestel::platform {

Error RegistryError(const char* what, LSTATUS code) {
  return Error(
      StrFormat("winsys: %s: %s", what, Win32ErrorText(static_cast<unsigned long>(code)).c_str()));
}

Result<UniqueHKey> OpenUserKey(const wchar_t* subkey, REGSAM access) {
  HKEY h = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, subkey, 0, access, &h);
  if (rc != ERROR_SUCCESS) {
    return Fail(RegistryError(("open HKCU\\" + WideToUtf8(subkey)).c_str(), rc));
  }
  return UniqueHKey(h);
}

std::optional<std::uint32_t> ReadDwordValue(HKEY key, const wchar_t* name) {
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  LSTATUS rc =
      ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  // A missing value, another type or another size all give nullopt; a REG_BINARY of four bytes is
  // rejected too.
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return std::nullopt;
  return value;
}

std::optional<std::string> ReadStringValue(HKEY key, const wchar_t* name) {
  // The value may change between the size query and the read; try again when it grew.
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS rc = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    // The size is in bytes, and one extra character leaves room for a terminator. Example: "abc"
    // stored with its terminator is 8 bytes, which gives a buffer of 5 characters and reads back
    // as "abc".
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = ::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    // The value grew after the size query, so it is queried again, at most four times in all, and
    // then the result is nullopt.
    if (rc == ERROR_MORE_DATA) continue;
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
    // The stored data need not end in a terminator; stop at the first one if it does.
    size_t chars = got / sizeof(wchar_t);
    std::wstring_view text(buf.data(), chars);
    if (size_t nul = text.find(L'\0'); nul != std::wstring_view::npos) text = text.substr(0, nul);
    // REG_EXPAND_SZ text comes back as stored, with its variables unexpanded.
    return WideToUtf8(text);
  }
  return std::nullopt;
}

LSTATUS WriteDwordValue(HKEY key, const wchar_t* name, std::uint32_t value) {
  DWORD v = value;
  return ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

LSTATUS WriteStringValue(HKEY key, const wchar_t* name, const std::string& value) {
  std::wstring w = Utf8ToWide(value);
  // The byte count includes the terminator, so "abc" is written as 8 bytes.
  return ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                          static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

}  // namespace lodestel::platform
