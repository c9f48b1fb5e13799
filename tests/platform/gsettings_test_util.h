// The GNOME proxy settings as another program sees them: every read and write goes through a
// keyfile backend of its own on $XDG_CONFIG_HOME/glib-2.0/settings/keyfile, opened afresh, so it
// sees what the store holds and never a view cached by this process.
#pragma once

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace lodestel::platform {

// The values a proxy manager touches across the three proxy schemas; the defaulted == compares
// every field, so a test can EXPECT_EQ whole states, and ignore_hosts must match in order as well
// as in content.
struct ProxyState {
  std::string mode;
  std::string http_host;
  int http_port = 0;
  std::string https_host;
  int https_port = 0;
  std::vector<std::string> ignore_hosts;
  bool operator==(const ProxyState&) const = default;
};

// Lets gtest print a ProxyState in failure messages; kUserProxy prints as "manual
// http=proxy.corp:3128 https=secure.corp:3129 ignore=[corp.local,]", with a comma after every
// host, the last one included.
inline void PrintTo(const ProxyState& s, std::ostream* os) {
  *os << s.mode << " http=" << s.http_host << ":" << s.http_port << " https=" << s.https_host << ":"
      << s.https_port << " ignore=[";
  for (const auto& h : s.ignore_hosts) *os << h << ",";
  *os << "]";
}

inline std::filesystem::path KeyfilePath() {
  // Follows whatever XDG_CONFIG_HOME holds at the call, so a test that points it at a temporary
  // directory before reading sees that directory's store.
  return std::filesystem::path(std::getenv("XDG_CONFIG_HOME")) / "glib-2.0/settings/keyfile";
}

// Deleter that makes unique_ptr drop a GObject reference instead of calling delete.
struct GObjectUnrefT {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// Members are built in declaration order, so the backend exists before the three GSettings that
// take it, and it is destroyed after them; each schema gets its own GSettings, all on one backend
// rooted at "/".
struct Stores {
  std::unique_ptr<GSettingsBackend, GObjectUnrefT> backend{
      g_keyfile_settings_backend_new(KeyfilePath().c_str(), "/", nullptr)};
  std::unique_ptr<GSettings, GObjectUnrefT> root{
      g_settings_new_with_backend("org.gnome.system.proxy", backend.get())};
  std::unique_ptr<GSettings, GObjectUnrefT> http{
      g_settings_new_with_backend("org.gnome.system.proxy.http", backend.get())};
  std::unique_ptr<GSettings, GObjectUnrefT> https{
      g_settings_new_with_backend("org.gnome.system.proxy.https", backend.get())};
};

// Copies GLib's string into a std::string, then frees GLib's allocation.
inline std::string Str(GSettings* s, const char* key) {
  gchar* v = g_settings_get_string(s, key);
  std::string out = v;
  g_free(v);
  return out;
}

// A fresh Stores on each call reopens the keyfile, so two reads in a row can differ if the store
// changed between them.
inline ProxyState ReadState() {
  Stores st;
  ProxyState p;
  p.mode = Str(st.root.get(), "mode");
  p.http_host = Str(st.http.get(), "host");
  p.http_port = g_settings_get_int(st.http.get(), "port");
  p.https_host = Str(st.https.get(), "host");
  p.https_port = g_settings_get_int(st.https.get(), "port");
  gchar** hosts = g_settings_get_strv(st.root.get(), "ignore-hosts");
  // The returned array ends in nullptr and is never null itself; hosts are kept in stored order.
  for (gchar** h = hosts; *h != nullptr; ++h) p.ignore_hosts.emplace_back(*h);
  g_strfreev(hosts);
  return p;
}

// The keyfile backend writes its file before a set returns.
inline void WriteState(const ProxyState& p) {
  Stores st;
  // Hosts, ports and the ignore list are written before mode, so mode is the last key to change.
  g_settings_set_string(st.http.get(), "host", p.http_host.c_str());
  g_settings_set_int(st.http.get(), "port", p.http_port);
  g_settings_set_string(st.https.get(), "host", p.https_host.c_str());
  g_settings_set_int(st.https.get(), "port", p.https_port);
  std::vector<const gchar*> hosts;
  for (const auto& h : p.ignore_hosts) hosts.push_back(h.c_str());
  // g_settings_set_strv needs a nullptr-terminated array; the pointers come from p's strings,
  // which outlive the call.
  hosts.push_back(nullptr);
  g_settings_set_strv(st.root.get(), "ignore-hosts", hosts.data());
  g_settings_set_string(st.root.get(), "mode", p.mode.c_str());
}

// Every key the proxy manager touches back at the schema default.
inline void ResetState() {
  Stores st;
  // A reset drops the key from the keyfile, so later reads return the schema default.
  for (const char* key : {"mode", "ignore-hosts"}) g_settings_reset(st.root.get(), key);
  for (GSettings* s : {st.http.get(), st.https.get()}) {
    g_settings_reset(s, "host");
    g_settings_reset(s, "port");
  }
}

// The bypass list expected in the ignore list once this program's proxy is set.
inline const std::vector<std::string> kBypass = {"localhost", "127.0.0.0/8", "::1", "10.0.0.0/8",
                                                 "192.168.0.0/16"};
// The user's own manual proxy, put in place before the proxy manager runs.
inline const ProxyState kUserProxy{"manual",      "proxy.corp", 3128,
                                   "secure.corp", 3129,         {"corp.local"}};
// Proxy turned off: mode "none", hosts empty, ports 0, yet the user's ignore list still there.
inline const ProxyState kSwitchedOff{"none", "", 0, "", 0, {"corp.local"}};
inline const ProxyState kOurProxy{"manual", "127.0.0.1", 13808, "127.0.0.1", 13808, kBypass};

}  // namespace lodestel::platform
