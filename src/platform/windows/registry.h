// platform (Windows): the few per-user registry operations the layer needs. Names and data are
// UTF-8 at this interface and UTF-16 in the registry.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/windows/win_handle.h"

namespace lodestel::platform {

// A key under HKEY_CURRENT_USER. Errors read "winsys: <what>: <system text>".
Result<UniqueHKey> OpenUserKey(const wchar_t* subkey, REGSAM access);

// A REG_DWORD value; nullopt when it is missing or of another type.
std::optional<std::uint32_t> ReadDwordValue(HKEY key, const wchar_t* name);
// A REG_SZ (or REG_EXPAND_SZ, unexpanded) value; nullopt when missing or of another type.
std::optional<std::string> ReadStringValue(HKEY key, const wchar_t* name);

// The Win32 error code, ERROR_SUCCESS on success.
LSTATUS WriteDwordValue(HKEY key, const wchar_t* name, std::uint32_t value);
LSTATUS WriteStringValue(HKEY key, const wchar_t* name, const std::string& value);

// "winsys: <what>: <system text for code>".
Error RegistryError(const char* what, LSTATUS code);

}  // namespace lodestel::platform
