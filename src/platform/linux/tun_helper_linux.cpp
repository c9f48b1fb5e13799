/*
 * Drives a privileged helper service on the system D-Bus that starts and stops the core. Connect
 * passes the configuration as a sealed memory file plus option flags, and the other operations are
 * plain synchronous calls with a shorter timeout. Each DBusTunHelper owns a private GLib main
 * context, run on its own thread, where the helper's CoreExited and CoreOutput signals are
 * received and handed to the event callbacks. Remote D-Bus error names are mapped to
 * TunHelperFailure kinds. TunHelperInstalled only probes the bus, while OpenTunHelper connects and
 * builds the helper.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/linux/gobject_ptr.h"
#include "platform/tun_helper.h"

namespace lodestel::platform {
namespace {

constexpr const char* kName = "com.lodestel.Helper1";
constexpr const char* kPath = "/com/lodestel/Helper1";
constexpr const char* kIface = "com.lodestel.Helper1";
// A connect may wait for the user to authenticate in the desktop's polkit agent.
constexpr int kConnectTimeoutMs = 120000;
// Bound for Stop, Disconnect, SetKillSwitch, Reset and the bus probes of TunHelperInstalled.
constexpr int kCallTimeoutMs = 15000;

std::unexpected<TunHelperError> Failure(TunHelperFailure f, std::string message) {
  return std::unexpected(TunHelperError{f, std::move(message)});
}

// Takes ownership of `raw`. A remote name picks the failure kind, for example ServiceUnknown gives
// kNotInstalled and AccessDenied gives kNotAllowed, and anything else stays kFailed. Stripping the
// remote prefix leaves only the human-readable text in the message.
std::unexpected<TunHelperError> FromGError(GError* raw) {
  GErrorPtr err(raw);
  TunHelperFailure f = TunHelperFailure::kFailed;
  if (gchar* remote = g_dbus_error_get_remote_error(err.get())) {
    const std::string name = remote;
    g_free(remote);
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        name == "org.freedesktop.systemd1.NoSuchUnit") {
      f = TunHelperFailure::kNotInstalled;
    } else if (name == "org.freedesktop.DBus.Error.AccessDenied") {
      f = TunHelperFailure::kNotAllowed;
    } else if (name == "org.freedesktop.DBus.Error.InvalidArgs") {
      f = TunHelperFailure::kRefused;
    }
    g_dbus_error_strip_remote_error(err.get());
  }
  return Failure(f, err->message);
}

// A non-empty `given` address is used as is. Otherwise GLib resolves the system bus address. An
// empty result means failure, with the reason in `*error`.
std::string SystemBusAddress(const std::string& given, std::string* error) {
  if (!given.empty()) return given;
  GError* raw = nullptr;
  gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw);
  if (a == nullptr) {
    GErrorPtr err(raw);
    *error = err ? err->message : "no system bus";
    return {};
  }
  std::string out = a;
  g_free(a);
  return out;
}

GDBusConnection* ConnectBus(const std::string& address, std::string* error) {
  GError* raw = nullptr;
  // Authenticating as a client and registering with the bus makes this a normal message-bus
  // connection on which well-known names can be called.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  if (bus == nullptr) {
    GErrorPtr err(raw);
    *error = err ? err->message : "connect failed";
    return nullptr;
  }
  // Keeps a closed or lost bus connection from terminating the whole process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

class DBusTunHelper final : public TunHelper {
 public:
  // The lock is taken before the thread starts, and the wait lasts until Run has subscribed to the
  // signals, so none emitted after construction are missed.
  DBusTunHelper(GDBusConnection* bus, TunHelperEvents events)
      : bus_(bus), events_(std::move(events)), ctx_(g_main_context_new()),
        loop_(g_main_loop_new(ctx_, FALSE)) {
    std::unique_lock lock(mu_);
    thread_ = std::thread([this] { Run(); });
    started_.wait(lock, [&] { return running_; });
  }

  // The quit request is queued on the loop's own context and runs on its thread. Only after the
  // join is it certain nothing still uses the bus, loop or context, so they are released then.
  ~DBusTunHelper() override {
    g_main_context_invoke(
        ctx_, +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }

  std::expected<std::uint32_t, TunHelperError> Connect(const std::string& config, bool kill_switch,
                                                       bool allow_lan) override {
    // A sealed memory file: the helper checks exactly the bytes the core will read.
    const int fd = memfd_create("lodestel-config", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return Failure(TunHelperFailure::kFailed, std::string("memfd: ") + std::strerror(errno));
    std::size_t done = 0;
    // Loops until every byte is written, because write may write only part of the buffer and is
    // retried when a signal interrupts it.
    while (done < config.size()) {
      const ssize_t n = write(fd, config.data() + done, config.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = errno;
        close(fd);
        return Failure(TunHelperFailure::kFailed, std::string("memfd: ") + std::strerror(e));
      }
      done += static_cast<std::size_t>(n);
    }
    // These seals freeze the file's content and size, and F_SEAL_SEAL forbids changing the seals
    // afterwards. This works only because the file was created with MFD_ALLOW_SEALING.
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      const int e = errno;
      close(fd);
      return Failure(TunHelperFailure::kFailed, std::string("memfd seal: ") + std::strerror(e));
    }
    GObjectPtr<GUnixFDList> fds(g_unix_fd_list_new_from_array(&fd, 1));  // takes the descriptor
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "kill_switch", g_variant_new_boolean(kill_switch));
    g_variant_builder_add(&opts, "{sv}", "allow_lan", g_variant_new_boolean(allow_lan));
    GError* raw = nullptr;
    // The `h` argument 0 is an index into `fds`, not a descriptor number. The reply must be a
    // single uint32, the process id returned to the caller.
    GVariant* r = g_dbus_connection_call_with_unix_fd_list_sync(
        bus_.get(), kName, kPath, kIface, "Connect", g_variant_new("(ha{sv})", 0, &opts),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kConnectTimeoutMs, fds.get(), nullptr,
        nullptr, &raw);
    if (r == nullptr) return FromGError(raw);
    guint32 pid = 0;
    g_variant_get(r, "(u)", &pid);
    g_variant_unref(r);
    return pid;
  }

  std::expected<void, TunHelperError> Stop() override { return Call("Stop", nullptr); }

  std::expected<void, TunHelperError> Disconnect() override { return Call("Disconnect", nullptr); }
  std::expected<void, TunHelperError> SetKillSwitch(bool on) override {
    return Call("SetKillSwitch", g_variant_new("(b)", on));
  }
  std::expected<void, TunHelperError> Reset() override { return Call("Reset", nullptr); }

 private:
  // The floating `args` reference is consumed by the call, and a null reply type accepts any
  // reply. The reply's content is discarded, so only success or the mapped error is returned.
  std::expected<void, TunHelperError> Call(const char* method, GVariant* args) {
    GError* raw = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_.get(), kName, kPath, kIface, method, args,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                              nullptr, &raw);
    if (r == nullptr) return FromGError(raw);
    g_variant_unref(r);
    return {};
  }

  // The signal name and parameter type are both checked before unpacking, so a malformed signal or
  // an absent callback is silently ignored. The `&s` string is borrowed from `params` and is valid
  // only during the callback.
  static void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant* params, gpointer p) {
    auto* self = static_cast<DBusTunHelper*>(p);
    if (std::strcmp(signal, "CoreExited") == 0 &&
        g_variant_is_of_type(params, G_VARIANT_TYPE("(uii)")) && self->events_.core_exited) {
      guint32 pid = 0;
      gint32 code = 0;
      gint32 sig = 0;
      g_variant_get(params, "(uii)", &pid, &code, &sig);
      self->events_.core_exited(pid, code, sig);
    } else if (std::strcmp(signal, "CoreOutput") == 0 &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(s)")) && self->events_.core_output) {
      const gchar* line = nullptr;
      g_variant_get(params, "(&s)", &line);
      self->events_.core_output(line);
    }
  }

  void Run() {
    // Making ctx_ the thread default before subscribing binds signal dispatch to this thread's
    // loop.
    g_main_context_push_thread_default(ctx_);
    // Subscribed here, so the signals are delivered on this thread.
    const guint sub = g_dbus_connection_signal_subscribe(
        bus_.get(), kName, kIface, nullptr, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &DBusTunHelper::OnSignal, this, nullptr);
    {
      std::lock_guard lock(mu_);
      running_ = true;
    }
    started_.notify_all();
    g_main_loop_run(loop_);
    // After the loop has quit, the drain below processes sources the unsubscription queued, before
    // the destructor unrefs the context.
    g_dbus_connection_signal_unsubscribe(bus_.get(), sub);
    // Let the unsubscription's clean-up run before the context goes.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
  }

  GObjectPtr<GDBusConnection> bus_;
  TunHelperEvents events_;
  // Owned raw pointers, released by the destructor only after the thread has been joined.
  GMainContext* const ctx_;
  GMainLoop* const loop_;
  std::mutex mu_;
  std::condition_variable started_;
  // Guarded by mu_; set by Run once the subscription exists.
  bool running_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

// A running owner of the name, or an activatable one the bus can start on demand, counts as
// installed. Any failure to reach the bus yields false. A failed probe call just moves on to the
// next method.
bool TunHelperInstalled(const std::string& bus_address) {
  std::string error;
  const std::string address = SystemBusAddress(bus_address, &error);
  if (address.empty()) return false;
  GObjectPtr<GDBusConnection> bus(ConnectBus(address, &error));
  if (!bus) return false;
  bool found = false;
  for (const char* method : {"NameHasOwner", "ListActivatableNames"}) {
    GVariant* r = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
        std::strcmp(method, "NameHasOwner") == 0 ? g_variant_new("(s)", kName) : nullptr, nullptr,
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (r == nullptr) continue;
    // The reply's type tells which probe answered: NameHasOwner returns (b) and
    // ListActivatableNames returns (as).
    if (g_variant_is_of_type(r, G_VARIANT_TYPE("(b)"))) {
      gboolean has = FALSE;
      g_variant_get(r, "(b)", &has);
      found = has != FALSE;
    } else if (g_variant_is_of_type(r, G_VARIANT_TYPE("(as)"))) {
      GVariantIter* it = nullptr;
      const gchar* name = nullptr;
      g_variant_get(r, "(as)", &it);
      while (g_variant_iter_loop(it, "&s", &name)) {
        if (std::strcmp(name, kName) == 0) found = true;
      }
      g_variant_iter_free(it);
    }
    g_variant_unref(r);
    if (found) break;
  }
  // The probe connection is closed before returning; it is not reused.
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return found;
}

std::expected<std::unique_ptr<TunHelper>, TunHelperError> OpenTunHelper(
    TunHelperEvents events, const std::string& bus_address) {
  std::string error;
  const std::string address = SystemBusAddress(bus_address, &error);
  // Both a missing bus address and a failed connection are reported as kNotInstalled, with the
  // reason in the message.
  if (address.empty()) return Failure(TunHelperFailure::kNotInstalled, "system bus: " + error);
  GDBusConnection* bus = ConnectBus(address, &error);
  if (bus == nullptr) return Failure(TunHelperFailure::kNotInstalled, "system bus: " + error);
  // The new helper takes ownership of `bus`.
  return std::unique_ptr<TunHelper>(new DBusTunHelper(bus, std::move(events)));
}

}  // namespace lodestel::platform
