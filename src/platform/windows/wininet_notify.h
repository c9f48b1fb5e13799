// platform (Windows): telling running programs that the per-user Internet settings changed.
#pragma once

namespace lodestel::platform {

struct WinInetNotifyResult {
  bool loaded = false;            // wininet.dll and InternetSetOptionW were found
  bool settings_changed = false;  // INTERNET_OPTION_SETTINGS_CHANGED (39) succeeded
  bool refreshed = false;         // INTERNET_OPTION_REFRESH (37) succeeded
};

// InternetSetOptionW with no handle, no buffer and length 0: first 39, then 37. The callers
// ignore the outcome; it is returned for tests.
WinInetNotifyResult NotifyWinInetProxyChanged();

}  // namespace lodestel::platform
