// settings: the runtime directory, the persisted Settings record ("settings.json") and the
// atomic file write every persisted file goes through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_util.h"
#include "base/json_util.h"

namespace lodestel::settings {

inline constexpr std::string_view kSettingsFileName = "settings.json";
inline constexpr std::string_view kRuntimeDirEnv = "ZELQ_RUNTIME_DIR";

struct Settings {
  std::string routing_mode = "smart_ru";
  std::string channel_mode = "auto";
  std::string proxy_mode = "system";
  std::string exit_preference = "auto";
  std::string last_winner = "prg-reality";
  std::map<std::string, std::string> last_winners_by_net;
  bool lan_share = false;
  bool adblock_enabled = false;
  std::string custom_dns_url;
  std::vector<std::string> custom_vpn_domains;
  std::string split_preset = "smart_pc";
  std::vector<std::string> split_processes;
  std::vector<std::string> custom_direct_apps;
  std::vector<std::string> custom_vpn_apps;
  bool autostart_enabled = false;
  bool auto_connect = false;
  bool kill_switch_enabled = false;
  bool compact_mode = false;
  bool quic_hint_dismissed = false;
  bool gaming_mode = false;
  std::string theme_mode = "dark";
  std::string accent_color = "#FF2E2E";
  std::string density_mode = "balanced";
  std::string dial_style = "nothing_dot";
  std::string tray_mode = "status";
  bool expert_mode = false;
  bool onboarding_seen = false;
  std::string pinned_server = "auto";
  bool tls_fragment_fallback = false;
  bool low_data_mode = false;
  bool low_data_auto_on_yc = true;
  std::map<std::string, json> asn_stats;
  bool prefs_dirty = false;
  std::int64_t prefs_updated_at = 0;
  // Seconds the window may stay hidden in the tray before the shell releases its web view and
  // web process; 0 keeps them.
  std::int64_t webview_release_seconds = 300;
  // Desktop notifications of what changes while the window is hidden or unfocused (connection
  // lost and restored, recovery failed, update ready, route moved after a network change).
  bool notifications_enabled = true;

  // Top-level keys of the file that the record does not know, carried along unchanged.
  std::map<std::string, json> Extra;
};

// The runtime directory (UTF-8): $ZELQ_RUNTIME_DIR (trimmed) when set; else "runtime" beside the
// executable when that directory exists; else <data root>/Lodestel/runtime. The data root on
// Linux is $XDG_DATA_HOME (default ~/.local/share), never a temporary directory: settings must
// survive a reboot. On Windows it is %LOCALAPPDATA%, or the temporary directory when that is
// empty.
std::string ResolveRuntimeDir();

// True when $ZELQ_RUNTIME_DIR, trimmed, is not empty.
bool IsIsolatedRuntime();

// Loads "settings.json" from `dir` (empty: ResolveRuntimeDir()). A missing or unparsable file
// yields the defaults; only a file that exists but cannot be read is an error. Never writes.
Result<Settings> LoadSettings(const std::string& dir);

// Writes every known key plus Extra to "settings.json" in `dir` (empty: ResolveRuntimeDir()).
Status SaveSettingsAtomic(const std::string& dir, const Settings& s);

// The exact bytes SaveSettingsAtomic writes for a record.
std::string EncodeSettings(const Settings& s);

// File primitives live in base so the platform layer can use them too.
using lodestel::AtomicWriteFile;
using lodestel::EnsureDir;
using lodestel::ReadFile;

}  // namespace lodestel::settings
