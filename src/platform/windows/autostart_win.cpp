// WinAutostartManager on Windows: the value "Lodestel" under the per-user Run key.
#include <windows.h>

#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/mutation.h"
#include "platform/windows/registry.h"

namespace lodestel::platform {

namespace {
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kValueName = L"Lodestel";
}  // namespace

std::string AutostartExecLine(std::string_view executable_path) {
  // A Windows path cannot contain a double quote, so the path goes in unchanged.
  return StrFormat("\"%.*s\" --minimized", static_cast<int>(executable_path.size()),
                   executable_path.data());
}

std::string WinAutostartManager::EntryPath() {
  return "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Lodestel";
}

Status WinAutostartManager::SetEnabled(bool enabled, std::string_view executable_path) {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  if (!enabled) {
    HKEY raw = nullptr;
    LSTATUS rc = ::RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &raw);
    if (rc == ERROR_FILE_NOT_FOUND) return Ok();  // no Run key: no value to remove either
    if (rc != ERROR_SUCCESS) return Fail(RegistryError("open HKCU Run key", rc));
    UniqueHKey key(raw);
    rc = ::RegDeleteValueW(key.get(), kValueName);
    if (rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) return Ok();  // absent is success
    return Fail(RegistryError("delete autostart value", rc));
  }
  if (executable_path.empty()) return Fail("winsys: autostart needs the executable's path");
  auto key = OpenUserKey(kRunKey, KEY_SET_VALUE);
  if (!key) return Fail(key.error());
  if (LSTATUS rc = WriteStringValue(key->get(), kValueName, AutostartExecLine(executable_path));
      rc != ERROR_SUCCESS) {
    return Fail(RegistryError("set autostart value", rc));
  }
  return Ok();
}

}  // namespace lodestel::platform
