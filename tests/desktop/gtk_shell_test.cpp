// The GTK shell in this process on a private Xvfb display, with a page of its own: POST bodies
// reach the asset handler, a flushed reply streams and its context ends when the page lets go,
// navigation away from the app is refused, script pushes from another thread arrive, and
// quitting runs the shutdown callback before Run returns.
#include "shell/gtk/gtk_shell.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_harness.h"
#include "test_support.h"

namespace lodestel::shell {
namespace {

using namespace std::chrono_literals;

// The page drives the test: it posts an echo, reads /stream until "three" arrives, reports the
// text, status and header, aborts the fetch so the handler's Done wait ends, tries a loopback
// navigation, then 700 ms later reports where it still is.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
(async () => {
  const post = (p, b) => fetch(p, {method: 'POST', body: b});
  await post('/echo', 'hello \u00e9');
  const ctrl = new AbortController();
  const res = await fetch('/stream', {signal: ctrl.signal});
  const reader = res.body.getReader();
  let got = '';
  while (!got.includes('three')) {
    const {value, done} = await reader.read();
    if (done) break;
    got += new TextDecoder().decode(value);
  }
  await post('/stream-got', got + '|' + res.status + '|' + res.headers.get('X-Test'));
  ctrl.abort();
  // Loopback only: the shell must refuse it before any request is made.
  location.href = 'http://127.0.0.1:9/';
  setTimeout(() => post('/still-here', location.href), 700);
})();
</script></body></html>)HTML";

// Shared between the shell's handler threads and the driver thread; every access takes mu.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> entries;  // path, body or note

  void Add(std::string path, std::string body) {
    std::lock_guard lock(mu);
    entries.emplace_back(std::move(path), std::move(body));
    cv.notify_all();
  }
  // Caller must hold mu; WaitFor and Get do.
  std::optional<std::string> Find(const std::string& path) {
    for (const auto& [p, b] : entries) {
      if (p == path) return b;
    }
    return std::nullopt;
  }
  bool WaitFor(const std::string& path, std::chrono::seconds timeout) {
    std::unique_lock lock(mu);
    // The predicate runs under the lock after each Add, so an entry added before the wait is also
    // seen.
    return cv.wait_for(lock, timeout, [&] { return Find(path).has_value(); });
  }
  std::string Get(const std::string& path) {
    std::lock_guard lock(mu);
    return Find(path).value_or("<none>");
  }
};

TEST(GtkShellTest, ServesStreamsRefusesNavigationPushesAndQuits) {
  testing::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  testing::TempDir dir;
  // DISPLAY must be set before Start so GTK opens the Xvfb server; removing WAYLAND_DISPLAY keeps
  // it off a Wayland session.
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);

  Log log;
  bool shutdown_ran = false;
  std::unique_ptr<DesktopShell> shell = NewGtkDesktopShell();
  AppOptions o;
  o.name = "Lodestel";
  // The pid in the ID keeps parallel runs and a real instance from sharing a lock.
  o.unique_id = "com.lodestel.desktop.shelltest-" + std::to_string(getpid());
  o.webview_data_dir = (dir.path() / "webview").string();
  o.tray_icon_dir = (dir.path() / "tray").string();
  o.on_shutdown = [&] { shutdown_ran = true; };
  o.assets = [&](const AssetRequest& req, AssetReplyWriter& w) {
    if (req.path == "/") {
      w.AddHeader("Content-Type", "text/html; charset=utf-8");
      w.Write(kPage);
      return;
    }
    if (req.path == "/stream") {
      w.AddHeader("Content-Type", "text/plain");
      w.AddHeader("X-Test", "yes");
      for (const char* part : {"one\n", "two\n", "three\n"}) {
        w.Write(part);
        // Flushing each part lets the page read it while the handler is still running; a failed
        // flush stops early.
        if (!w.Flush()) break;
      }
      // Blocks this handler until the page aborts, so "cancelled" proves the context ended.
      bool ended = w.Done()->WaitFor(30s);
      log.Add("stream-done", ended ? "cancelled" : "still open");
      return;
    }
    // Any other path is logged as "METHOD body", e.g. "POST hello é".
    log.Add(req.path, req.method + " " + req.body);
    w.AddHeader("Content-Type", "application/json");
    w.Write("{}");
  };
  auto started = shell->Start(o, {});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  // kPrimary means no other process held the ID, so this one owns the window.
  ASSERT_EQ(*started, DesktopShell::StartResult::kPrimary);
  WindowOptions wo;
  wo.title = "Lodestel";
  wo.width = 430;
  wo.height = 580;
  wo.min_width = 400;
  wo.min_height = 520;
  Window& window = shell->CreateWindow(wo);

  // /still-here arrives about 700 ms after the refused navigation; only then is the push tried,
  // and Quit runs on every path so Run always returns.
  std::jthread driver([&] {
    bool ok = log.WaitFor("/still-here", 60s) && log.WaitFor("stream-done", 30s);
    if (ok) {
      // A push from a thread that is not the user-interface thread.
      window.ExecJS("fetch('/pushed', {method: 'POST', body: 'from-exec'});");
      log.WaitFor("/pushed", 30s);
    }
    shell->Quit();
  });
  // Run blocks this thread until Quit, running the shutdown callback first.
  ASSERT_TRUE(shell->Run().has_value());
  driver.join();

  EXPECT_TRUE(shutdown_ran);
  EXPECT_EQ(log.Get("/echo"), "POST hello \xC3\xA9");
  EXPECT_EQ(log.Get("/stream-got"), "POST one\ntwo\nthree\n|200|yes");
  EXPECT_EQ(log.Get("stream-done"), "cancelled");
  // The refused navigation left the page at the app's own address.
  EXPECT_EQ(log.Get("/still-here"), "POST lodestel://app/");
  EXPECT_EQ(log.Get("/pushed"), "POST from-exec");
  EXPECT_TRUE(window.IsVisible() == false);  // the window is gone with the application
}

}  // namespace
}  // namespace lodestel::shell
