#include <gio/gio.h>

#include <charconv>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/strings.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/mutation.h"
#include "platform/system_proxy.h"

namespace lodestel::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";

// Loopback and the private ranges that the bypass list "localhost;127.*;10.*;192.168.*;<local>"
// names, in the notation GSettings understands.
const std::vector<std::string> kBypassHosts = {"localhost", "127.0.0.0/8", "::1", "10.0.0.0/8",
                                               "192.168.0.0/16"};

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

struct ProxyStores {
  Store root, http, https;
};

// The proxy values this system changes, and the content of the backup file.
struct ProxyValues {
  std::string mode = "none";
  std::string http_host;
  int http_port = 0;
  std::string https_host;
  int https_port = 0;
  std::vector<std::string> ignore_hosts;
};

Result<ProxyStores> OpenProxyStores() {
  // Looking the schemas up first: creating GSettings for a missing schema aborts the process.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();  // not owned
  ProxyStores out;
  for (auto [id, store] : {std::pair{kProxySchema, &out.root}, std::pair{kHttpSchema, &out.http},
                           std::pair{kHttpsSchema, &out.https}}) {
    GSettingsSchema* schema =
        source != nullptr ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
    if (schema == nullptr) {
      return Fail(StrFormat("winsys: gsettings schema %s is not installed", id));
    }
    store->schema.reset(schema);
    store->settings.reset(g_settings_new_full(schema, nullptr, nullptr));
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

ProxyValues ReadValues(const ProxyStores& st) {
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
bool WriteValues(const ProxyStores& st, const ProxyValues& v) {
  bool ok = SetString(st.http, "host", v.http_host);
  ok = SetInt(st.http, "port", v.http_port) && ok;
  ok = SetString(st.https, "host", v.https_host) && ok;
  ok = SetInt(st.https, "port", v.https_port) && ok;
  ok = SetStrv(st.root, "ignore-hosts", v.ignore_hosts) && ok;
  ok = SetString(st.root, "mode", v.mode) && ok;
  return ok;
}

// Proxy off and servers cleared; the bypass list stays.
void SwitchOff(const ProxyStores& st) {
  SetString(st.root, "mode", "none");
  SetString(st.http, "host", "");
  SetInt(st.http, "port", 0);
  SetString(st.https, "host", "");
  SetInt(st.https, "port", 0);
}

// Makes other programs see the change: the backend (dconf on a desktop) writes asynchronously,
// and an exiting process must not lose the last write.
void NotifyProxyChanged() { g_settings_sync(); }

std::string EncodeBackup(const ProxyValues& v) {
  ordered_json j;
  j["mode"] = v.mode;
  j["http_host"] = v.http_host;
  j["http_port"] = v.http_port;
  j["https_host"] = v.https_host;
  j["https_port"] = v.https_port;
  j["ignore_hosts"] = v.ignore_hosts;
  return EncodeJson(j);
}

// A backup is decodable when it is a JSON object whose known keys have the right types and
// values GSettings accepts; a missing key takes the zero value (mode "none").
std::optional<ProxyValues> DecodeBackup(std::string_view text) {
  json j = ParseJsonLenient(text);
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

struct HostPort {
  std::string host;
  int port = 0;
};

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

}  // namespace

WinProxyManager::WinProxyManager(std::string runtime_dir, bool smoke_mode, std::string own_address)
    : runtime_dir_(std::move(runtime_dir)),
      smoke_mode_(smoke_mode),
      own_address_(std::move(own_address)) {}

std::string WinProxyManager::backupPath() const {
  return (fs::path(runtime_dir_) / kProxyBackupFileName).string();
}

Status WinProxyManager::Enable(std::string_view address) {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  auto stores = OpenProxyStores();
  if (!stores) return Fail(stores.error());
  auto target = ParseAddress(address);
  if (!target) {
    return Fail(StrFormat("winsys: invalid proxy address \"%.*s\"",
                          static_cast<int>(address.size()), address.data()));
  }

  // An existing backup (from an earlier Enable or a crashed run) holds the user's settings and is
  // kept. Without a backup in place nothing is changed: a Disable could not give the user's own
  // settings back.
  const fs::path backup = backupPath();
  std::error_code ec;
  bool exists = fs::exists(backup, ec);
  if (ec)
    return Fail(StrFormat("winsys: proxy backup %s: %s", backup.c_str(), ec.message().c_str()));
  if (!exists) {
    if (auto st = AtomicWriteFile(backup, EncodeBackup(ReadValues(*stores)), kPermFile); !st) {
      return Fail(Error::Wrap("winsys: write proxy backup: " + st.error().message(), st.error()));
    }
  }

  bool servers =
      SetString(stores->http, "host", target->host) && SetInt(stores->http, "port", target->port) &&
      SetString(stores->https, "host", target->host) && SetInt(stores->https, "port", target->port);
  if (!servers) {
    NotifyProxyChanged();
    return Fail("winsys: set proxy server: setting is not writable");
  }
  (void)SetStrv(stores->root, "ignore-hosts", kBypassHosts);  // the bypass list is a nicety
  if (!SetString(stores->root, "mode", "manual")) {
    NotifyProxyChanged();
    return Fail("winsys: set proxy mode: setting is not writable");
  }
  NotifyProxyChanged();
  return Ok();
}

Status WinProxyManager::Disable() { return DisableImpl(false); }

Status WinProxyManager::DisableForced() { return DisableImpl(true); }

Status WinProxyManager::DisableImpl(bool forced) {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  auto stores = OpenProxyStores();
  if (!stores) return Fail(stores.error());

  const fs::path backup = backupPath();
  auto content = ReadFile(backup);
  if (content) {
    if (auto saved = DecodeBackup(*content)) {
      // The backup goes only once the user's settings are back; a failed write keeps it for the
      // next attempt.
      if (WriteValues(*stores, *saved)) {
        std::error_code ec;
        fs::remove(backup, ec);
      }
    } else {
      // Undecodable: we own the settings but cannot give them back. The file stays.
      SwitchOff(*stores);
    }
  } else if (content.error().Is(Error::Kind::kNotFound)) {
    bool ours = false;
    if (auto own = ParseAddress(own_address_)) {
      ProxyValues now = ReadValues(*stores);
      ours = now.mode == "manual" && now.http_host == own->host && now.http_port == own->port;
    }
    // Without a backup the settings are the user's own unless they still point at us.
    if (forced || ours) SwitchOff(*stores);
  } else {
    SwitchOff(*stores);  // a backup we cannot read: we own the settings
  }
  NotifyProxyChanged();
  return Ok();
}

}  // namespace lodestel::platform
