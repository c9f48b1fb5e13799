/*
 * Finds the runtime directory (environment variable, then a "runtime" folder beside the
 * executable, then a per-user data folder) and loads and saves the settings file there. Load and
 * save both go through ForEachField, so every known key is read and written by one table, and keys
 * the table does not know are kept in Extra so they survive a load and save. A process-wide mutex
 * serialises the two, and saving creates the directory before writing the file atomically.
 */
#include "settings/settings.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "base/strings.h"
#include "platform/executable.h"

#ifdef _WIN32
#include "base/win_util.h"
#endif

namespace lodestel::settings {

namespace fs = std::filesystem;

namespace {

// Serialises loads and saves of the settings file within the process.
std::mutex& SettingsFileLock() {
  // A function-local static is built on first use, with thread-safe initialisation.
  static std::mutex mu;
  return mu;
}

std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable and a blank one both give the empty string.
  return v ? Trim(v) : std::string();
}

// An empty dir means the resolved runtime directory.
std::string ChooseDir(const std::string& dir) { return dir.empty() ? ResolveRuntimeDir() : dir; }

// The per-user directory under which "Lodestel/runtime" lives when nothing else decides.
fs::path UserDataRoot() {
#ifdef _WIN32
  // LOCALAPPDATA read as UTF-16, so that a profile folder with a non-ASCII name survives; the
  // temporary directory when it is empty.
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  std::string root = local != nullptr ? Trim(WideToUtf8(local)) : std::string();
  if (!root.empty()) return PathFromUtf8(root);
  std::error_code ec;
  // With the error_code overload a failure yields an empty path instead of throwing.
  return fs::temp_directory_path(ec);
#else
  std::string data_home = EnvTrimmed("XDG_DATA_HOME");
  if (data_home.empty()) {
    std::string home = EnvTrimmed("HOME");
    // With HOME unset too, the root becomes "/.local/share".
    data_home = (fs::path(home.empty() ? "/" : home) / ".local" / "share").string();
  }
  return fs::path(data_home);
#endif
}

// Field table: one entry per key, shared by load and save so the two can never disagree.
template <typename T>
void Get(const json& obj, const char* key, T& field);

template <>
void Get(const json& obj, const char* key, std::string& field) {
  auto it = obj.find(key);
  // A missing or wrong-typed value leaves the field at its default.
  if (it != obj.end() && it->is_string()) field = it->get<std::string>();
}
template <>
void Get(const json& obj, const char* key, bool& field) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_boolean()) field = it->get<bool>();
}
template <>
void Get(const json& obj, const char* key, std::int64_t& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  // Only integers are taken; a value such as 1.5 leaves the field unchanged.
  if (it->is_number_integer()) field = it->get<std::int64_t>();
}
template <>
void Get(const json& obj, const char* key, std::vector<std::string>& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  // Unlike the scalar keys, null clears a list.
  if (it->is_null()) {
    field.clear();
    return;
  }
  if (!it->is_array()) return;
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // Example: ["a", 1] leaves the field as it was, not ["a"].
    if (!v.is_string()) return;  // a wrong-typed element makes the whole key wrong-typed
    out.push_back(v.get<std::string>());
  }
  field = std::move(out);
}
template <>
void Get(const json& obj, const char* key, std::map<std::string, std::string>& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_null()) {
    field.clear();
    return;
  }
  if (!it->is_object()) return;
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : it->items()) {
    if (!v.is_string()) return;
    out.emplace(k, v.get<std::string>());
  }
  field = std::move(out);
}
template <>
void Get(const json& obj, const char* key, std::map<std::string, json>& field) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_null()) {
    field.clear();
    return;
  }
  if (!it->is_object()) return;
  std::map<std::string, json> out;
  // Values are kept as any JSON, without a type check.
  for (const auto& [k, v] : it->items()) out.emplace(k, v);
  field = std::move(out);
}

template <typename T>
void Put(json& obj, const char* key, const T& field) {
  obj[key] = field;
}

// Visits every key of the record with its field. F is called as f(key, field).
template <typename S, typename F>
void ForEachField(S& s, F&& f) {
  f("routing_mode", s.routing_mode);
  f("channel_mode", s.channel_mode);
  f("proxy_mode", s.proxy_mode);
  f("exit_preference", s.exit_preference);
  f("last_winner", s.last_winner);
  f("last_winners_by_net", s.last_winners_by_net);
  f("lan_share", s.lan_share);
  f("adblock_enabled", s.adblock_enabled);
  f("custom_dns_url", s.custom_dns_url);
  f("custom_vpn_domains", s.custom_vpn_domains);
  f("split_preset", s.split_preset);
  f("split_processes", s.split_processes);
  f("custom_direct_apps", s.custom_direct_apps);
  f("custom_vpn_apps", s.custom_vpn_apps);
  f("autostart_enabled", s.autostart_enabled);
  f("auto_connect", s.auto_connect);
  f("kill_switch_enabled", s.kill_switch_enabled);
  f("compact_mode", s.compact_mode);
  f("quic_hint_dismissed", s.quic_hint_dismissed);
  f("gaming_mode", s.gaming_mode);
  f("theme_mode", s.theme_mode);
  f("accent_color", s.accent_color);
  f("density_mode", s.density_mode);
  f("dial_style", s.dial_style);
  f("tray_mode", s.tray_mode);
  f("expert_mode", s.expert_mode);
  f("onboarding_seen", s.onboarding_seen);
  f("pinned_server", s.pinned_server);
  f("tls_fragment_fallback", s.tls_fragment_fallback);
  f("low_data_mode", s.low_data_mode);
  f("low_data_auto_on_yc", s.low_data_auto_on_yc);
  f("asn_stats", s.asn_stats);
  f("prefs_dirty", s.prefs_dirty);
  f("prefs_updated_at", s.prefs_updated_at);
  f("webview_release_seconds", s.webview_release_seconds);
  f("notifications_enabled", s.notifications_enabled);
}

bool IsKnownKey(const std::string& key) {
  // Built once from a default Settings through the same table, so a key added to ForEachField is
  // known here without further changes.
  static const std::set<std::string> keys = [] {
    std::set<std::string> out;
    Settings s;
    ForEachField(s, [&](const char* k, auto&) { out.insert(k); });
    return out;
  }();
  return keys.count(key) > 0;
}

Status SaveSettingsLocked(const std::string& dir, const Settings& s) {
  std::string d = ChooseDir(dir);
  // The directory is created first, so a first save into a fresh runtime directory can succeed.
  if (auto st = EnsureDir(PathFromUtf8(d)); !st) return st;
  return AtomicWriteFile(PathFromUtf8(d) / kSettingsFileName, EncodeSettings(s), kPermFile);
}

}  // namespace

std::string ResolveRuntimeDir() {
  // The environment variable wins even if that directory does not exist yet.
  if (std::string v = EnvTrimmed(kRuntimeDirEnv.data()); !v.empty()) return v;
  if (std::string exe = platform::ExecutablePath(); !exe.empty()) {
    fs::path beside = PathFromUtf8(exe).parent_path() / "runtime";
    std::error_code ec;
    // The folder beside the executable is used only when it already exists as a directory.
    if (fs::is_directory(beside, ec)) return PathToUtf8(beside);
  }
  return PathToUtf8(UserDataRoot() / "Lodestel" / "runtime");
}

bool IsIsolatedRuntime() { return !EnvTrimmed(kRuntimeDirEnv.data()).empty(); }

Result<Settings> LoadSettings(const std::string& dir) {
  std::lock_guard lock(SettingsFileLock());
  Settings s;
  auto content = ReadFile(PathFromUtf8(ChooseDir(dir)) / kSettingsFileName);
  if (!content) {
    // A missing file gives defaults; any other read error is returned to the caller.
    if (content.error().Is(Error::Kind::kNotFound)) return s;
    return Fail(content.error());
  }
  json obj = ParseJsonLenient(*content);
  // Text whose parse is not an object also falls back to defaults instead of an error.
  if (!obj.is_object()) return s;
  ForEachField(s, [&](const char* key, auto& field) { Get(obj, key, field); });
  for (const auto& [k, v] : obj.items()) {
    // Unknown keys are kept as they are, so that saving writes them back.
    if (!IsKnownKey(k)) s.Extra.emplace(k, v);
  }
  return s;
}

std::string EncodeSettings(const Settings& s) {
  json out = json::object();
  // Extra goes in first, so a known field overwrites an Extra entry with the same key.
  for (const auto& [k, v] : s.Extra) out[k] = v;
  ForEachField(s, [&](const char* key, const auto& field) { Put(out, key, field); });
  // Empty containers must be written as [] / {} rather than null.
  for (const char* k : {"custom_vpn_domains", "split_processes", "custom_direct_apps",
                        "custom_vpn_apps"}) {
    // Only a null is replaced; a list already written stays as it is.
    if (out[k].is_null()) out[k] = json::array();
  }
  for (const char* k : {"last_winners_by_net", "asn_stats"}) {
    if (out[k].is_null()) out[k] = json::object();
  }
  return EncodeJsonIndented(out);
}

Status SaveSettingsAtomic(const std::string& dir, const Settings& s) {
  std::lock_guard lock(SettingsFileLock());
  // The lock is taken here and not inside SaveSettingsLocked, because the mutex is not recursive.
  return SaveSettingsLocked(dir, s);
}

}  // namespace lodestel::settings
