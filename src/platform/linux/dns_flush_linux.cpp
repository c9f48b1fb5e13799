#include <gio/gio.h>

#include "base/strings.h"
#include "platform/dns_flush.h"
#include "platform/linux/gobject_ptr.h"

namespace lodestel::platform {

namespace {
constexpr int kFlushTimeoutMs = 5000;
}  // namespace

Status FlushSystemDnsCache() {
  GError* raw = nullptr;
  // A private connection: nothing is cached process-wide, and DBUS_SYSTEM_BUS_ADDRESS is read
  // on every call.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  if (address == nullptr) {
    GErrorPtr err(raw);
    return Fail(StrFormat("winsys: system bus: %s", err ? err->message : "no address"));
  }
  GObjectPtr<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  g_free(address);
  if (!bus) {
    GErrorPtr err(raw);
    return Fail(StrFormat("winsys: system bus: %s", err ? err->message : "connect failed"));
  }

  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
      "org.freedesktop.resolve1.Manager", "FlushCaches", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
      kFlushTimeoutMs, nullptr, &raw);
  GErrorPtr err(raw);
  if (reply != nullptr) g_variant_unref(reply);
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  if (reply == nullptr) {
    // Nobody owns the name and the bus cannot start it: resolved is not in use, and glibc keeps
    // no cache of its own.
    if (err && (g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))) {
      return Fail(StrFormat("winsys: no system DNS cache: %s", err->message),
                  Error::Kind::kNotFound);
    }
    return Fail(StrFormat("winsys: resolved FlushCaches: %s", err ? err->message : "failed"));
  }
  return Ok();
}

}  // namespace lodestel::platform
