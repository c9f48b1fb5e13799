// WinProxyManager on Linux: one back end per desktop (GNOME family: GSettings; KDE Plasma:
// kioslaverc and GSettings; anything else: none), every call run on the GSettings owner thread.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <pwd.h>
#include <unistd.h>

#include <charconv>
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
struct GSettingsSession {
  GObjectPtr<GSettingsBackend> backend;
  Store root, http, https;

  // Waits for the backend's writes to reach its store (dconf writes asynchronously).
  void Sync() const {
    GSettingsBackendClass* klass = G_SETTINGS_BACKEND_GET_CLASS(backend.get());
    if (klass->sync != nullptr) klass->sync(backend.get());
  }
};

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
    store->settings.reset(g_settings_new_full(schema, out.backend.get(), nullptr));
  }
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

// Servers and bypass list first, the mode last, so that nobody sees "manual" pointing at a
// half-written configuration. True when every write succeeded.
bool WriteValues(const GSettingsSession& st, const ProxyValues& v) {
  bool ok = SetString(st.http, "host", v.http_host);
  ok = SetInt(st.http, "port", v.http_port) && ok;
  ok = SetString(st.https, "host", v.https_host) && ok;
  ok = SetInt(st.https, "port", v.https_port) && ok;
  ok = SetStrv(st.root, "ignore-hosts", v.ignore_hosts) && ok;
  ok = SetString(st.root, "mode", v.mode) && ok;
  return ok;
}

// ---- kioslaverc ----

// $XDG_CONFIG_HOME/kioslaverc ($XDG_CONFIG_HOME only when absolute, else ~/.config), through a
// symbolic link to the file it names so that a linked dotfile stays linked.
fs::path KioslavercPath() {
  fs::path p = ConfigHome() / "kioslaverc";
  std::error_code ec;
  if (fs::is_symlink(p, ec)) {
    if (fs::path target = fs::canonical(p, ec); !ec) return target;
  }
  return p;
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

// ---- the stores of a back end ----

// One place where desktop programs look for the system proxy.
class ProxyStore {
 public:
  virtual ~ProxyStore() = default;
  // Adds the current values to the backup object.
  virtual Status Save(ordered_json& backup) = 0;
  virtual bool Decodable(const json& backup) const = 0;
  // Points the proxy at `target`; fails unless the store then holds it.
  virtual Status Apply(const HostPort& target) = 0;
  // Puts the backed-up values back; fails unless the store then holds them.
  virtual Status Restore(const json& backup) = 0;
  virtual bool PointsAt(const HostPort& own) = 0;
  // Proxy off and servers cleared; the bypass list stays.
  virtual void SwitchOff() = 0;
};

class GSettingsStore : public ProxyStore {
 public:
  explicit GSettingsStore(GType type) : type_(type) {}

  Status Save(ordered_json& backup) override {
    auto s = OpenGSettings(type_);
    if (!s) return Fail(s.error());
    EncodeGSettingsBackup(ReadValues(*s), backup);
    return Ok();
  }

  bool Decodable(const json& backup) const override {
    return DecodeGSettingsBackup(backup).has_value();
  }

  Status Apply(const HostPort& t) override {
    auto s = OpenGSettings(type_);
    if (!s) return Fail(s.error());
    bool servers = SetString(s->http, "host", t.host) && SetInt(s->http, "port", t.port) &&
                   SetString(s->https, "host", t.host) && SetInt(s->https, "port", t.port);
    if (!servers) {
      s->Sync();
      return Fail("winsys: set proxy server: setting is not writable");
    }
    (void)SetStrv(s->root, "ignore-hosts", kBypassHosts);  // the bypass list is a nicety
    bool mode = SetString(s->root, "mode", "manual");
    s->Sync();
    if (!mode) return Fail("winsys: set proxy mode: setting is not writable");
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
    s->Sync();
    if (!ok || ReadBack() != *saved)
      return Fail("winsys: gsettings did not keep the restored proxy");
    return Ok();
  }

  bool PointsAt(const HostPort& own) override {
    ProxyValues now = ReadBack();
    return now.mode == "manual" && now.http_host == own.host && now.http_port == own.port;
  }

  void SwitchOff() override {
    auto s = OpenGSettings(type_);
    if (!s) return;
    SetString(s->root, "mode", "none");
    SetString(s->http, "host", "");
    SetInt(s->http, "port", 0);
    SetString(s->https, "host", "");
    SetInt(s->https, "port", 0);
    s->Sync();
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

  Status Save(ordered_json& backup) override {
    auto f = ReadKio();
    if (!f) return Fail(f.error());
    backup[std::string(kKioBackupKey)] = SaveKioPart(f->config, f->exists);
    return Ok();
  }

  // No part at all is decodable: a backup taken by the GSettings back end holds nothing of
  // kioslaverc.
  bool Decodable(const json& backup) const override {
    auto it = backup.find(kKioBackupKey);
    return it == backup.end() || KioPartDecodable(*it);
  }

  Status Apply(const HostPort& t) override {
    auto f = ReadKio();
    if (!f) return Fail(f.error());
    ApplyKioProxy(f->config, t);
    auto st = WriteKio(*f, true);
    SignalKioReparse();
    return st;
  }

  Status Restore(const json& backup) override {
    auto it = backup.find(kKioBackupKey);
    if (it == backup.end()) {
      // Nothing of kioslaverc was saved: ours is switched off, anything else is the user's.
      if (own_ && PointsAt(*own_)) SwitchOff();
      return Ok();
    }
    auto f = ReadKio();
    if (!f) return Fail(f.error());
    const bool keep_file = RestoreKioPart(f->config, *it);
    auto st = WriteKio(*f, keep_file);
    SignalKioReparse();
    return st;
  }

  bool PointsAt(const HostPort& own) override {
    auto f = ReadKio();
    if (!f) return false;
    auto type = f->config.Get(kKioGroup, kKioProxyType);
    auto http = f->config.Get(kKioGroup, kKioHttp);
    return type && Trim(*type) == "1" && http && ParseKioProxy(*http) == own;
  }

  void SwitchOff() override {
    auto f = ReadKio();
    if (!f || !f->config.HasGroup(kKioGroup)) return;
    f->config.Set(kKioGroup, kKioProxyType, "0");
    for (auto key : {kKioHttp, kKioHttps}) {
      if (f->config.Get(kKioGroup, key)) f->config.Set(kKioGroup, key, "");
    }
    (void)WriteKio(*f, true);
    SignalKioReparse();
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
  std::shared_ptr<GSettingsOwner> owner;  // null when there is nothing to set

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
    // An existing backup (from an earlier Enable or a crashed run) holds the user's settings and
    // is kept. Without a backup in place nothing is changed: a Disable could not give the user's
    // own settings back.
    const fs::path backup = backupPath();
    std::error_code ec;
    bool exists = fs::exists(backup, ec);
    if (ec) {
      return Fail(StrFormat("winsys: proxy backup %s: %s", backup.c_str(), ec.message().c_str()));
    }
    if (!exists) {
      ordered_json saved = ordered_json::object();
      for (auto& s : stores) {
        if (auto st = s->Save(saved); !st) return st;
      }
      if (auto st = AtomicWriteFile(backup, EncodeJson(saved), kPermFile); !st) {
        return Fail(Error::Wrap("winsys: write proxy backup: " + st.error().message(), st.error()));
      }
    }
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
    if (content) {
      json saved = ParseJsonLenient(*content);
      bool decodable = saved.is_object();
      for (auto& s : stores) decodable = decodable && s->Decodable(saved);
      if (decodable) {
        // The backup goes only once the user's settings are back; a failed write keeps it for
        // the next attempt.
        bool restored = true;
        for (auto& s : stores) restored = s->Restore(saved).has_value() && restored;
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
        if (forced || (impl_->own && s->PointsAt(*impl_->own))) s->SwitchOff();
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
    auto content = ReadFile(backup);
    if (!content) {
      if (content.error().Is(Error::Kind::kNotFound)) return Ok();
      return Fail(
          Error::Wrap("winsys: read proxy backup: " + content.error().message(), content.error()));
    }
    auto stores = impl_->Stores();
    json saved = ParseJsonLenient(*content);
    bool decodable = saved.is_object();
    for (auto& s : stores) decodable = decodable && s->Decodable(saved);
    // Each store on its own: one the user has changed since keeps the user's values.
    bool done = true;
    for (auto& s : stores) {
      if (!impl_->own || !s->PointsAt(*impl_->own)) continue;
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
