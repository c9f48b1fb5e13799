#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "platform/desktop_notifier.h"
#include "platform/linux/gobject_ptr.h"

namespace lodestel::platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObject = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// The desktop entry and icon of the installed package: the service shows our name and icon.
constexpr const char* kDesktopEntry = "com.lodestel.desktop";
constexpr int kNotifyTimeoutMs = 5000;
// Ids of shown notifications remembered for their click; older ones are forgotten.
constexpr std::size_t kRememberedIds = 32;

class DBusNotifier final : public DesktopNotifier {
 public:
  DBusNotifier(GDBusConnection* bus, std::string app_name, NoticeActivated on_activated)
      : bus_(bus),
        app_name_(std::move(app_name)),
        on_activated_(std::move(on_activated)),
        ctx_(g_main_context_new()),
        loop_(g_main_loop_new(ctx_, FALSE)) {
    std::unique_lock lock(mu_);
    thread_ = std::thread([this] { Run(); });
    // Signals are subscribed on the thread, so they are delivered there: wait until they are.
    started_.wait(lock, [&] { return running_; });
  }

  ~DBusNotifier() override {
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

  void Show(const std::string& title, const std::string& body) override {
    struct Call {
      DBusNotifier* self;
      std::string title, body;
    };
    // Issued from the notifier's thread, so the reply (the id) is handled there too.
    g_main_context_invoke_full(
        ctx_, G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
          auto* c = static_cast<Call*>(p);
          c->self->Send(c->title, c->body);
          return G_SOURCE_REMOVE;
        },
        new Call{this, title, body}, +[](gpointer p) { delete static_cast<Call*>(p); });
  }

 private:
  void Run() {
    g_main_context_push_thread_default(ctx_);
    const guint action = g_dbus_connection_signal_subscribe(
        bus_.get(), kService, kInterface, "ActionInvoked", kObject, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &DBusNotifier::OnActionInvoked, this, nullptr);
    const guint closed = g_dbus_connection_signal_subscribe(
        bus_.get(), kService, kInterface, "NotificationClosed", kObject, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, &DBusNotifier::OnClosed, this, nullptr);
    {
      std::lock_guard lock(mu_);
      running_ = true;
    }
    started_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_signal_unsubscribe(bus_.get(), action);
    g_dbus_connection_signal_unsubscribe(bus_.get(), closed);
    // Replies still in flight are cancelled and their callbacks run here, before the thread ends.
    g_cancellable_cancel(cancel_.get());
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_context_pop_thread_default(ctx_);
  }

  // On the notifier's thread.
  void Send(const std::string& title, const std::string& body) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // "default" is the click on the notification itself.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "Открыть окно");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(kDesktopEntry));
    GVariant* args = g_variant_new("(susssasa{sv}i)", app_name_.c_str(), 0u, kDesktopEntry,
                                   title.c_str(), body.c_str(), &actions, &hints, -1);
    g_dbus_connection_call(bus_.get(), kService, kObject, kInterface, "Notify", args,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs,
                           cancel_.get(), &DBusNotifier::OnNotifyReply, this);
  }

  static void OnNotifyReply(GObject* source, GAsyncResult* res, gpointer self_ptr) {
    GError* raw = nullptr;
    GVariant* reply =
        g_dbus_connection_call_finish(reinterpret_cast<GDBusConnection*>(source), res, &raw);
    GErrorPtr err(raw);
    if (reply == nullptr) return;  // no service, or it refused: nothing to click then
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    auto* self = static_cast<DBusNotifier*>(self_ptr);
    self->ids_.push_back(id);
    if (self->ids_.size() > kRememberedIds) self->ids_.pop_front();
  }

  static void OnActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* params, gpointer self_ptr) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* key = nullptr;
    g_variant_get(params, "(u&s)", &id, &key);
    auto* self = static_cast<DBusNotifier*>(self_ptr);
    // Only our own notifications: the signal goes to every client of the service.
    if (std::find(self->ids_.begin(), self->ids_.end(), id) == self->ids_.end()) return;
    if (self->on_activated_) self->on_activated_();
  }

  static void OnClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer self_ptr) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0, reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    auto& ids = static_cast<DBusNotifier*>(self_ptr)->ids_;
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  }

  GObjectPtr<GDBusConnection> bus_;
  const std::string app_name_;
  const NoticeActivated on_activated_;
  GMainContext* const ctx_;
  GMainLoop* const loop_;
  GObjectPtr<GCancellable> cancel_{g_cancellable_new()};
  std::deque<guint32> ids_;  // notifier thread only
  std::mutex mu_;
  std::condition_variable started_;
  bool running_ = false;  // mu_
  std::thread thread_;    // last: starts once the members above exist
};

}  // namespace

Result<std::unique_ptr<DesktopNotifier>> NewDesktopNotifier(std::string app_name,
                                                            NoticeActivated on_activated,
                                                            const std::string& bus_address) {
  GError* raw = nullptr;
  std::string address = bus_address;
  if (address.empty()) {
    gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
    if (a == nullptr) {
      GErrorPtr err(raw);
      return Fail(StrFormat("notify: session bus: %s", err ? err->message : "no address"));
    }
    address = a;
    g_free(a);
  }
  // A connection of our own: its signals and replies are served by the notifier's thread,
  // whatever the rest of the process does with the shared session bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw);
  if (bus == nullptr) {
    GErrorPtr err(raw);
    return Fail(StrFormat("notify: session bus: %s", err ? err->message : "connect failed"));
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return std::unique_ptr<DesktopNotifier>(
      new DBusNotifier(bus, std::move(app_name), std::move(on_activated)));
}

}  // namespace lodestel::platform
