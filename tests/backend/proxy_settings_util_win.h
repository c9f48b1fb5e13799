// The user's WinInet proxy in this user's registry, as another program sees it, worded as the
// GNOME settings are on Linux: "manual host:port" while ProxyEnable is set, "none host:port"
// otherwise.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/windows/registry.h"

namespace lodestel::backend {

namespace win_proxy {

inline platform::UniqueHKey InternetSettingsKey() {
  HKEY h = nullptr;
  // Present on every Windows; created here in case a bare prefix lacks it.
  if (::RegCreateKeyExW(
          HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
          nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &h, nullptr) != ERROR_SUCCESS) {
    return platform::UniqueHKey();
  }
  return platform::UniqueHKey(h);
}

// The three values the proxy manager changes; nullopt is "no such value".
struct Values {
  std::optional<std::uint32_t> enable;
  std::optional<std::string> server;
  std::optional<std::string> override_list;
};

inline Values Read() {
  platform::UniqueHKey k = InternetSettingsKey();
  return {platform::ReadDwordValue(k.get(), L"ProxyEnable"),
          platform::ReadStringValue(k.get(), L"ProxyServer"),
          platform::ReadStringValue(k.get(), L"ProxyOverride")};
}

inline void Write(const Values& v) {
  platform::UniqueHKey k = InternetSettingsKey();
  if (v.enable) {
    platform::WriteDwordValue(k.get(), L"ProxyEnable", *v.enable);
  } else {
    ::RegDeleteValueW(k.get(), L"ProxyEnable");
  }
  for (auto [name, s] :
       {std::pair{L"ProxyServer", &v.server}, std::pair{L"ProxyOverride", &v.override_list}}) {
    if (*s) {
      platform::WriteStringValue(k.get(), name, **s);
    } else {
      ::RegDeleteValueW(k.get(), name);
    }
  }
}

}  // namespace win_proxy

// "mode host:port" of the proxy.
inline std::string ProxyModeAndHost() {
  win_proxy::Values v = win_proxy::Read();
  return std::string(v.enable.value_or(0) != 0 ? "manual" : "none") + " " + v.server.value_or("");
}

// Points the user's proxy at their own `host`:`port` (switched on).
inline void SetUserProxy(const std::string& host, int port) {
  win_proxy::Values v = win_proxy::Read();
  v.enable = 1;
  v.server = host + ":" + std::to_string(port);
  win_proxy::Write(v);
}

}  // namespace lodestel::backend
