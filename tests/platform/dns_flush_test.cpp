/*
 * Tests DNS cache flushing. In smoke or isolated mode the flush is reported as skipped, and with
 * no system bus it is a failure. On a private dbus-daemon installed as the system bus, two further
 * cases are checked. A missing resolver is an ok "nothing to clear" result whose low-level error
 * is kNotFound. FakeResolved serves FlushCaches with either a success or an AccessDenied reply.
 * FakeResolved runs a GLib main context on its own jthread: the constructor blocks until that
 * thread has tried to own the name, and the call count is atomic because the thread updates it
 * while the test reads it. Destruction sets stop_, wakes the context and joins the thread.
 */
#include "platform/dns_flush.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "bus_daemon.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// systemd-resolved's FlushCaches on the given bus, served from a thread with its own main loop.
class FakeResolved {
 public:
  // The constructor does not return until Run has reported through the promise. ok() therefore
  // reflects the final registration state.
  FakeResolved(const std::string& address, bool refuse) : refuse_(refuse) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::jthread([this, address, &ready] { Run(address, ready); });
    ok_ = started.get();
  }
  // stop_ is set before the wake-up, so the loop re-checks it after the wake-up. The jthread
  // member then joins.
  ~FakeResolved() {
    stop_ = true;
    if (ctx_ != nullptr) g_main_context_wakeup(ctx_);
  }
  bool ok() const { return ok_; }
  int calls() const { return calls_.load(); }

 private:
  void Run(const std::string& address, std::promise<bool>& ready) {
    GMainContext* ctx = g_main_context_new();
    ctx_ = ctx;  // published to the destructor through the promise below
    // Making the new context the thread default makes the connection created below dispatch its
    // calls here, not on the test's thread.
    g_main_context_push_thread_default(ctx);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.resolve1.Manager'>"
        "<method name='FlushCaches'/></interface></node>",
        nullptr);
    // The vtable is static because the registration keeps a pointer to it. Only the method-call
    // slot is set, and it counts every call before answering.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant*, GDBusMethodInvocation* inv, gpointer self) {
          auto* me = static_cast<FakeResolved*>(self);
          me->calls_++;
          if (me->refuse_) {
            g_dbus_method_invocation_return_dbus_error(
                inv, "org.freedesktop.DBus.Error.AccessDenied", "not allowed");
          } else {
            g_dbus_method_invocation_return_value(inv, nullptr);
          }
        },
        nullptr,
        nullptr,
        {}};
    bool ok = false;
    if (bus != nullptr && node != nullptr) {
      guint id = g_dbus_connection_register_object(
          bus, "/org/freedesktop/resolve1", node->interfaces[0], &vtable, this, nullptr, nullptr);
      // Ownership is claimed synchronously, with a 5 s timeout, before the test goes on.
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.resolve1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r != nullptr) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        ok = id != 0 && code == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
        g_variant_unref(r);
      }
      // Readiness is reported before the loop starts, so a test that calls at once is answered by
      // this loop.
      ready.set_value(ok);
      // The destructor sets stop_ and wakes the context, so no wake-up can be missed.
      while (!stop_) g_main_context_iteration(ctx, TRUE);
      g_dbus_connection_unregister_object(bus, id);
    } else {
      ready.set_value(false);
      while (!stop_)
        g_main_context_iteration(ctx, TRUE);  // the context outlives the destructor's wake-up
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  bool refuse_;
  bool ok_ = false;
  std::atomic<int> calls_{0};
  std::atomic<bool> stop_{false};
  GMainContext* ctx_ = nullptr;
  // thread_ is declared last, so it is destroyed and joined first. The thread still reads refuse_,
  // calls_, stop_ and ctx_, which are all still alive at that point.
  std::jthread thread_;
};

// Compares whole serialised results, so key names, key order and absent keys are all checked
// together.
std::string Json(const FlushResult& r) { return FlushResultJson(r).dump(); }

TEST(FlushDNS, SkippedInSimulationAndIsolatedRuntime) {
  TempDir dir;
  // The system bus points at a socket that does not exist, so any real flush attempt would fail
  // instead of reaching the host's bus.
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "absent").string());
  for (bool isolated : {false, true}) {
    ScopedEnv runtime("ZELQ_RUNTIME_DIR", isolated ? std::optional(dir.str()) : std::nullopt);
    FlushResult r = FlushDNS(/*smoke_mode=*/!isolated);
    EXPECT_EQ(Json(r), R"({"ok":true,"skipped":true,"message":")" +
                           std::string("Кэш DNS (тестовый режим: системный кэш не изменён)") +
                           "\"}");
  }
}

TEST(FlushDNS, NoSystemBusIsAFailure) {
  TempDir dir;
  ScopedEnv runtime("ZELQ_RUNTIME_DIR", std::nullopt);
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir.path() / "absent").string());
  EXPECT_EQ(Json(FlushDNS(false)),
            R"({"ok":false,"message":"Не удалось очистить системный кэш DNS"})");
  auto st = FlushSystemDnsCache();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("winsys: system bus: ")) << st.error().message();
}

class FlushDNSOnBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp ends the test before its body runs.
    if (daemon_.address().empty()) GTEST_SKIP() << "dbus-daemon could not be started";
  }
  BusDaemon daemon_;
  ScopedEnv runtime_{"ZELQ_RUNTIME_DIR", std::nullopt};
  // daemon_ is declared before bus_, so its address exists by the time it is put into the
  // environment.
  ScopedEnv bus_{"DBUS_SYSTEM_BUS_ADDRESS", daemon_.address()};
};

TEST_F(FlushDNSOnBus, ResolvedAbsentMeansNoCacheToClear) {
  EXPECT_EQ(Json(FlushDNS(false)),
            R"({"ok":true,"message":"Системного кэша DNS нет (systemd-resolved не запущен): )"
            R"(очищать нечего"})");
  auto st = FlushSystemDnsCache();
  ASSERT_FALSE(st.has_value());
  // Only the high-level result treats a missing resolver as success; the low-level call still
  // reports kNotFound.
  EXPECT_TRUE(st.error().Is(Error::Kind::kNotFound)) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("winsys: no system DNS cache: "))
      << st.error().message();
}

TEST_F(FlushDNSOnBus, ResolvedFlushes) {
  FakeResolved resolved(daemon_.address(), /*refuse=*/false);
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(Json(FlushDNS(false)), R"({"ok":true,"message":"Кэш DNS успешно очищен"})");
  EXPECT_EQ(resolved.calls(), 1);
}

TEST_F(FlushDNSOnBus, ResolvedRefusalIsAFailure) {
  FakeResolved resolved(daemon_.address(), /*refuse=*/true);
  ASSERT_TRUE(resolved.ok());
  FlushResult r = FlushDNS(false);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Не удалось очистить системный кэш DNS");
  // The count is read before FlushSystemDnsCache makes a second call.
  EXPECT_EQ(resolved.calls(), 1);
  auto st = FlushSystemDnsCache();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("AccessDenied"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace lodestel::platform
