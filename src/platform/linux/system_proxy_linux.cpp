// WinProxyManager on Linux: one back end per desktop (GNOME family: GSettings; KDE Plasma:
// kioslaverc and GSettings; anything else: none), every call run on the GSettings owner thread.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/strings.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/gsettings_owner.h"
#include "platform/linux/kconfig_file.h"
#include "platform/linux/system_proxy_internal.h"
#include "platform/linux/xdg_dirs.h"
#include "platform/mutation.h"
#include "platform/system_proxy.h"

namespace lodestel::platform {

namespace fs = std::filesystem;
using namespace internal;

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";

// Loopback and the private ranges that the bypass list "localhost;127.*;10.*;192.168.*;<local>"
// names, in the notation GSettings understands.
const std::vector<std::string> kBypassHosts = {"localhost", "127.0.0.0/8", "::1", "10.0.0.0/8",
                                               "192.168.0.0/16"};

// kioslaverc: the group and the keys this system changes, in KDE's own formats (ProxyType 1 is
// "manual", proxies are "scheme://host port", NoProxyFor a comma list that ReversedException
// would turn into an allow list).
constexpr std::string_view kKioGroup = "Proxy Settings";
constexpr std::string_view kKioProxyType = "ProxyType";
constexpr std::string_view kKioHttp = "httpProxy";
constexpr std::string_view kKioHttps = "httpsProxy";
constexpr std::string_view kKioNoProxy = "NoProxyFor";
constexpr std::string_view kKioReversed = "ReversedException";
constexpr std::string_view kKioKeys[] = {kKioProxyType, kKioHttp, kKioHttps, kKioNoProxy,
                                         kKioReversed};
constexpr std::string_view kKioBypass = "localhost,127.0.0.0/8,::1,10.0.0.0/8,192.168.0.0/16";
constexpr std::string_view kKioBackupKey = "kioslaverc";

// Desktops whose programs read org.gnome.system.proxy (Chromium's list: GNOME, Cinnamon, Deepin,
// Pantheon, UKUI, Unity; MATE's and Budgie's own proxy settings are the same schema).
constexpr std::string_view kGnomeFamily[] = {
    "gnome",    "gnome-classic", "gnome-flashback", "cinnamon", "x-cinnamon", "deepin", "dde",
    "pantheon", "ukui",          "unity",           "mate",     "budgie"};

enum class Desktop { kGnomeFamily, kKde, kOther };

Desktop CurrentDesktop() {
  const char* env = std::getenv("XDG_CURRENT_DESKTOP");
  if (env == nullptr) return Desktop::kOther;
  bool gnome = false;
  for (const auto& token : Split(env, ':')) {
    std::string t = ToLowerAscii(Trim(token));
    if (t == "kde") return Desktop::kKde;
    for (auto g : kGnomeFamily) gnome = gnome || t == g;
  }
  return gnome ? Desktop::kGnomeFamily : Desktop::kOther;
}

// The type of the settings backend other processes share with us, or G_TYPE_INVALID when
// GSettings would go nowhere: schemas missing (creating the settings would abort), or the memory
// backend GLib falls back to without a dconf module (writes "succeed" and nobody sees them).
GType SharedGSettingsBackendType() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
  for (const char* id : {kProxySchema, kHttpSchema, kHttpsSchema}) {
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
    if (schema == nullptr) return G_TYPE_INVALID;
    g_settings_schema_unref(schema);
  }
  GSettingsBackend* backend = g_settings_backend_get_default();
  GType type = G_OBJECT_TYPE(backend);
  std::string_view name = G_OBJECT_TYPE_NAME(backend);
  g_object_unref(backend);
  if (name == "GMemorySettingsBackend" || name == "GNullSettingsBackend") return G_TYPE_INVALID;
  return type;
}

}  // namespace

namespace internal {

// "host:port" or "[v6]:port" with a port of 1 to 65535.
std::optional<HostPort> ParseAddress(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
    return std::nullopt;
  }
  return HostPort{std::string(host), p};
}

void EncodeGSettingsBackup(const ProxyValues& v, ordered_json& j) {
  j["mode"] = v.mode;
  j["http_host"] = v.http_host;
  j["http_port"] = v.http_port;
  j["https_host"] = v.https_host;
  j["https_port"] = v.https_port;
  j["ignore_hosts"] = v.ignore_hosts;
}

// Decodable when the known keys have the right types and values GSettings accepts; a missing key
// takes the zero value (mode "none"). Other members (another store's part) are not looked at.
std::optional<ProxyValues> DecodeGSettingsBackup(const json& j) {
  if (!j.is_object()) return std::nullopt;
  ProxyValues v;
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto port = [&](const char* key, int& out) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_number_integer()) return false;
    auto n = it->get<std::int64_t>();
    if (n < 0 || n > 65535) return false;
    out = static_cast<int>(n);
    return true;
  };
  if (!str("mode", v.mode) || !str("http_host", v.http_host) || !port("http_port", v.http_port) ||
      !str("https_host", v.https_host) || !port("https_port", v.https_port)) {
    return std::nullopt;
  }
  if (v.mode != "none" && v.mode != "manual" && v.mode != "auto") return std::nullopt;
  if (auto it = j.find("ignore_hosts"); it != j.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& h : *it) {
      if (!h.is_string()) return std::nullopt;
      v.ignore_hosts.push_back(h.get<std::string>());
    }
  }
  return v;
}

bool PointsAt(const ProxyValues& v, const HostPort& own) {
  return v.mode == "manual" && ((v.http_host == own.host && v.http_port == own.port) ||
                                (v.https_host == own.host && v.https_port == own.port));
}

bool HoldsAnyOf(const ProxyValues& v, const HostPort& own) {
  return v.mode == "manual" && (v.http_host == own.host || v.http_port == own.port ||
                                v.https_host == own.host || v.https_port == own.port);
}

ProxyValues SwitchedOff(ProxyValues v) {
  v.mode = "none";
  v.http_host.clear();
  v.http_port = 0;
  v.https_host.clear();
  v.https_port = 0;
  return v;
}

// "http://host port", KDE's manual-proxy format ("[v6]" in brackets).
std::string KioProxyValue(const HostPort& hp) {
  std::string host = hp.host.find(':') != std::string::npos ? "[" + hp.host + "]" : hp.host;
  return "http://" + host + " " + std::to_string(hp.port);
}

// Reads "scheme://host port" and the older "scheme://host:port".
std::optional<HostPort> ParseKioProxy(std::string_view raw) {
  std::string_view v = TrimView(raw);
  if (size_t scheme = v.find("://"); scheme != std::string_view::npos) v.remove_prefix(scheme + 3);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  size_t space = v.rfind(' ');
  if (space == std::string_view::npos) return ParseAddress(v);
  std::string host(TrimView(v.substr(0, space)));
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return ParseAddress(host + ":" + std::string(TrimView(v.substr(space + 1))));
}

ordered_json SaveKioPart(const KConfigFile& config, bool file_exists) {
  ordered_json k;
  k["file"] = file_exists;
  k["group"] = config.HasGroup(kKioGroup);
  for (auto key : kKioKeys) {
    auto v = config.Get(kKioGroup, key);
    k[std::string(key)] = v ? ordered_json(*v) : ordered_json(nullptr);
  }
  return k;
}

bool KioPartDecodable(const json& part) {
  if (!part.is_object()) return false;
  for (const char* flag : {"file", "group"}) {
    if (auto f = part.find(flag); f != part.end() && !f->is_boolean()) return false;
  }
  for (auto key : kKioKeys) {
    auto v = part.find(key);
    if (v != part.end() && !v->is_string() && !v->is_null()) return false;
  }
  return true;
}

void ApplyKioProxy(KConfigFile& config, const HostPort& target) {
  const std::string proxy = KioProxyValue(target);
  config.Set(kKioGroup, kKioHttp, proxy);
  config.Set(kKioGroup, kKioHttps, proxy);
  config.Set(kKioGroup, kKioNoProxy, kKioBypass);
  config.Set(kKioGroup, kKioReversed, "false");
  config.Set(kKioGroup, kKioProxyType, "1");
}

namespace {

bool KioManual(const KConfigFile& config) {
  auto type = config.Get(kKioGroup, kKioProxyType);
  return type && Trim(*type) == "1";
}

std::vector<HostPort> KioServers(const KConfigFile& config) {
  std::vector<HostPort> out;
  for (auto key : {kKioHttp, kKioHttps}) {
    if (auto v = config.Get(kKioGroup, key)) {
      if (auto hp = ParseKioProxy(*v)) out.push_back(*hp);
    }
  }
  return out;
}

}  // namespace

bool KioPointsAt(const KConfigFile& config, const HostPort& own) {
  if (!KioManual(config)) return false;
  for (const auto& hp : KioServers(config)) {
    if (hp == own) return true;
  }
  return false;
}

bool KioHoldsAnyOf(const KConfigFile& config, const HostPort& own) {
  if (!KioManual(config)) return false;
  for (const auto& hp : KioServers(config)) {
    if (hp.host == own.host || hp.port == own.port) return true;
  }
  return false;
}

bool SwitchOffKio(KConfigFile& config) {
  if (!config.HasGroup(kKioGroup)) return false;
  config.Set(kKioGroup, kKioProxyType, "0");
  for (auto key : {kKioHttp, kKioHttps}) {
    if (config.Get(kKioGroup, key)) config.Set(kKioGroup, key, "");
  }
  return true;
}

std::optional<std::string> ImmutableKioKey(const KConfigFile& config) {
  for (auto key : kKioKeys) {
    if (config.Immutable(kKioGroup, key)) return std::string(key);
  }
  return std::nullopt;
}

bool RestoreKioPart(KConfigFile& config, const json& part) {
  for (auto key : kKioKeys) {
    auto v = part.find(key);
    if (v == part.end() || v->is_null()) {
      config.Remove(kKioGroup, key);
    } else {
      config.Set(kKioGroup, key, v->get<std::string>());
    }
  }
  if (!part.value("group", true)) config.RemoveEmptyGroup(kKioGroup);
  return part.value("file", true);
}

}  // namespace internal

namespace {

// ---- GSettings ----

struct SchemaUnref {
  void operator()(GSettingsSchema* s) const {
    if (s != nullptr) g_settings_schema_unref(s);
  }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;

struct Store {
  SchemaPtr schema;
  GObjectPtr<GSettings> settings;
};

// A backend instance of our own with the three stores. Each operation opens a fresh one on the
// owner thread: it reads what the store holds now (a long-lived keyfile backend would only learn
// of other writers through its file monitor), and nothing of it is shared with other threads.
// The http and https stores are children of the root one in delay-apply mode, so every write of
// a session reaches the backend as one change at Commit: one dconf transaction, one write of the
// keyfile. Nobody, not even a kill between two keys, sees half of it.
struct GSettingsSession {
  GObjectPtr<GSettingsBackend> backend;
  Store root, http, https;

  void Commit() const {
    g_settings_apply(root.settings.get());
    // Waits for the backend's writes to reach its store (dconf writes asynchronously).
    GSettingsBackendClass* klass = G_SETTINGS_BACKEND_GET_CLASS(backend.get());
    if (klass->sync != nullptr) klass->sync(backend.get());
  }
};

bool HasChild(GSettingsSchema* schema, const char* name) {
  gchar** children = g_settings_schema_list_children(schema);
  bool found = false;
  for (gchar** c = children; c != nullptr && *c != nullptr; ++c) found = found || g_str_equal(*c, name);
  g_strfreev(children);
  return found;
}

Result<GSettingsSession> OpenGSettings(GType backend_type) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
  GSettingsSession out;
  out.backend.reset(G_SETTINGS_BACKEND(g_object_new(backend_type, nullptr)));
  for (auto [id, store] : {std::pair{kProxySchema, &out.root}, std::pair{kHttpSchema, &out.http},
                           std::pair{kHttpsSchema, &out.https}}) {
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
    if (schema == nullptr) {
      return Fail(StrFormat("winsys: gsettings schema %s is not installed", id));
    }
    store->schema.reset(schema);
  }
  // GLib aborts on a child the schema does not declare.
  for (const char* child : {"http", "https"}) {
    if (!HasChild(out.root.schema.get(), child)) {
      return Fail(StrFormat("winsys: gsettings schema %s has no child %s", kProxySchema, child));
    }
  }
  out.root.settings.reset(g_settings_new_full(out.root.schema.get(), out.backend.get(), nullptr));
  g_settings_delay(out.root.settings.get());
  out.http.settings.reset(g_settings_get_child(out.root.settings.get(), "http"));
  out.https.settings.reset(g_settings_get_child(out.root.settings.get(), "https"));
  return out;
}

std::string GetString(const Store& s, const char* key) {
  gchar* v = g_settings_get_string(s.settings.get(), key);
  std::string out = v != nullptr ? v : "";
  g_free(v);
  return out;
}

// Refuses values outside the key's range instead of letting GLib log a critical error.
bool SetValue(const Store& s, const char* key, GVariant* value) {
  g_variant_ref_sink(value);
  GSettingsSchemaKey* k = g_settings_schema_get_key(s.schema.get(), key);
  bool ok = g_settings_schema_key_range_check(k, value) &&
            g_settings_set_value(s.settings.get(), key, value);
  g_settings_schema_key_unref(k);
  g_variant_unref(value);
  return ok;
}

bool SetString(const Store& s, const char* key, const std::string& v) {
  return SetValue(s, key, g_variant_new_string(v.c_str()));
}

bool SetInt(const Store& s, const char* key, int v) {
  return SetValue(s, key, g_variant_new_int32(v));
}

bool SetStrv(const Store& s, const char* key, const std::vector<std::string>& v) {
  std::vector<const gchar*> ptrs;
  for (const auto& e : v) ptrs.push_back(e.c_str());
  return SetValue(s, key, g_variant_new_strv(ptrs.data(), static_cast<gssize>(ptrs.size())));
}

ProxyValues ReadValues(const GSettingsSession& st) {
  ProxyValues v;
  v.mode = GetString(st.root, "mode");
  v.http_host = GetString(st.http, "host");
  v.http_port = g_settings_get_int(st.http.settings.get(), "port");
  v.https_host = GetString(st.https, "host");
  v.https_port = g_settings_get_int(st.https.settings.get(), "port");
  gchar** hosts = g_settings_get_strv(st.root.settings.get(), "ignore-hosts");
  for (gchar** h = hosts; h != nullptr && *h != nullptr; ++h) v.ignore_hosts.emplace_back(*h);
  g_strfreev(hosts);
  return v;
}

// Every key, committed as one change. True when every value was accepted.
bool WriteValues(const GSettingsSession& st, const ProxyValues& v) {
  bool ok = SetString(st.http, "host", v.http_host);
  ok = SetInt(st.http, "port", v.http_port) && ok;
  ok = SetString(st.https, "host", v.https_host) && ok;
  ok = SetInt(st.https, "port", v.https_port) && ok;
  ok = SetStrv(st.root, "ignore-hosts", v.ignore_hosts) && ok;
  ok = SetString(st.root, "mode", v.mode) && ok;
  st.Commit();
  return ok;
}

// ---- kioslaverc ----

// How long a write waits for KDE's own writer to release kioslaverc.lock; KConfig holds it for
// the few milliseconds of one write.
constexpr auto kKioLockBound = std::chrono::seconds(3);

// $XDG_CONFIG_HOME/kioslaverc ($XDG_CONFIG_HOME only when absolute, else ~/.config), through a
// symbolic link to the file it names so that a linked dotfile stays linked (and its lock file
// sits beside it, where KConfig puts it too).
fs::path KioslavercPath() {
  fs::path p = ConfigHome() / "kioslaverc";
  std::error_code ec;
  if (fs::is_symlink(p, ec)) {
    if (fs::path target = fs::canonical(p, ec); !ec) return target;
  }
  return p;
}

// The system-wide kioslaverc files KConfig reads beneath the user's ($XDG_CONFIG_DIRS, default
// /etc/xdg), where an administrator's [$i] locks the user's entries.
std::vector<fs::path> SystemKioslavercPaths() {
  const char* env = std::getenv("XDG_CONFIG_DIRS");
  std::string dirs = env != nullptr && env[0] != '\0' ? env : "/etc/xdg";
  std::vector<fs::path> out;
  for (const auto& d : Split(dirs, ':')) {
    if (!d.empty() && d.front() == '/') out.push_back(fs::path(d) / "kioslaverc");
  }
  return out;
}

struct KioFile {
  fs::path path;
  bool exists = false;
  KConfigFile config{""};
};

Result<KioFile> ReadKio() {
  KioFile f;
  f.path = KioslavercPath();
  auto text = ReadFile(f.path);
  if (text) {
    f.exists = true;
    f.config = KConfigFile(*text);
  } else if (!text.error().Is(Error::Kind::kNotFound)) {
    return Fail(Error::Wrap("winsys: read kioslaverc: " + text.error().message(), text.error()));
  }
  return f;
}

// Tells running KIO programs to re-read kioslaverc: the signal KDE's own proxy settings send.
// Best effort on a connection of its own; without a session bus, programs read the file when
// they next start (Chromium watches it).
void SignalKioReparse() {
  std::string address;
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && a[0] != '\0') {
    address = a;
  } else if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt != nullptr && rt[0] == '/') {
    // The per-user bus; never GLib's X11 autolaunch, which would start a bus of its own.
    std::error_code ec;
    if (fs::exists(fs::path(rt) / "bus", ec)) address = "unix:path=" + std::string(rt) + "/bus";
  }
  if (address.empty()) return;
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  if (!bus) return;
  (void)g_dbus_connection_emit_signal(bus.get(), nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                      "reparseSlaveConfiguration", g_variant_new("(s)", ""),
                                      nullptr);
  (void)g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
}

// Writes the file atomically with the permissions it had (0600 when new), or deletes it when
// `keep_empty` is false and nothing is left in it; then checks that the file holds what was
// written.
Status WriteKio(const KioFile& f, bool keep_empty) {
  std::string text = f.config.Text();
  if (text.empty() && !keep_empty) {
    std::error_code ec;
    fs::remove(f.path, ec);
    if (ec) return Fail("winsys: remove kioslaverc: " + ec.message());
  } else {
    fs::perms perm = kPermFile;
    std::error_code ec;
    if (auto st = fs::status(f.path, ec); !ec && fs::exists(st)) {
      perm = st.permissions() & fs::perms::all;
    }
    if (auto st = AtomicWriteFile(f.path, text, perm); !st) {
      return Fail(Error::Wrap("winsys: write kioslaverc: " + st.error().message(), st.error()));
    }
  }
  auto back = ReadFile(f.path);
  std::string got = back ? *back : "";
  if ((back || back.error().Is(Error::Kind::kNotFound)) && got == text) return Ok();
  return Fail("winsys: kioslaverc did not keep the proxy settings");
}

// Reads, changes and writes kioslaverc under KConfig's lock, so neither a KDE program's write nor
// ours is lost to the other; then tells KIO. `edit` returns whether to write and, through
// `keep_empty`, whether an emptied file stays.
template <typename Edit>
Status EditKio(Edit&& edit) {
  Status st = Ok();
  {
    auto lock = KConfigLock::Acquire(KioslavercPath(), kKioLockBound);
    if (!lock) return Fail(lock.error());
    auto f = ReadKio();
    if (!f) return Fail(f.error());
    bool keep_empty = true;
    if (!edit(*f, keep_empty)) return Ok();
    st = WriteKio(*f, keep_empty);
  }  // the lock is released before KIO re-reads the file
  SignalKioReparse();
  return st;
}

// Removes what a write cut short by a kill left behind: AtomicWriteFile's ".<name>.<digits>.tmp"
// beside `target`.
void RemoveStaleTemporaries(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(target.parent_path(), ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".tmp")) {
      fs::remove(e.path(), ec);
    }
  }
}

// Writes the backup and makes its name durable: a power cut after the store was changed must not
// keep the change and lose the backup.
Status WriteBackup(const fs::path& path, const ordered_json& saved) {
  if (auto st = AtomicWriteFile(path, EncodeJson(saved), kPermFile); !st) {
    return Fail(Error::Wrap("winsys: write proxy backup: " + st.error().message(), st.error()));
  }
  int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) {
    int err = errno;
    if (dir >= 0) ::close(dir);
    return Fail(StrFormat("winsys: sync proxy backup directory %s: %s",
                          path.parent_path().c_str(), std::strerror(err)));
  }
  ::close(dir);
  return Ok();
}

// ---- the stores of a back end ----

// One place where desktop programs look for the system proxy.
class ProxyStore {
 public:
  virtual ~ProxyStore() = default;
  // Fails, touching nothing, when the proxy cannot be set here (locked by the administrator).
  virtual Status CanSet() = 0;
  // Adds the current values to the backup object; values that point at one of `ours` are our own
  // listener, never the user's settings, and are recorded as switched off.
  virtual Status Save(ordered_json& backup, const std::vector<HostPort>& ours) = 0;
  // Copies this store's part of a backup.
  virtual void CopyPart(const json& from, ordered_json& to) const = 0;
  virtual bool Decodable(const json& backup) const = 0;
  // Points the proxy at `target` in one write; fails unless the store then holds it.
  virtual Status Apply(const HostPort& target) = 0;
  // Puts the backed-up values back in one write; fails unless the store then holds them.
  virtual Status Restore(const json& backup) = 0;
  // Manual, with a server at `own`.
  virtual bool PointsAt(const HostPort& own) = 0;
  // Manual, with any server host or port of `own`.
  virtual bool HoldsAnyOf(const HostPort& own) = 0;
  // Proxy off and servers cleared; the bypass list stays.
  virtual void SwitchOff() = 0;
};

class GSettingsStore : public ProxyStore {
 public:
  explicit GSettingsStore(GType type) : type_(type) {}

  Status CanSet() override {
    auto s = OpenGSettings(type_);
    if (!s) return Fail(s.error());
    for (auto [store, key] : {std::pair{&s->root, "mode"}, std::pair{&s->root, "ignore-hosts"},
                              std::pair{&s->http, "host"}, std::pair{&s->http, "port"},
                              std::pair{&s->https, "host"}, std::pair{&s->https, "port"}}) {
      if (!g_settings_is_writable(store->settings.get(), key)) {
        return Fail(StrFormat("winsys: the proxy setting %s of %s is locked by the administrator",
                              key, g_settings_schema_get_id(store->schema.get())));
      }
    }
    return Ok();
  }

  Status Save(ordered_json& backup, const std::vector<HostPort>& ours) override {
    auto s = OpenGSettings(type_);
    if (!s) return Fail(s.error());
    ProxyValues v = ReadValues(*s);
    for (const auto& own : ours) {
      if (internal::PointsAt(v, own)) v = SwitchedOff(std::move(v));
    }
    EncodeGSettingsBackup(v, backup);
    return Ok();
  }

  void CopyPart(const json& from, ordered_json& to) const override {
    for (const char* key :
         {"mode", "http_host", "http_port", "https_host", "https_port", "ignore_hosts"}) {
      if (auto it = from.find(key); it != from.end()) to[key] = ordered_json::parse(it->dump());
    }
  }

  bool Decodable(const json& backup) const override {
    return DecodeGSettingsBackup(backup).has_value();
  }

  Status Apply(const HostPort& t) override {
    auto s = OpenGSettings(type_);
    if (!s) return Fail(s.error());
    ProxyValues v;
    v.mode = "manual";
    v.http_host = v.https_host = t.host;
    v.http_port = v.https_port = t.port;
    v.ignore_hosts = kBypassHosts;
    if (!WriteValues(*s, v)) return Fail("winsys: set proxy: a value was refused");
    ProxyValues now = ReadBack();
    if (now.mode != "manual" || now.http_host != t.host || now.http_port != t.port ||
        now.https_host != t.host || now.https_port != t.port) {
      return Fail("winsys: gsettings did not keep the proxy settings");
    }
    return Ok();
  }

  Status Restore(const json& backup) override {
    auto saved = DecodeGSettingsBackup(backup);
    if (!saved) return Fail("winsys: undecodable proxy backup");
    auto s = OpenGSettings(type_);
    if (!s) return Fail(s.error());
    bool ok = WriteValues(*s, *saved);
    if (!ok || ReadBack() != *saved)
      return Fail("winsys: gsettings did not keep the restored proxy");
    return Ok();
  }

  bool PointsAt(const HostPort& own) override { return internal::PointsAt(ReadBack(), own); }
  bool HoldsAnyOf(const HostPort& own) override { return internal::HoldsAnyOf(ReadBack(), own); }

  void SwitchOff() override {
    auto s = OpenGSettings(type_);
    if (!s) return;
    (void)WriteValues(*s, SwitchedOff(ReadValues(*s)));
  }

 private:
  // Through a fresh backend: what the store holds, not what a backend instance has cached.
  ProxyValues ReadBack() {
    auto s = OpenGSettings(type_);
    return s ? ReadValues(*s) : ProxyValues{};
  }

  GType type_;
};

class KioStore : public ProxyStore {
 public:
  explicit KioStore(std::optional<HostPort> own) : own_(std::move(own)) {}

  Status CanSet() override {
    auto f = ReadKio();
    if (!f) return Fail(f.error());
    std::vector<std::pair<fs::path, KConfigFile>> files;
    for (const auto& p : SystemKioslavercPaths()) {
      if (auto text = ReadFile(p)) files.emplace_back(p, KConfigFile(*text));
    }
    files.emplace_back(f->path, f->config);
    for (const auto& [path, config] : files) {
      if (auto key = ImmutableKioKey(config)) {
        return Fail(StrFormat(
            "winsys: the proxy settings of KDE are locked by the administrator (%s is immutable "
            "in %s)",
            key->c_str(), path.c_str()));
      }
    }
    return Ok();
  }

  Status Save(ordered_json& backup, const std::vector<HostPort>& ours) override {
    auto f = ReadKio();
    if (!f) return Fail(f.error());
    for (const auto& own : ours) {
      if (KioPointsAt(f->config, own)) (void)SwitchOffKio(f->config);
    }
    backup[std::string(kKioBackupKey)] = SaveKioPart(f->config, f->exists);
    return Ok();
  }

  void CopyPart(const json& from, ordered_json& to) const override {
    if (auto it = from.find(kKioBackupKey); it != from.end()) {
      to[std::string(kKioBackupKey)] = ordered_json::parse(it->dump());
    }
  }

  // No part at all is decodable: a backup taken by the GSettings back end holds nothing of
  // kioslaverc.
  bool Decodable(const json& backup) const override {
    auto it = backup.find(kKioBackupKey);
    return it == backup.end() || KioPartDecodable(*it);
  }

  Status Apply(const HostPort& t) override {
    return EditKio([&](KioFile& f, bool&) {
      ApplyKioProxy(f.config, t);
      return true;
    });
  }

  Status Restore(const json& backup) override {
    auto it = backup.find(kKioBackupKey);
    if (it == backup.end()) {
      // Nothing of kioslaverc was saved: ours is switched off, anything else is the user's.
      if (own_ && PointsAt(*own_)) SwitchOff();
      return Ok();
    }
    return EditKio([&](KioFile& f, bool& keep_empty) {
      keep_empty = RestoreKioPart(f.config, *it);
      return true;
    });
  }

  bool PointsAt(const HostPort& own) override {
    auto f = ReadKio();
    return f && KioPointsAt(f->config, own);
  }

  bool HoldsAnyOf(const HostPort& own) override {
    auto f = ReadKio();
    return f && KioHoldsAnyOf(f->config, own);
  }

  void SwitchOff() override {
    (void)EditKio([](KioFile& f, bool&) { return SwitchOffKio(f.config); });
  }

 private:
  std::optional<HostPort> own_;
};

}  // namespace

struct WinProxyManager::Impl {
  std::string_view control = kProxyControlNone;
  GType gsettings = G_TYPE_INVALID;  // the shared backend's type; invalid: not written
  bool kde = false;
  std::optional<HostPort> own;
  // What this manager's last Enable pointed at, besides `own`: recognised as ours too.
  std::optional<HostPort> enabled;        // owner thread
  std::shared_ptr<GSettingsOwner> owner;  // null when there is nothing to set

  // `own` and what was last enabled.
  std::vector<HostPort> Ours() const {
    std::vector<HostPort> out;
    if (own) out.push_back(*own);
    if (enabled && enabled != own) out.push_back(*enabled);
    return out;
  }

  // Built for each call on the owner thread; they hold nothing between calls.
  std::vector<std::unique_ptr<ProxyStore>> Stores() const {
    std::vector<std::unique_ptr<ProxyStore>> out;
    if (gsettings != G_TYPE_INVALID) out.push_back(std::make_unique<GSettingsStore>(gsettings));
    if (kde) out.push_back(std::make_unique<KioStore>(own));
    return out;
  }
};

WinProxyManager::WinProxyManager(std::string runtime_dir, bool smoke_mode, std::string own_address)
    : runtime_dir_(std::move(runtime_dir)),
      smoke_mode_(smoke_mode),
      own_address_(std::move(own_address)),
      impl_(std::make_unique<Impl>()) {
  impl_->own = ParseAddress(own_address_);
  switch (CurrentDesktop()) {
    case Desktop::kKde:
      // kioslaverc is what KDE and Chromium read there; GTK programs on Plasma read GSettings.
      impl_->control = kProxyControlKde;
      impl_->kde = true;
      impl_->gsettings = SharedGSettingsBackendType();
      break;
    case Desktop::kGnomeFamily:
      impl_->gsettings = SharedGSettingsBackendType();
      if (impl_->gsettings != G_TYPE_INVALID) impl_->control = kProxyControlGnome;
      break;
    case Desktop::kOther:
      break;
  }
  if (impl_->control != kProxyControlNone) impl_->owner = GSettingsOwner::Acquire();
}

WinProxyManager::~WinProxyManager() = default;
WinProxyManager::WinProxyManager(WinProxyManager&&) noexcept = default;
WinProxyManager& WinProxyManager::operator=(WinProxyManager&&) noexcept = default;

std::string_view WinProxyManager::ProxyControl() const { return impl_->control; }

std::string WinProxyManager::backupPath() const {
  return (fs::path(runtime_dir_) / kProxyBackupFileName).string();
}

Status WinProxyManager::Enable(std::string_view address) {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  auto target = ParseAddress(address);
  if (!target) {
    return Fail(StrFormat("winsys: invalid proxy address \"%.*s\"",
                          static_cast<int>(address.size()), address.data()));
  }
  // No system proxy here: the core still serves whoever is pointed at it by hand.
  if (!impl_->owner) return Ok();

  return impl_->owner->Call([&]() -> Status {
    auto stores = impl_->Stores();
    // A store we cannot set fails the whole Enable before anything changes.
    for (auto& s : stores) {
      if (auto st = s->CanSet(); !st) return st;
    }
    std::vector<HostPort> ours{*target};
    if (impl_->own && *impl_->own != *target) ours.push_back(*impl_->own);
    auto points_at_ours = [&](ProxyStore& s, bool any_value) {
      for (const auto& o : ours) {
        if (any_value ? s.HoldsAnyOf(o) : s.PointsAt(o)) return true;
      }
      return false;
    };

    // The backup is written before any store changes: without it nothing is changed, since a
    // Disable could not give the user's own settings back.
    const fs::path backup = backupPath();
    std::error_code ec;
    const bool exists = fs::exists(backup, ec);
    if (ec) {
      return Fail(StrFormat("winsys: proxy backup %s: %s", backup.c_str(), ec.message().c_str()));
    }
    Result<std::string> content =
        exists ? ReadFile(backup) : Fail("no proxy backup", Error::Kind::kNotFound);
    if (content) {
      // From an earlier Enable or a cut-short run. A store that still holds our values keeps its
      // part (the user's settings from before); one that no longer does holds the user's own
      // settings now, and its part is taken afresh. An undecodable backup stays as it is.
      json saved = ParseJsonLenient(*content);
      bool decodable = saved.is_object();
      for (auto& s : stores) decodable = decodable && s->Decodable(saved);
      if (decodable) {
        ordered_json merged = ordered_json::object();
        bool refreshed = false;
        for (auto& s : stores) {
          if (points_at_ours(*s, true)) {
            s->CopyPart(saved, merged);
          } else {
            if (auto st = s->Save(merged, ours); !st) return st;
            refreshed = true;
          }
        }
        if (refreshed) {
          if (auto st = WriteBackup(backup, merged); !st) return st;
        }
      }
    } else if (content.error().Is(Error::Kind::kNotFound)) {
      ordered_json saved = ordered_json::object();
      for (auto& s : stores) {
        if (auto st = s->Save(saved, ours); !st) return st;
      }
      if (auto st = WriteBackup(backup, saved); !st) return st;
    } else {
      return Fail(StrFormat("winsys: proxy backup %s: %s", backup.c_str(),
                            content.error().message().c_str()));
    }
    impl_->enabled = *target;
    for (auto& s : stores) {
      if (auto st = s->Apply(*target); !st) return st;
    }
    return Ok();
  });
}

Status WinProxyManager::Disable() { return DisableImpl(false); }

Status WinProxyManager::DisableForced() { return DisableImpl(true); }

Status WinProxyManager::DisableImpl(bool forced) {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  if (!impl_->owner) return Ok();

  return impl_->owner->Call([&]() -> Status {
    auto stores = impl_->Stores();
    const fs::path backup = backupPath();
    auto content = ReadFile(backup);
    auto ours = [&](ProxyStore& s) {
      for (const auto& o : impl_->Ours()) {
        if (s.PointsAt(o)) return true;
      }
      return false;
    };
    if (content) {
      json saved = ParseJsonLenient(*content);
      bool decodable = saved.is_object();
      for (auto& s : stores) decodable = decodable && s->Decodable(saved);
      if (decodable) {
        // Only a store that still points at us gets the backed-up values: one the user changed
        // while we held it keeps the change. The backup goes only once every store is settled;
        // a failed write keeps it for the next attempt.
        bool restored = true;
        for (auto& s : stores) {
          if (forced || ours(*s)) restored = s->Restore(saved).has_value() && restored;
        }
        if (restored) {
          std::error_code ec;
          fs::remove(backup, ec);
        }
      } else {
        // Undecodable: we own the settings but cannot give them back. The file stays.
        for (auto& s : stores) s->SwitchOff();
      }
    } else if (content.error().Is(Error::Kind::kNotFound)) {
      // Without a backup the settings are the user's own unless they still point at us.
      for (auto& s : stores) {
        if (forced || ours(*s)) s->SwitchOff();
      }
    } else {
      for (auto& s : stores) s->SwitchOff();  // a backup we cannot read: we own the settings
    }
    return Ok();
  });
}

Status WinProxyManager::RepairAfterCrash() {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  if (!impl_->owner) return Ok();

  return impl_->owner->Call([&]() -> Status {
    const fs::path backup = backupPath();
    // A write cut short by the end of the run leaves its temporary file.
    RemoveStaleTemporaries(backup);
    if (impl_->kde) RemoveStaleTemporaries(KioslavercPath());
    auto stores = impl_->Stores();
    auto content = ReadFile(backup);
    if (!content) {
      if (!content.error().Is(Error::Kind::kNotFound)) {
        return Fail(Error::Wrap("winsys: read proxy backup: " + content.error().message(),
                                content.error()));
      }
      // No backup, yet a store points at us: nothing says what the user had, and our dead
      // listener is no setting of theirs. Switched off.
      if (impl_->own) {
        for (auto& s : stores) {
          if (s->PointsAt(*impl_->own)) s->SwitchOff();
        }
      }
      return Ok();
    }
    json saved = ParseJsonLenient(*content);
    bool decodable = saved.is_object();
    for (auto& s : stores) decodable = decodable && s->Decodable(saved);
    // Each store on its own: one that holds any value of ours (a write of them may have been cut
    // short) gets the backed-up values; one the user has changed since keeps the user's values.
    bool done = true;
    for (auto& s : stores) {
      if (!impl_->own || !s->HoldsAnyOf(*impl_->own)) continue;
      if (decodable) {
        done = s->Restore(saved).has_value() && done;
      } else {
        s->SwitchOff();
      }
    }
    if (!done)
      return Fail("winsys: restore proxy settings after a crash: a store did not keep them");
    std::error_code ec;
    fs::remove(backup, ec);
    if (ec) return Fail("winsys: remove stale proxy backup: " + ec.message());
    return Ok();
  });
}

}  // namespace lodestel::platform
