// platform: pointing the user's system proxy at the core's local HTTP listener, with a backup of
// the user's own settings in the runtime directory.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::platform {

inline constexpr std::string_view kProxyBackupFileName = "proxy_backup.json";

// Switches the per-user system proxy on and off. Linux: GSettings schema org.gnome.system.proxy
// (mode, http and https host/port, ignore-hosts). Windows: the WinInet values ProxyEnable,
// ProxyServer and ProxyOverride under HKCU\...\Internet Settings, then the WinInet
// change notification. The backup file is the only state: it exists
// exactly while this system owns the proxy settings. No lock of its own.
class WinProxyManager {
 public:
  // `own_address` is the "host:port" our Enable is given (the core's HTTP listener); Disable
  // uses it to recognise our own settings when no backup exists. Empty: never recognised.
  WinProxyManager(std::string runtime_dir, bool smoke_mode, std::string own_address = {});

  // Backs up the current settings (only when no backup exists), then points the http and https
  // proxies at `address` ("host:port", "[v6]:port"), sets the bypass list and mode "manual".
  // Touches nothing and fails when the backup cannot be written.
  Status Enable(std::string_view address);

  // Restores a decodable backup and deletes it. An undecodable backup switches the proxy off and
  // stays. Without a backup the proxy is switched off only while it still points at
  // `own_address`; a user's own proxy settings are left alone.
  Status Disable();

  // Like Disable, but without a backup the proxy is switched off and cleared whatever it points
  // at. For the user's explicit emergency reset.
  Status DisableForced();

  // runtime_dir / proxy_backup.json.
  std::string backupPath() const;

 private:
  Status DisableImpl(bool forced);

  std::string runtime_dir_;
  bool smoke_mode_;
  std::string own_address_;
};

}  // namespace lodestel::platform
