// The user's system proxy as another program sees it, for the engine suites: SetUserProxy and
// ProxyModeAndHost ("mode host:port"). On Windows the WinInet values in the registry
// (proxy_settings_util_win.h); elsewhere the isolated GNOME proxy settings (a keyfile backend
// opened afresh on every call, never this process's cached view).
#pragma once

#ifdef _WIN32
#include "proxy_settings_util_win.h"
#else

#include <string>

#include "../platform/gsettings_test_util.h"

namespace lodestel::backend {

// "mode host:port" of the http proxy.
inline std::string ProxyModeAndHost() {
  platform::ProxyState p = platform::ReadState();
  return p.mode + " " + p.http_host + ":" + std::to_string(p.http_port);
}

// Points the isolated system proxy at the user's own `host`:`port` (mode "manual").
inline void SetUserProxy(const std::string& host, int port) {
  platform::ProxyState p = platform::ReadState();
  p.mode = "manual";
  p.http_host = p.https_host = host;
  p.http_port = p.https_port = port;
  platform::WriteState(p);
}

}  // namespace lodestel::backend

#endif
