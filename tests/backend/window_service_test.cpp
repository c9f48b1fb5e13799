/*
 * Checks the backend's window operations. Each one calls its matching window callback when one is
 * installed and marks the window hidden where it should. Compact mode is saved, the window resized
 * and the state emitted in that order. First paint is measured from the boot start, and links are
 * vetted before they reach the opener. Every backend comes from Make, which installs a recording
 * link opener and a fixed network detector. HandCallbacks installs callbacks that append names to
 * calls_, so tests compare the expected calls against what was recorded.
 */
#include "backend/window_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "backend/backend.h"
#include "base/file_util.h"
#include "base/strings.h"
#include "platform/link_opener.h"
#include "settings/settings.h"
#include "test_support.h"

namespace lodestel::backend {
namespace {

using lodestel::testing::TempDir;

class WindowServiceTest : public ::testing::Test {
 protected:
  // The smoke flag chooses simulation mode. Every url handed to the opener is recorded first, then
  // passed to opener_ when a test set one.
  std::unique_ptr<Backend> Make(bool smoke) {
    BackendOptions opts;
    opts.link_opener = [this](const std::string& url) {
      opened_.push_back(url);
      // With no opener_ the call succeeds without starting anything.
      return opener_ ? opener_(url) : Ok();
    };
    // A fixed network result, so snapshots do not depend on the machine running the test.
    opts.network_detector = [] { return std::pair<std::string, std::string>{"wifi", "Wi-Fi"}; };
    return Backend::NewBackend(dir_.str(), smoke, std::move(opts));
  }
  // Installs both callback sets. The tray set records the status string it is given, prefixed
  // "tray:", plus minimize and close. The desktop set records minimize, toggle-maximize and the
  // compact flag.
  void HandCallbacks(Backend& b) {
    b.SetWindowCallbacks([this](const std::string& s) { calls_.push_back("tray:" + s); },
                         [this] { calls_.push_back("minimizeTray"); },
                         [this] { calls_.push_back("closeTray"); });
    b.SetDesktopWindowCallbacks(
        [this] { calls_.push_back("minimizeWin"); }, [this] { calls_.push_back("toggleMax"); },
        [this](bool c) { calls_.push_back(c ? "compact:true" : "compact:false"); });
  }

  TempDir dir_;
  // Stands behind the recording opener when set.
  std::function<Status(const std::string&)> opener_;
  // Filled by the opener in Make; tests clear it before each case.
  std::vector<std::string> opened_;
  std::vector<std::string> calls_;
};

TEST_F(WindowServiceTest, OperationsCallTheirWindowAction) {
  struct Case {
    const char* name;
    std::function<ordered_json(WindowService&)> op;
    std::vector<std::string> calls;
    bool hides;
  };
  // The two tray operations hide the window. The two desktop operations leave it visible.
  const Case cases[] = {
      {"MinimizeToTray",
       [](WindowService& w) { return w.MinimizeToTray(); },
       {"minimizeTray"},
       true},
      {"CloseToTray", [](WindowService& w) { return w.CloseToTray(); }, {"closeTray"}, true},
      {"MinimizeWindow",
       [](WindowService& w) { return w.MinimizeWindow(); },
       {"minimizeWin"},
       false},
      {"ToggleMaximize", [](WindowService& w) { return w.ToggleMaximize(); }, {"toggleMax"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs without callbacks too: the reply is still ok and nothing is recorded, but the hidden
    // flag is set the same way.
    for (bool with_window : {false, true}) {
      // A fresh backend per run, so a hidden flag set by a previous case cannot carry over.
      auto b = Make(true);
      calls_.clear();
      if (with_window) HandCallbacks(*b);
      EXPECT_EQ(c.op(b->Window()), (ordered_json{{"ok", true}}));
      EXPECT_EQ(calls_, with_window ? c.calls : std::vector<std::string>{});
      EXPECT_EQ(b->WindowHidden(), c.hides);
    }
  }
}

TEST_F(WindowServiceTest, SetCompactModeSavesResizesAndEmits) {
  auto b = Make(true);
  HandCallbacks(*b);
  // Replaces the compact callback with one that checks, from inside the resize, that the save and
  // the in-memory state already changed and that the state event is still to come.
  b->SetDesktopWindowCallbacks(nullptr, nullptr, [&](bool c) {
    calls_.push_back(c ? "compact:true" : "compact:false");
    // The window changes after the save and outside the backend lock.
    auto saved = settings::LoadSettings(dir_.str());
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->compact_mode, c);
    EXPECT_EQ(b->snapshotState().compactMode, c);
    // The state event follows the resize (one earlier event by the time of the second call).
    EXPECT_EQ(b->Events().Poll(0).second.size(), c ? 0u : 1u);
  });

  const ordered_json reply = b->Window().SetCompactMode(true);
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["compactMode"], true);
  EXPECT_EQ(reply["state"]["compactMode"], true);
  // The reply keeps insertion order, and "ok" comes first.
  EXPECT_EQ(reply.begin().key(), "ok");
  // After the resize, the tray callback is told the current status.
  EXPECT_EQ(calls_, (std::vector<std::string>{"compact:true", "tray:disconnected"}));

  auto [seq, events] = b->Events().Poll(0);
  // The first call emitted exactly one state event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "zelq:state");
  EXPECT_EQ(events[0].data["compactMode"], true);

  EXPECT_EQ(b->Window().SetCompactMode(false)["state"]["compactMode"], false);
  EXPECT_FALSE(settings::LoadSettings(dir_.str())->compact_mode);
}

TEST_F(WindowServiceTest, ReportFirstPaintMeasuresFromBootStart) {
  auto b = Make(true);
  // The boot start is set 1.5 s in the past, so at least 1500 ms must be reported.
  b->SetBootStart(Backend::BootClock::now() - std::chrono::milliseconds(1500));
  const ordered_json r = b->Window().ReportFirstPaint();
  EXPECT_EQ(r["ok"], true);
  EXPECT_GE(r["bootMs"].get<std::int64_t>(), 1500);
  EXPECT_EQ(b->snapshotState().bootMs, r["bootMs"].get<std::int64_t>());
  // Reporting first paint updates the snapshot but emits no event.
  EXPECT_TRUE(b->Events().Poll(0).second.empty());

  // A boot start that is now (or later) still reports at least one millisecond.
  b->SetBootStart(Backend::BootClock::now() + std::chrono::hours(1));
  // A boot start in the future would give a negative duration; it is clamped to 1.
  EXPECT_EQ(b->Window().ReportFirstPaint()["bootMs"], 1);
  EXPECT_EQ(b->snapshotState().bootMs, 1);
}

TEST_F(WindowServiceTest, OpenExternal) {
  const ordered_json refused = {{"ok", false}, {"error", "unsupported url scheme"}};
  const ordered_json ok = {{"ok", true}};
  struct Case {
    std::string url;
    bool smoke;
    ordered_json reply;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"  https://lodestel.example/help \n", false, ok, {"https://lodestel.example/help"}},
      {"http://127.0.0.1/x", false, ok, {"http://127.0.0.1/x"}},
      {"HTTPS://lodestel.example", false, refused, {}},
      {"Http://lodestel.example", false, refused, {}},
      {"ftp://lodestel.example", false, refused, {}},
      {"javascript:alert(1)", false, refused, {}},
      {"file:///etc/passwd", false, refused, {}},
      {"--help https://x", false, refused, {}},
      {"", false, refused, {}},
      {"https://lodestel.example", true, ok, {}},
      {"ftp://lodestel.example", true, refused, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto b = Make(c.smoke);
    opened_.clear();
    EXPECT_EQ(b->Window().OpenExternal(c.url), c.reply);
    EXPECT_EQ(opened_, c.opened);
  }
}

// The platform's own opener where the program it starts does not exist (a system without
// xdg-open): the page hears why, and gets the link back to offer for copying.
TEST_F(WindowServiceTest, OpenExternalReportsAnOpenerThatCannotStart) {
  // A path inside the temporary directory that does not exist, passed to platform::OpenLink as the
  // program to run.
  const std::string missing = PathToUtf8(dir_.path() / "no-such-opener");
  opener_ = [&](const std::string& url) { return platform::OpenLink(url, missing); };
  auto b = Make(false);
  ordered_json reply = b->Window().OpenExternal(" https://lodestel.example/help?a=1&b=2 ");
  EXPECT_EQ(reply["ok"], false);
  // The failed reply carries the trimmed url, so the page can offer it for copying.
  EXPECT_EQ(reply["url"], "https://lodestel.example/help?a=1&b=2");
  const std::string error = reply.value("error", "");
  EXPECT_TRUE(StartsWith(error, "winsys: open link: ")) << error;
  // The opener was still called, with the trimmed url.
  EXPECT_EQ(opened_, std::vector<std::string>{"https://lodestel.example/help?a=1&b=2"});
  // Simulation mode starts nothing, so nothing can fail.
  EXPECT_EQ(Make(true)->Window().OpenExternal("https://lodestel.example"),
            (ordered_json{{"ok", true}}));
}

}  // namespace
}  // namespace lodestel::backend
