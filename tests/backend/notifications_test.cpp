// Desktop notifications end to end on a private session bus: a scripted notification service (a
// real D-Bus peer owning org.freedesktop.Notifications, recording every Notify) and the app's
// own notifier talking to it. The table of events gives one notification each; a flap gives one;
// the focused window, the setting and simulation mode give none; a click opens the window.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/backend.h"
#include "backend/notifications.h"
#include "backend/vpn_service.h"
#include "base/file_util.h"
#include "base/strings.h"
#include "platform/desktop_notifier.h"
#include "settings/settings.h"
#include "../platform/bus_daemon.h"
#include "test_support.h"

namespace lodestel::backend {
namespace {

using lodestel::testing::TempDir;
using namespace std::chrono_literals;

// Upper bound on every wait below. The waits return whatever was recorded by the deadline, so a
// missing notification shows up as a size mismatch in the following assertion rather than as a
// hang.
constexpr auto kWait = 10s;

// Run registers only interfaces[0] of this XML, so the Notify arguments here (app, replaces id,
// icon, title, body, actions, hints, timeout, returning an id) must line up with the format string
// OnCall unpacks them with.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// One recorded Notify call. The id is the number the service replied with, counting from 1 in
// arrival order.
struct Notice {
  std::uint32_t id;
  std::string app, title, body;
  std::vector<std::string> actions;
};

// The notification service: owns the name, answers Notify with ids 1, 2, ... and records each.
class ScriptedNotificationService {
 public:
  // Connects as an ordinary bus client, then starts the service thread and blocks until Run has
  // registered the object and asked for the name. When the connection fails it returns early with
  // error_ set and no thread started, and the destructor sees that through loop_ staying null.
  explicit ScriptedNotificationService(const std::string& address) {
    GError* err = nullptr;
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
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::unique_lock lock(mu_);
    thread_ = std::thread([this] { Run(); });
    // The predicate form returns at once if Run already set ready_ before this wait began, so the
    // handshake cannot be missed.
    cv_.wait(lock, [&] { return ready_; });
  }
  ~ScriptedNotificationService() {
    // The quit is posted to the service's own context so that g_main_loop_quit runs on the thread
    // running the loop. Loop and context are released only after the join, and the connection is
    // closed after Run has unregistered the object.
    if (loop_ != nullptr) {
      g_main_context_invoke(
          ctx_, +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop_);
      thread_.join();
      g_main_loop_unref(loop_);
      g_main_context_unref(ctx_);
    }
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
  }
  const std::string& error() const { return error_; }

  // Waits until `n` notifications were recorded in all; returns them.
  std::vector<Notice> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    // The wait_for result is ignored: after kWait the current list is returned anyway, and callers
    // assert on its size.
    cv_.wait_for(lock, kWait, [&] { return calls_.size() >= n; });
    return calls_;
  }
  // Waits until a notification titled `title` was recorded at index `from` or later.
  std::vector<Notice> WaitForTitle(std::size_t from, const std::string& title) {
    std::unique_lock lock(mu_);
    // Only entries from index `from` on are scanned, so a sentinel recorded in an earlier round
    // does not satisfy this wait.
    cv_.wait_for(lock, kWait, [&] {
      for (std::size_t i = from; i < calls_.size(); ++i) {
        if (calls_[i].title == title) return true;
      }
      return false;
    });
    return calls_;
  }
  // The user clicks notification `id`.
  void Click(std::uint32_t id) {
    // A null destination broadcasts the signal on the bus. The action key "default" is the one the
    // tests expect on every notification. Flushing sends the signal before the caller starts
    // waiting for its effect.
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, "default"), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void Run() {
    // The object registration below dispatches calls in the thread-default context at the time it
    // is made, so this push is what makes OnCall run on this thread's loop.
    g_main_context_push_thread_default(ctx_);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Only method calls are handled; the interface has no properties to get or set.
    static const GDBusInterfaceVTable kVTable = {&ScriptedNotificationService::OnCall, nullptr,
                                                 nullptr, {}};
    const guint reg = g_dbus_connection_register_object(
        bus_, "/org/freedesktop/Notifications", info->interfaces[0], &kVTable, this, nullptr,
        nullptr);
    // Only a failed call is caught here; the reply code is not inspected.
    GVariant* owned = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // error_ is written before ready_ is set under the mutex, so the constructor's caller sees it
    // once the handshake completes.
    if (owned == nullptr) error_ = "the name could not be owned";
    if (owned != nullptr) g_variant_unref(owned);
    {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
    cv_.notify_all();
    // Blocks until the destructor posts a quit. The cleanup below then undoes the setup in reverse
    // order on this same thread.
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(bus_, reg);
    g_dbus_node_info_unref(info);
    g_main_context_pop_thread_default(ctx_);
  }

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self_ptr) {
    auto* self = static_cast<ScriptedNotificationService*>(self_ptr);
    // GetCapabilities advertises body and actions. Any other method is unpacked as Notify.
    if (g_strcmp0(method, "GetCapabilities") == 0) {
      const gchar* caps[] = {"body", "actions", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The "&s" strings are borrowed from params, so they are copied into the Notice before the
    // call is answered. Actions come back as an iterator and hints as a new reference, and both
    // are freed right after.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body,
                  &actions, &hints, &timeout);
    Notice n{0, app, title, body, {}};
    const gchar* a = nullptr;
    while (g_variant_iter_next(actions, "&s", &a)) n.actions.push_back(a);
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lock(self->mu_);
      // The id is taken from the count under the lock: the first Notify gets 1, the second 2, and
      // so on.
      n.id = static_cast<std::uint32_t>(self->calls_.size() + 1);
      self->calls_.push_back(n);
    }
    self->cv_.notify_all();
    // The reply carries the id that the notifier later matches against ActionInvoked signals.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", n.id));
  }

  GDBusConnection* bus_ = nullptr;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::string error_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  std::vector<Notice> calls_;
  std::thread thread_;
};

class NotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a private daemon the whole fixture is skipped rather than failing, so nothing falls
    // back to the user's real session bus.
    if (bus_.address().empty()) GTEST_SKIP() << "dbus-daemon could not start a private bus";
    // The service is created first, so the name is already owned when the notifier is created.
    service_ = std::make_unique<ScriptedNotificationService>(bus_.address());
    ASSERT_TRUE(service_->error().empty()) << service_->error();
    // The click callback counts activations; WaitActivations reads that count.
    auto n = platform::NewDesktopNotifier("Lodestel", [this] { Activated(); }, bus_.address());
    ASSERT_TRUE(n) << n.error().message();
    notifier_ = std::move(*n);
  }
  void TearDown() override {
    // Backends shut down first because their sink lambdas call notifier_->Show. The notifier then
    // goes before the service it talks to.
    for (auto& b : backends_) b->Shutdown();
    backends_.clear();
    notifier_.reset();
    service_.reset();
  }

  // A backend in simulation mode whose notifications go to the scripted service; `settings`
  // is written as its settings.json first when given.
  Backend& NewBackend(bool notify_in_simulation = true, const std::string& settings = {}) {
    // Each backend gets its own runtime directory, kept alive in dirs_ for as long as the backend
    // exists.
    auto dir = std::make_unique<TempDir>();
    if (!settings.empty()) {
      EXPECT_TRUE(AtomicWriteFile(dir->path() / "settings.json", settings, kPermFile));
    }
    BackendOptions o;
    o.notify_in_simulation = notify_in_simulation;
    auto b = Backend::NewBackend(dir->str(), /*smoke_mode=*/true, std::move(o));
    // Starts hidden so the focused-window gate does not swallow the events. Tests that want that
    // gate show and focus the window themselves.
    b->SetWindowHidden(true);
    // Routes this backend's notices through the shared notifier, so events and the sentinel travel
    // over one connection in one order.
    b->Notices().SetSink([this](const std::string& t, const std::string& body) {
      notifier_->Show(t, body);
    });
    dirs_.push_back(std::move(dir));
    backends_.push_back(std::move(b));
    return *backends_.back();
  }

  void Activated() {
    // The notifier invokes the click callback from its own side, so the counter is guarded by the
    // mutex.
    std::lock_guard lock(mu_);
    ++activations_;
    cv_.notify_all();
  }
  int WaitActivations(int n) {
    std::unique_lock lock(mu_);
    // Returns the count at the deadline even if it is short of n, so the EXPECT reports how many
    // clicks actually arrived.
    cv_.wait_for(lock, kWait, [&] { return activations_ >= n; });
    return activations_;
  }

  // Sends a notification nobody gates through the same notifier (so it reaches the service
  // after anything sent before it) and returns what the service recorded up to it.
  std::vector<Notice> UpToSentinel(std::size_t before) {
    // The sentinel skips Notices and all of its gates, so it always arrives. For example, with
    // before = 0 and one event fired, a result of size 2 means exactly one notification preceded
    // it.
    notifier_->Show("sentinel", "-");
    return service_->WaitForTitle(before, "sentinel");
  }

  // A session bus of our own, so nothing reaches the desktop running the tests.
  platform::BusDaemon bus_;
  std::unique_ptr<ScriptedNotificationService> service_;
  std::unique_ptr<platform::DesktopNotifier> notifier_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::vector<std::unique_ptr<Backend>> backends_;
  std::mutex mu_;
  std::condition_variable cv_;
  int activations_ = 0;
};

struct EventRow {
  const char* name;
  // fire raises one event; title and body_part describe the single notification it must produce.
  std::function<void(Notifications&)> fire;
  std::string_view title;
  std::string body_part;
};

TEST_F(NotificationsTest, EachEventOneNotification) {
  Backend& b = NewBackend();
  const std::vector<EventRow> rows = {
      {"lost", [](Notifications& n) { n.ConnectionLost("код выхода 2"); }, kNoticeLostTitle,
       "код выхода 2"},
      {"restored", [](Notifications& n) { n.ConnectionRestored("Прага"); }, kNoticeRestoredTitle,
       "Прага"},
      {"failed_kill_switch_holds", [](Notifications& n) { n.RecoveryFailed(true); },
       kNoticeFailedTitle, "Kill switch удерживает"},
      {"failed_proxy_restored", [](Notifications& n) { n.RecoveryFailed(false); },
       kNoticeFailedTitle, "возвращён к вашим настройкам"},
      {"update_ready", [](Notifications& n) { n.UpdateReady("3.6.0"); }, kNoticeUpdateTitle,
       "3.6.0"},
      {"route_moved", [](Notifications& n) { n.RouteMoved("Москва (мост)"); }, kNoticeRouteTitle,
       "Москва (мост)"},
  };
  // Each round records the event plus the sentinel, so row k's notification sits at index 2k and
  // its sentinel at index 2k + 1.
  std::size_t seen = 0;
  for (const EventRow& row : rows) {
    SCOPED_TRACE(row.name);
    row.fire(b.Notices());
    // Exactly one more, and it is this event's: the sentinel comes right after it.
    auto calls = UpToSentinel(seen);
    // A size of seen + 2 means one notification for the event plus the sentinel. A size of seen +
    // 1 would mean the event was dropped; a larger size would mean it was shown twice.
    ASSERT_EQ(calls.size(), seen + 2);
    EXPECT_EQ(calls[seen].title, row.title);
    EXPECT_NE(calls[seen].body.find(row.body_part), std::string::npos) << calls[seen].body;
    EXPECT_EQ(calls[seen].app, "Lodestel");
    EXPECT_EQ(calls[seen].actions.front(), "default");  // clickable
    EXPECT_EQ(calls[seen + 1].title, "sentinel");
    seen += 2;
  }
}

TEST_F(NotificationsTest, AFlapIsOneNotificationAndOneRestore) {
  Backend& b = NewBackend();
  // Twenty lost/restored pairs may yield only the first lost and the first restored notification.
  for (int i = 0; i < 20; ++i) {
    b.Notices().ConnectionLost("ядро не отвечает");
    b.Notices().ConnectionRestored("Прага");
  }
  b.Notices().UpdateReady("3.6.0");
  b.Notices().UpdateReady("3.6.0");  // the same version once
  for (int i = 0; i < 5; ++i) b.Notices().RouteMoved("Прага");
  // The search starts at index 4 because four notices are expected before the sentinel. If fewer
  // arrive, the sentinel lands earlier, the wait runs out, and the size check fails.
  auto calls = UpToSentinel(4);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].title, kNoticeLostTitle);
  EXPECT_EQ(calls[1].title, kNoticeRestoredTitle);
  EXPECT_EQ(calls[2].title, kNoticeUpdateTitle);
  EXPECT_EQ(calls[3].title, kNoticeRouteTitle);
  EXPECT_EQ(calls[4].title, "sentinel");
}

struct GateRow {
  const char* name;
  bool notify_in_simulation;
  std::string settings;
  // settings is written to settings.json before the backend starts; arrange then changes the
  // running backend before the events fire.
  std::function<void(Backend&)> arrange;
};

TEST_F(NotificationsTest, NoneWhenGated) {
  const std::vector<GateRow> rows = {
      {"focused_window", true, "",
       [](Backend& b) {
         b.SetWindowHidden(false);
         b.SetWindowFocused(true);
       }},
      {"turned_off_in_settings", true, R"({"notifications_enabled":false})", [](Backend&) {}},
      {"simulation_not_asked", false, "", [](Backend&) {}},
      {"turned_off_from_the_page", true, "",
       [](Backend& b) {
         DesktopOptions o;
         o.Notifications = false;
         b.VPN().SetDesktopOptions(o);
         // Turning notifications off through the desktop options changes both the live state and
         // the saved settings file.
         EXPECT_FALSE(b.VPN().GetState().notifications);
         EXPECT_FALSE(settings::LoadSettings(b.RuntimeDir)->notifications_enabled);  // kept
       }},
  };
  // Every row adds only its sentinel, so seen grows by one per row. Backends from earlier rows
  // stay alive until TearDown but fire nothing more.
  std::size_t seen = 0;
  for (const GateRow& row : rows) {
    SCOPED_TRACE(row.name);
    Backend& b = NewBackend(row.notify_in_simulation, row.settings);
    row.arrange(b);
    b.Notices().ConnectionLost("код выхода 1");
    b.Notices().RecoveryFailed(true);
    b.Notices().UpdateReady("9.9.9");
    b.Notices().RouteMoved("Прага");
    auto calls = UpToSentinel(seen);
    // None of the four events may reach the service; only the sentinel does.
    ASSERT_EQ(calls.size(), seen + 1);
    EXPECT_EQ(calls.back().title, "sentinel");
    seen += 1;
  }
}

TEST_F(NotificationsTest, ShownButUnfocusedWindowStillNotified) {
  Backend& b = NewBackend();
  b.SetWindowHidden(false);
  b.SetWindowFocused(true);
  // Fired while the window is focused, so no notification is expected. The window stays shown
  // afterwards: only focus is lost.
  b.Notices().RecoveryFailed(false);
  b.SetWindowFocused(false);  // the user went to another window
  b.Notices().RecoveryFailed(true);
  auto calls = UpToSentinel(1);
  ASSERT_EQ(calls.size(), 2u);
  // The single notification must be the second, kill-switch one, which shows that a shown but
  // unfocused window still lets notices through.
  EXPECT_NE(calls[0].body.find("Kill switch"), std::string::npos) << calls[0].body;
}

// A loss the user ended by disconnecting leaves no open episode behind: the next loss is told.
TEST_F(NotificationsTest, ALossEndedByTheUserDoesNotSilenceTheNext) {
  Backend& b = NewBackend();
  b.SetWindowHidden(false);
  b.SetWindowFocused(true);
  // Without the EpisodeAbandoned call below, this open episode would suppress the next loss the
  // way a flap does in AFlapIsOneNotificationAndOneRestore.
  b.Notices().ConnectionLost("код выхода 1");  // seen in the window, not notified
  b.Notices().EpisodeAbandoned();              // the user disconnected
  b.SetWindowHidden(true);
  b.Notices().ConnectionLost("код выхода 2");
  auto calls = UpToSentinel(1);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].title, kNoticeLostTitle);
  EXPECT_NE(calls[0].body.find("код выхода 2"), std::string::npos);
}

TEST_F(NotificationsTest, AClickOnOursOpensTheWindowOthersDoNot) {
  Backend& b = NewBackend();
  b.Notices().UpdateReady("3.6.0");
  // This only shows that the service received the call; the notifier may not have read the reply
  // id yet.
  auto calls = service_->WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  // The notifier learns the id from the reply; a round trip through it makes sure it has.
  calls = UpToSentinel(1);
  ASSERT_EQ(calls.size(), 2u);
  // 4242 is an id the service never issued, since it has handed out only 1 and 2.
  service_->Click(4242);  // someone else's notification
  service_->Click(calls[0].id);
  EXPECT_EQ(WaitActivations(1), 1);
  // The foreign click came first on the same connection: had it counted, there would be two.
  service_->Click(calls[1].id);
  EXPECT_EQ(WaitActivations(2), 2);
  // Checked under the lock after both waits, so a late extra activation from the foreign click
  // would show up as 3.
  std::lock_guard lock(mu_);
  EXPECT_EQ(activations_, 2);
}

TEST(DesktopNotifier, NoBusIsAnError) {
  // A bus address with no socket behind it makes creation fail instead of returning a notifier.
  auto n = platform::NewDesktopNotifier("Lodestel", nullptr, "unix:path=/nonexistent/bus");
  EXPECT_FALSE(n);
}

}  // namespace
}  // namespace lodestel::backend
