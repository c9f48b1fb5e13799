// platform: pointing the user's system proxy at the core's local HTTP listener, with a backup of
// the user's own settings in the runtime directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::platform {

inline constexpr std::string_view kProxyBackupFileName = "proxy_backup.json";

// What the proxy manager can set on this machine (ProxyControl()).
inline constexpr std::string_view kProxyControlGnome = "gnome";  // GSettings org.gnome.system.proxy
inline constexpr std::string_view kProxyControlKde = "kde";      // kioslaverc (and GSettings)
inline constexpr std::string_view kProxyControlWindows = "windows";  // WinInet per-user values
// Nothing: the desktop has no system proxy its programs follow, or its settings would go nowhere.
inline constexpr std::string_view kProxyControlNone = "none";

// Switches the per-user system proxy on and off.
// Linux: one back end per desktop, chosen when the manager is built from XDG_CURRENT_DESKTOP:
// the GNOME family writes GSettings org.gnome.system.proxy (mode, http and https host/port,
// ignore-hosts); KDE Plasma writes [Proxy Settings] of $XDG_CONFIG_HOME/kioslaverc, tells KIO to
// re-read it, and keeps GSettings in step where GSettings is usable; anything else ("none") has
// no system proxy to set, and neither has GSettings on its memory backend or without its schemas.
// Every call runs on the one thread that owns GSettings and waits for its result.
// Windows: the WinInet values ProxyEnable, ProxyServer and ProxyOverride under
// HKCU\...\Internet Settings, then the WinInet change notification.
// The backup file is the only state: it exists exactly while this system owns the proxy settings.
class WinProxyManager {
 public:
  // `own_address` is the "host:port" our Enable is given (the core's HTTP listener); Disable
  // uses it to recognise our own settings when no backup exists. Empty: never recognised.
  WinProxyManager(std::string runtime_dir, bool smoke_mode, std::string own_address = {});
  ~WinProxyManager();
  WinProxyManager(WinProxyManager&&) noexcept;
  WinProxyManager& operator=(WinProxyManager&&) noexcept;

  // Backs up the current settings (only when no backup exists), then points the http and https
  // proxies at `address` ("host:port", "[v6]:port"), sets the bypass list and mode "manual".
  // Touches nothing and fails when the backup cannot be written. Linux: succeeds only once the
  // values read back from the store are ours. With ProxyControl() "none" it succeeds and writes
  // nothing: the caller tells the user to point programs at the listener by hand.
  Status Enable(std::string_view address);

  // Restores a decodable backup and deletes it. An undecodable backup switches the proxy off and
  // stays. Without a backup the proxy is switched off only while it still points at
  // `own_address`; a user's own proxy settings are left alone.
  Status Disable();

  // Like Disable, but without a backup the proxy is switched off and cleared whatever it points
  // at. For the user's explicit emergency reset.
  Status DisableForced();

  // For the start of the primary instance, after a run that may have ended without Disable: with
  // a backup and settings still pointing at `own_address`, restores them (Disable); with a backup
  // and settings the user has changed since, deletes the stale backup and leaves the settings
  // alone; without a backup touches nothing. Linux KDE decides per store (kioslaverc, GSettings).
  Status RepairAfterCrash();

  // "gnome", "kde", "none" (Linux) or "windows".
  std::string_view ProxyControl() const;

  // runtime_dir / proxy_backup.json.
  std::string backupPath() const;

 private:
  Status DisableImpl(bool forced);

  std::string runtime_dir_;
  bool smoke_mode_;
  std::string own_address_;
  struct Impl;  // the operating system's part
  std::unique_ptr<Impl> impl_;
};

}  // namespace lodestel::platform
