// Enable and Disable from several threads at once while GLib's main loop runs on the main thread,
// as in the app: the keyfile backend (which loses writes made from a foreign thread) in an
// isolated configuration home, the main thread holding settings objects of its own that GLib
// notifies there. After every step each key must be what the step leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <thread>
#include <vector>

#include "gsettings_test_util.h"
#include "platform/system_proxy.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::TempDir;

constexpr const char* kOwn = "127.0.0.1:13808";
constexpr int kRounds = 100;
constexpr int kThreads = 3;

// The keys as the keyfile on disk holds them, read with a plain key-file parser: what any other
// program would see.
struct OnDisk {
  std::string mode, http_host, http_port;
};

OnDisk ReadKeyfile() {
  OnDisk out;
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_file(kf, KeyfilePath().c_str(), G_KEY_FILE_NONE, nullptr)) {
    auto get = [&](const char* group, const char* key) {
      gchar* v = g_key_file_get_value(kf, group, key, nullptr);
      std::string s = v != nullptr ? v : "";
      g_free(v);
      return s;
    };
    out.mode = get("system/proxy", "mode");
    out.http_host = get("system/proxy/http", "host");
    out.http_port = get("system/proxy/http", "port");
  }
  g_key_file_free(kf);
  return out;
}

TEST(SystemProxyThreads, EveryStepHoldsWhileTheMainLoopRuns) {
  TempDir home, runtime;
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", home.str().c_str(), 1);
  unsetenv("ZELQ_RUNTIME_DIR");
  WriteState(kUserProxy);

  // The main thread's own view of the settings, notified on the main loop like a GTK program's.
  GSettings* watched = g_settings_new("org.gnome.system.proxy.http");
  std::atomic<int> notified{0};
  g_signal_connect(watched, "changed", G_CALLBACK(+[](GSettings*, gchar*, gpointer n) {
                     ++*static_cast<std::atomic<int>*>(n);
                   }),
                   &notified);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);

  WinProxyManager manager(runtime.str(), false, kOwn);
  ASSERT_EQ(manager.ProxyControl(), "gnome");
  std::vector<std::string> failures;
  std::thread driver([&] {
    auto check = [&](int round, const char* step, const ProxyState& want, bool backup) {
      ProxyState got = ReadState();
      OnDisk disk = ReadKeyfile();
      bool ok = got == want && disk.mode == "'" + want.mode + "'" &&
                disk.http_host == "'" + want.http_host + "'" &&
                disk.http_port == std::to_string(want.http_port) &&
                fs::exists(runtime.path() / "proxy_backup.json") == backup;
      if (!ok) {
        failures.push_back(std::to_string(round) + " " + step + ": " + got.mode + " " +
                           got.http_host + ":" + std::to_string(got.http_port) + " on disk " +
                           disk.mode + " " + disk.http_host + ":" + disk.http_port);
      }
    };
    for (int round = 0; round < kRounds && failures.size() < 5; ++round) {
      const bool enable = round % 2 == 0;
      // Several task threads ask at the same moment; each call waits for its own result.
      std::barrier start(kThreads);
      std::atomic<int> errors{0};
      std::vector<std::thread> tasks;
      for (int t = 0; t < kThreads; ++t) {
        tasks.emplace_back([&] {
          start.arrive_and_wait();
          Status st = enable ? manager.Enable(kOwn) : manager.Disable();
          if (!st) ++errors;
        });
      }
      for (auto& t : tasks) t.join();
      if (errors != 0) failures.push_back(std::to_string(round) + ": a call failed");
      if (enable) {
        check(round, "enable", kOurProxy, true);
      } else {
        check(round, "disable", kUserProxy, false);
      }
    }
    // Queued on the main context, so a loop that has not started yet still sees it.
    g_idle_add(
        [](gpointer l) {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
  });
  g_main_loop_run(loop);
  driver.join();
  g_main_loop_unref(loop);
  g_object_unref(watched);

  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_GT(notified.load(), 0);  // the main loop really saw the other writers' changes
}

}  // namespace
}  // namespace lodestel::platform
