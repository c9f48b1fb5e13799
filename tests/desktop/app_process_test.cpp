// The real `lodestel` process on a private Xvfb display: start-up and first paint, the saved
// layout, hiding to the tray, the single-instance lock, bad flags, a missing display, quitting.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_util.h"
#include "desktop_harness.h"
#include "test_support.h"

namespace lodestel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStartTimeout = 60s;  // generous: a sanitised debug build starts slowly

// The executable under test: the build's own, or an installed copy named by
// LODESTEL_APP_UNDER_TEST (the package check runs these tests against the unpacked package).
std::string AppExe() {
  const char* installed = std::getenv("LODESTEL_APP_UNDER_TEST");
  return installed != nullptr && installed[0] != '\0' ? installed : LODESTEL_EXE;
}

class AppProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    x_ = std::make_unique<XClient>(xvfb_.display());
    ASSERT_TRUE(x_->ok());
  }

  // A fresh instance ID per launch group keeps parallel test runs apart.
  std::string NewInstanceId() {
    static std::atomic<int> n{0};
    return "t" + std::to_string(getpid()) + "-" + std::to_string(n++);
  }

  std::map<std::string, std::string> Env(const std::string& instance, const fs::path& runtime) {
    return {{"DISPLAY", xvfb_.display()},
            {"WAYLAND_DISPLAY", ""},
            {"ZELQ_RUNTIME_DIR", runtime.string()},
            {"ZELQ_TEST_INSTANCE_ID", instance},
            {"LODESTEL_TEST_STATE_FILE", (runtime / "test-state.json").string()},
            {"XDG_CACHE_HOME", (dir_.path() / "cache").string()},
            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""}};
  }

  std::unique_ptr<Child> Launch(const std::string& instance, const fs::path& runtime,
                                std::vector<std::string> args, const std::string& log) {
    return std::make_unique<Child>(AppExe(), args, Env(instance, runtime), dir_.path() / log);
  }

  static json ReadState(const fs::path& runtime) {
    std::error_code ec;
    if (!fs::exists(runtime / "test-state.json", ec)) return json();
    return ParseJsonLenient(ReadTextFile(runtime / "test-state.json"));
  }

  static std::int64_t BootMs(const fs::path& runtime) {
    json s = ReadState(runtime);
    if (!s.is_object() || !s["state"].is_object()) return 0;
    return s["state"].value("bootMs", std::int64_t{0});
  }

  std::string Log(const std::string& name) { return ReadTextFile(dir_.path() / name); }

  // What the page shows, as the page probe last wrote it (see LODESTEL_TEST_PAGE_FILE).
  json Page() const {
    std::error_code ec;
    if (!fs::exists(dir_.path() / "page.txt", ec)) return json();
    return ParseJsonLenient(ReadTextFile(dir_.path() / "page.txt"));
  }

  // How often the process reported a milestone (test hook timeline).
  static int Marks(const fs::path& runtime, const std::string& name) {
    json s = ReadState(runtime);
    int n = 0;
    if (s.is_object() && s["timeline"].is_array()) {
      for (const auto& m : s["timeline"]) n += m.is_array() && m[0] == name ? 1 : 0;
    }
    return n;
  }

  // The process's descendants whose name starts with `prefix` (WebKit's helpers).
  static std::vector<pid_t> Helpers(pid_t pid, const std::string& prefix) {
    std::vector<pid_t> out, todo{pid};
    while (!todo.empty()) {
      pid_t p = todo.back();
      todo.pop_back();
      std::error_code ec;
      for (const auto& t :
           fs::directory_iterator(fs::path("/proc") / std::to_string(p) / "task", ec)) {
        std::istringstream kids(ReadTextFile(t.path() / "children"));
        for (pid_t k; kids >> k;) todo.push_back(k);
      }
      if (p != pid &&
          ReadTextFile(fs::path("/proc") / std::to_string(p) / "comm").rfind(prefix, 0) == 0) {
        out.push_back(p);
      }
    }
    return out;
  }

  Xvfb xvfb_;
  std::unique_ptr<XClient> x_;
  TempDir dir_;
};

TEST_F(AppProcessTest, StartsInSimulationPaintsAndHidesOnCloseThenQuits) {
  fs::path rt = dir_.path() / "rt";
  // Compact layout saved: the window opens at 430 x 580. Auto-connect is asked for, but
  // simulation mode never connects on its own.
  WriteTextFile(rt / "settings.json", R"({"compact_mode": true, "auto_connect": true})");
  auto app = Launch(NewInstanceId(), rt, {"--ui-smoke"}, "app.log");

  ASSERT_TRUE(WaitUntil([&] { return BootMs(rt) > 0; }, kStartTimeout))
      << "no first paint reported; log:\n"
      << Log("app.log");
  json state = ReadState(rt)["state"];
  EXPECT_TRUE(state["smokeMode"].get<bool>());
  EXPECT_TRUE(state["compactMode"].get<bool>());
  EXPECT_EQ(state["status"], "disconnected");

  std::optional<WindowInfo> w;
  ASSERT_TRUE(WaitUntil([&] { return (w = x_->MainWindowOf(app->pid())) && w->mapped; }, 10s));
  EXPECT_EQ(w->width, 430);
  EXPECT_EQ(w->height, 580);
  // The web view's data and the tray image live in the runtime directory.
  EXPECT_TRUE(fs::is_directory(rt / "webview"));
  EXPECT_FALSE(fs::is_empty(rt / "tray"));

  // Kept as an artefact of the run, for a person to look at.
  fs::create_directories(LODESTEL_ARTIFACTS);
  std::string shot = std::string(LODESTEL_ARTIFACTS) + "/compact-dark.png";
  std::string cmd = "DISPLAY=" + xvfb_.display() + " import -window root '" + shot + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  // The close button hides the window to the tray; the process keeps running.
  x_->RequestClose(w->id);
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto now = x_->MainWindowOf(app->pid());
        return !now || !now->mapped;
      },
      10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(app->Running());
  EXPECT_FALSE(ReadState(rt)["shutdown"].get<bool>());

  // Quitting runs the shutdown callback (the backend's Shutdown) and ends with status 0.
  app->Signal(SIGTERM);
  EXPECT_EQ(app->Wait(20s), 0) << Log("app.log");
  EXPECT_TRUE(ReadState(rt)["shutdown"].get<bool>());
  EXPECT_EQ(ReadState(rt)["state"]["status"], "disconnected");
}

TEST_F(AppProcessTest, MinimizedStartsHiddenAndSecondLaunchShowsIt) {
  fs::path rt = dir_.path() / "rt";
  const std::string id = NewInstanceId();
  auto first = Launch(id, rt, {"-minimized=true"}, "first.log");

  // Up (the tray icon is made after the window) but nothing on screen.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(rt / "tray") && !fs::is_empty(rt / "tray"); },
                        kStartTimeout))
      << Log("first.log");
  std::this_thread::sleep_for(1s);
  auto hidden = x_->MainWindowOf(first->pid());
  EXPECT_TRUE(!hidden || !hidden->mapped);

  // Same ID: the second process hands over and ends at once; the first shows its window.
  auto second = Launch(id, dir_.path() / "rt2", {"--ui-smoke"}, "second.log");
  EXPECT_EQ(second->Wait(20s), 0) << Log("second.log");
  EXPECT_TRUE(x_->WindowsOf(second->pid()).empty());
  std::optional<WindowInfo> w;
  EXPECT_TRUE(WaitUntil([&] { return (w = x_->MainWindowOf(first->pid())) && w->mapped; }, 10s));
  // Shown at the full layout, as the settings say.
  EXPECT_EQ(w->width, 960);
  EXPECT_EQ(w->height, 640);
  EXPECT_TRUE(first->Running());

  // Another ID runs side by side.
  auto other = Launch(NewInstanceId(), dir_.path() / "rt3", {}, "other.log");
  EXPECT_TRUE(WaitUntil(
      [&] {
        auto o = x_->MainWindowOf(other->pid());
        return o && o->mapped;
      },
      kStartTimeout))
      << Log("other.log");
  EXPECT_TRUE(first->Running());
  EXPECT_TRUE(other->Running());

  first->Signal(SIGTERM);
  other->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(20s), 0);
  EXPECT_EQ(other->Wait(20s), 0);
}

TEST_F(AppProcessTest, HiddenWindowReleasesItsWebViewAndShowingBringsThePageBack) {
  fs::path rt = dir_.path() / "rt";
  const std::string id = NewInstanceId();
  // Released one second after the window goes to the tray; the layout comes from the backend.
  WriteTextFile(rt / "settings.json", R"({"webview_release_seconds": 1, "compact_mode": true})");
  auto env = Env(id, rt);
  env["LODESTEL_TEST_PAGE_FILE"] = (dir_.path() / "page.txt").string();
  env["LODESTEL_TEST_PAGE_SCRIPT"] = (dir_.path() / "act.js").string();
  Child app(AppExe(), {"--ui-smoke"}, env, dir_.path() / "app.log");

  ASSERT_TRUE(WaitUntil([&] { return BootMs(rt) > 0; }, kStartTimeout)) << Log("app.log");
  std::vector<pid_t> web;
  ASSERT_TRUE(
      WaitUntil([&] { return !(web = Helpers(app.pid(), "WebKitWebProces")).empty(); }, 10s));
  // The user runs the diagnostics, types a search and leaves the split screen open: what only
  // the page holds.
  WriteTextFile(dir_.path() / "act.js", R"JS((() => {
    document.querySelector('.nav-btn[data-tab="diag"]').click();
    document.getElementById('btnRunDiag').click();
    const input = document.getElementById('splitSearchInput');
    input.value = 'tele';
    input.dispatchEvent(new Event('input', {bubbles: true}));
    document.querySelector('.nav-btn[data-tab="split"]').click();
  })();)JS");
  // What the page shows, read from the page itself.
  json shown;
  ASSERT_TRUE(WaitUntil(
      [&] {
        shown = Page();
        return shown.is_object() && shown["tab"] == "split" &&
               shown["verdict"] != "ГОТОВО К ПРОВЕРКЕ" && shown["verdict"] != "ПРОВЕРКА…";
      },
      60s))
      << shown.dump();
  EXPECT_EQ(shown["search"], "tele");
  EXPECT_FALSE(shown["dial"].get<std::string>().empty());

  std::optional<WindowInfo> w;
  ASSERT_TRUE(WaitUntil([&] { return (w = x_->MainWindowOf(app.pid())) && w->mapped; }, 10s));
  x_->RequestClose(w->id);
  // Released: the web process and the network process are gone, the application lives on.
  ASSERT_TRUE(WaitUntil([&] { return Marks(rt, "view-released") == 1; }, 60s)) << Log("app.log");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Helpers(app.pid(), "WebKitWebProces").empty() &&
               Helpers(app.pid(), "WebKitNetworkPr").empty();
      },
      30s));
  EXPECT_TRUE(app.Running());
  fs::remove(dir_.path() / "page.txt");

  // A second launch shows the window: a new web view paints the page with the backend's state.
  auto second = Launch(id, dir_.path() / "rt2", {"--ui-smoke"}, "second.log");
  EXPECT_EQ(second->Wait(20s), 0) << Log("second.log");
  ASSERT_TRUE(WaitUntil([&] { return Marks(rt, "first-paint-reported") == 2; }, kStartTimeout))
      << Log("app.log");
  EXPECT_EQ(Marks(rt, "view-rebuilt"), 1);
  ASSERT_TRUE(WaitUntil([&] { return (w = x_->MainWindowOf(app.pid())) && w->mapped; }, 10s));
  EXPECT_EQ(w->width, 430);  // the compact layout, as the backend holds it
  std::vector<pid_t> again = Helpers(app.pid(), "WebKitWebProces");
  ASSERT_FALSE(again.empty());
  EXPECT_NE(again.front(), web.front());
  // The same screen, search and verdict as before the release.
  json again_shown;
  EXPECT_TRUE(WaitUntil([&] { return (again_shown = Page()) == shown; }, 30s))
      << again_shown.dump() << " instead of " << shown.dump();
  json state = ReadState(rt);
  EXPECT_FALSE(state["windowHidden"].get<bool>());
  // The reopened page measures its first paint from the show, not from the process start.
  EXPECT_GT(BootMs(rt), 0);

  app.Signal(SIGTERM);
  EXPECT_EQ(app.Wait(20s), 0) << Log("app.log");
  EXPECT_TRUE(ReadState(rt)["shutdown"].get<bool>());
}

TEST_F(AppProcessTest, ZeroKeepsTheWebViewWhileHidden) {
  fs::path rt = dir_.path() / "rt";
  WriteTextFile(rt / "settings.json", R"({"webview_release_seconds": 0})");
  auto app = Launch(NewInstanceId(), rt, {"--ui-smoke"}, "app.log");
  ASSERT_TRUE(WaitUntil([&] { return BootMs(rt) > 0; }, kStartTimeout)) << Log("app.log");
  std::vector<pid_t> web;
  ASSERT_TRUE(
      WaitUntil([&] { return !(web = Helpers(app->pid(), "WebKitWebProces")).empty(); }, 10s));
  std::optional<WindowInfo> w;
  ASSERT_TRUE(WaitUntil([&] { return (w = x_->MainWindowOf(app->pid())) && w->mapped; }, 10s));
  x_->RequestClose(w->id);
  // The hidden page reports its visibility; a release, if any, would follow within a second.
  ASSERT_TRUE(WaitUntil([&] { return ReadState(rt)["windowHidden"] == true; }, 30s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Marks(rt, "view-released"), 0);
  EXPECT_EQ(Helpers(app->pid(), "WebKitWebProces"), web);
  app->Signal(SIGTERM);
  EXPECT_EQ(app->Wait(20s), 0) << Log("app.log");
}

TEST_F(AppProcessTest, BadStartsEndWithoutCreatingAnything) {
  struct Case {
    std::vector<std::string> args;
    bool display;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"--bogus"}, true, 2, "flag provided but not defined: -bogus"},
      {{"-ui-smoke=maybe"}, true, 2, "invalid boolean value"},
      // No display: a clear message instead of a crash.
      {{"--ui-smoke"}, false, 1, "cannot open the display"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    fs::path rt = dir_.path() / ("bad" + std::to_string(i));
    std::string log = "bad" + std::to_string(i++) + ".log";
    auto env = Env(NewInstanceId(), rt);
    if (!c.display) env["DISPLAY"] = "";
    Child app(AppExe(), c.args, env, dir_.path() / log);
    EXPECT_EQ(app.Wait(30s), c.status);
    std::string out = Log(log);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    if (c.status == 2) {
      EXPECT_NE(out.find("start hidden in system tray"), std::string::npos) << out;
      EXPECT_FALSE(fs::exists(rt)) << "a bad flag must end the process before anything exists";
    }
  }
}

}  // namespace
}  // namespace lodestel::testing
