// Reading and setting the isolated GNOME proxy settings the engine suites run against.
#pragma once

#include <gio/gio.h>

#include <string>

namespace lodestel::backend {

// "mode" of the isolated org.gnome.system.proxy and the http host:port it names.
inline std::string ProxyModeAndHost() {
  GSettings* root = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  gchar* mode = g_settings_get_string(root, "mode");
  gchar* host = g_settings_get_string(http, "host");
  std::string out =
      std::string(mode) + " " + host + ":" + std::to_string(g_settings_get_int(http, "port"));
  g_free(mode);
  g_free(host);
  g_object_unref(http);
  g_object_unref(root);
  return out;
}

// Points the isolated system proxy at the user's own `host`:`port` (mode "manual").
inline void SetUserProxy(const std::string& host, int port) {
  GSettings* root = g_settings_new("org.gnome.system.proxy");
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  g_settings_set_string(http, "host", host.c_str());
  g_settings_set_int(http, "port", port);
  g_settings_set_string(root, "mode", "manual");
  g_settings_sync();
  g_object_unref(http);
  g_object_unref(root);
}

}  // namespace lodestel::backend
