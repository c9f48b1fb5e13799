// Scripted system services for tests of the network watcher, each a real D-Bus peer on a private
// bus that owns the service's well-known name: systemd-logind (PrepareForSleep) and
// NetworkManager (its State, PrimaryConnection, Connectivity and ConnectivityCheckUri properties,
// StateChanged and PropertiesChanged). Also the kernel side: `ip` commands run in the test's own
// network namespace.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace lodestel::platform {

// One connection to the bus at `address` that owns `name`; serves its registered objects on a
// thread of its own.
class ScriptedPeer {
 public:
  // On any failure error_ is set and the constructor returns before the main loop exists, so a
  // later Serve does nothing.
  ScriptedPeer(const std::string& address, const char* name) {
    GError* err = nullptr;
    // MESSAGE_BUS_CONNECTION makes GLib say Hello to the daemon, giving the connection a unique
    // name before it asks for the well-known one.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (bus_ == nullptr) {
      error_ = err ? err->message : "no connection";
      if (err) g_error_free(err);
      return;
    }
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (r == nullptr) {
      error_ = err ? err->message : "RequestName failed";
      if (err) g_error_free(err);
      return;
    }
    guint32 reply = 0;
    g_variant_get(r, "(u)", &reply);
    g_variant_unref(r);
    // Any other reply means the name went elsewhere; without queueing, the request is not kept
    // waiting.
    if (reply != 1 /* PRIMARY_OWNER */) error_ = "name not owned";
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
  }
  // Derived classes call Stop in their own destructors as well, and the second call finds
  // everything already released.
  virtual ~ScriptedPeer() { Stop(); }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  const std::string& error() const { return error_; }

  // Emits a signal from `path` and waits until the bus has it.
  void Emit(const char* path, const char* iface, const char* member, GVariant* params) {
    // A nullptr destination broadcasts the signal to every subscriber on the bus.
    g_dbus_connection_emit_signal(bus_, nullptr, path, iface, member, params, nullptr);
    // Blocks until the message is written to the daemon, so the signal is out before a test starts
    // waiting for its event.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 protected:
  // Runs `setup` on the serving thread (objects registered there are served there), then serves.
  template <typename F>
  void Serve(F setup) {
    // loop_ is null when the constructor failed, so nothing is started.
    if (loop_ == nullptr) return;
    std::unique_lock lock(mu_);
    thread_ = std::thread([this, setup] {
      // With ctx_ as the thread-default context, objects registered by setup dispatch their calls
      // on this thread.
      g_main_context_push_thread_default(ctx_);
      setup();
      {
        std::lock_guard l(mu_);
        ready_ = true;
      }
      cv_.notify_all();
      // Runs until Stop queues the quit callback.
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(ctx_);
    });
    // Returns only after setup has finished, so registered properties answer from the caller's
    // first step on.
    cv_.wait(lock, [&] { return ready_; });
  }
  // Safe to call twice: the second call finds the thread not joinable and the pointers null.
  void Stop() {
    if (thread_.joinable()) {
      // The quit is queued on ctx_, whose loop is running on the serving thread, and the join then
      // waits for that loop to end.
      g_main_context_invoke(
          ctx_,
          +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
    }
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    if (ctx_ != nullptr) g_main_context_unref(ctx_);
    loop_ = nullptr;
    ctx_ = nullptr;
    if (bus_ != nullptr) {
      // The connection is closed only after the serving thread has stopped dispatching on it.
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
      bus_ = nullptr;
    }
  }

  // Protected so derived classes can register objects and emit on the same connection.
  GDBusConnection* bus_ = nullptr;
  std::string error_;

 private:
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
};

class ScriptedLogind : public ScriptedPeer {
 public:
  explicit ScriptedLogind(const std::string& address)
      : ScriptedPeer(address, "org.freedesktop.login1") {}
  // true is sent as the machine goes to sleep, false as it wakes.
  void PrepareForSleep(bool sleeping) {
    Emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
         g_variant_new("(b)", sleeping));
  }
};

// NetworkManager's manager object with the properties the watcher reads at start.
class ScriptedNetworkManager : public ScriptedPeer {
 public:
  // Defaults describe a connected manager with a primary connection and full connectivity.
  struct Props {
    guint32 state = 70;
    std::string primary = "/org/freedesktop/NetworkManager/ActiveConnection/1";
    guint32 connectivity = 4;
    std::string check_uri = "http://portal-check.test/check_network_status.txt";
  };

  ScriptedNetworkManager(const std::string& address, Props initial)
      : ScriptedPeer(address, "org.freedesktop.NetworkManager"), props_(std::move(initial)) {
    // A failed connection gets no serving thread and no registered object.
    if (!error().empty()) return;
    Serve([this] { Register(); });
  }
  // Stops the serving thread while props_ and mu_ still exist, since the property getter reads
  // them.
  ~ScriptedNetworkManager() override { Stop(); }

  // The stored value changes before the signal goes out, so a property read made in answer to the
  // signal sees the new state.
  void State(guint32 state) {
    {
      std::lock_guard lock(mu_);
      props_.state = state;
    }
    Emit(kPath, kIface, "StateChanged", g_variant_new("(u)", state));
  }
  void Primary(const std::string& path) {
    {
      std::lock_guard lock(mu_);
      props_.primary = path;
    }
    // PrimaryConnection has no signal of its own here; the change goes out as PropertiesChanged.
    Changed("PrimaryConnection", g_variant_new_object_path(path.c_str()));
  }
  void Connectivity(guint32 c) {
    {
      std::lock_guard lock(mu_);
      props_.connectivity = c;
    }
    Changed("Connectivity", g_variant_new_uint32(c));
  }

 private:
  static constexpr const char* kPath = "/org/freedesktop/NetworkManager";
  static constexpr const char* kIface = "org.freedesktop.NetworkManager";

  // One changed property and, through the nullptr, an empty list of invalidated ones; the builder
  // consumes the floating value.
  void Changed(const char* prop, GVariant* value) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", prop, value);
    Emit(kPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         g_variant_new("(sa{sv}as)", kIface, &changed, nullptr));
  }

  void Register() {
    static constexpr const char* kXml = R"(
<node>
  <interface name="org.freedesktop.NetworkManager">
    <property name="State" type="u" access="read"/>
    <property name="PrimaryConnection" type="o" access="read"/>
    <property name="Connectivity" type="u" access="read"/>
    <property name="ConnectivityCheckUri" type="s" access="read"/>
    <signal name="StateChanged"><arg type="u"/></signal>
  </interface>
</node>)";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // Static because GLib keeps the pointer while the object is registered; only get_property is
    // filled in, so method calls and sets get no handler.
    static const GDBusInterfaceVTable vtable = {
        nullptr,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
            GError**, gpointer self) -> GVariant* {
          auto* nm = static_cast<ScriptedNetworkManager*>(self);
          std::lock_guard lock(nm->mu_);
          const std::string p = prop;
          if (p == "State") return g_variant_new_uint32(nm->props_.state);
          if (p == "PrimaryConnection") {
            return g_variant_new_object_path(nm->props_.primary.c_str());
          }
          if (p == "Connectivity") return g_variant_new_uint32(nm->props_.connectivity);
          // Any other name falls through to ConnectivityCheckUri, the only remaining property in
          // the XML.
          return g_variant_new_string(nm->props_.check_uri.c_str());
        },
        nullptr,
        {}};
    // this is the user data the getter casts back; it runs on the serving thread, hence the lock
    // on mu_.
    g_dbus_connection_register_object(bus_, kPath, info->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    // The registration keeps its own reference to the interface info, so the node info can be
    // released here.
    g_dbus_node_info_unref(info);
  }

  // Guards props_ between the test thread's setters and the serving thread's getter.
  std::mutex mu_;
  Props props_;  // mu_
};

// Runs an `ip` command line in the test's network namespace; true when it succeeded.
inline bool Ip(const std::string& args) {
  // std::system returns 0 only when the shell exits with status 0; all output is discarded.
  return std::system(("ip " + args + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace lodestel::platform
