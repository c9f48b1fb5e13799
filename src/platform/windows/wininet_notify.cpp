#include "platform/windows/wininet_notify.h"

#include <windows.h>

#include "platform/windows/system_library.h"

namespace lodestel::platform {

namespace {
// From <wininet.h>; the header is not needed for two constants and one signature.
constexpr DWORD kInternetOptionRefresh = 37;
constexpr DWORD kInternetOptionSettingsChanged = 39;
using InternetSetOptionWFn = BOOL(WINAPI*)(void*, DWORD, void*, DWORD);
}  // namespace

WinInetNotifyResult NotifyWinInetProxyChanged() {
  auto fn = reinterpret_cast<InternetSetOptionWFn>(
      reinterpret_cast<void*>(SystemProc(L"wininet.dll", "InternetSetOptionW")));
  WinInetNotifyResult r;
  if (fn == nullptr) return r;
  r.loaded = true;
  r.settings_changed = fn(nullptr, kInternetOptionSettingsChanged, nullptr, 0) != FALSE;
  r.refreshed = fn(nullptr, kInternetOptionRefresh, nullptr, 0) != FALSE;
  return r;
}

}  // namespace lodestel::platform
