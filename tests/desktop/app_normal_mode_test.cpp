// The real `lodestel` process in normal mode on a private Xvfb display: a loopback mirror
// publishes the profile and the core test double, the system proxy lives in a GSettings keyfile
// of the test's own, and the page reports what its dial says. Auto-connect at start ends on a
// window that says "ПОДКЛЮЧЕНО"; a killed app takes its core along, and the next start hands the
// user's proxy settings back.
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "../backend/engine_rig.h"
#include "../proxycore/core_test_util.h"
#include "base/json_util.h"
#include "desktop_harness.h"
#include "test_support.h"

namespace lodestel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kStartTimeout = 60s;  // a sanitised debug build starts slowly
const std::string kUsers = "manual proxy.corp.example:3128";
const std::string kOurs = "manual 127.0.0.1:13808";

class AppNormalModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
    ASSERT_TRUE(backend::PublishProfileAndCore(mirror_, TestProfile()));
    // The user's own proxy before the app ever ran.
    WriteUsersProxy(Keyfile());
  }

  fs::path Home() const { return dir_.path() / "home"; }
  fs::path Keyfile() const { return SessionKeyfile(Home()); }
  fs::path Runtime() const { return Home() / "data" / "Lodestel" / "runtime"; }

  // "mode host:port" of the keyfile's proxy settings, as GSettings would read them.
  std::string Proxy() const { return KeyfileProxy(Keyfile()); }

  std::unique_ptr<Child> Launch(std::vector<std::string> args, const std::string& log) {
    std::map<std::string, std::string> env = {
        {"DISPLAY", xvfb_.display()},
        {"WAYLAND_DISPLAY", ""},
        {"ZELQ_RUNTIME_DIR", ""},
        {"ZELQ_TEST_INSTANCE_ID", "normal-" + std::to_string(getpid())},
        {"LODESTEL_TEST_STATE_FILE", (dir_.path() / "state.json").string()},
        {"LODESTEL_TEST_PAGE_FILE", (dir_.path() / "page.txt").string()},
        {"LODESTEL_TEST_MIRROR", mirror_.BaseUrl()},
        {"LODESTEL_TEST_MIRROR_KEY", mirror_.PublicKeySpkiB64()},
        {"HOME", Home().string()},
        {"XDG_CACHE_HOME", (Home() / "cache").string()},
        {"XDG_DATA_HOME", (Home() / "data").string()},
        {"XDG_CONFIG_HOME", (Home() / "config").string()},
        {"XDG_RUNTIME_DIR", ""},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"GSETTINGS_BACKEND", "keyfile"},
        {"DBUS_SESSION_BUS_ADDRESS", ""}};
    return std::make_unique<Child>(LODESTEL_EXE, args, env, dir_.path() / log);
  }

  json State() const {
    std::error_code ec;
    if (!fs::exists(dir_.path() / "state.json", ec)) return json();
    return ParseJsonLenient(ReadTextFile(dir_.path() / "state.json"));
  }
  std::string Status() const {
    json s = State();
    return s.is_object() && s["state"].is_object() ? s["state"].value("status", "") : "";
  }
  std::string Dial() const {
    std::error_code ec;
    if (!fs::exists(dir_.path() / "page.txt", ec)) return "";
    json page = ParseJsonLenient(ReadTextFile(dir_.path() / "page.txt"));
    return page.is_object() ? page.value("dial", "") : "";
  }
  std::string Log(const std::string& name) { return ReadTextFile(dir_.path() / name); }

  // Process ids whose executable is the provisioned core.
  std::vector<pid_t> Cores() const { return ProcessesOf(Runtime() / "bin" / "sing-box"); }

  Xvfb xvfb_;
  testmirror::TestMirror mirror_;
  TempDir dir_;
};

TEST_F(AppNormalModeTest, AutoConnectAtLoginEndsOnAWindowThatSaysConnected) {
  WriteTextFile(Runtime() / "settings.json", R"({"auto_connect": true})");
  // As the autostart entry starts it: hidden in the tray.
  auto app = Launch({"--minimized"}, "app.log");
  // Connected: the core runs and the system proxy is ours. (A hidden page makes no calls, so the
  // state file says nothing yet.)
  ASSERT_TRUE(WaitUntil([&] { return Cores().size() == 1 && Proxy() == kOurs; }, kStartTimeout))
      << Proxy() << "; log:\n"
      << Log("app.log");
  // The user opens the window from the tray (here: a second launch): it shows the connection.
  auto second = Launch({}, "second.log");
  EXPECT_EQ(second->Wait(20s), 0) << Log("second.log");
  EXPECT_TRUE(WaitUntil([&] { return Dial() == "ПОДКЛЮЧЕНО"; }, 20s))
      << "the dial says \"" << Dial() << "\"";
  EXPECT_TRUE(WaitUntil([&] { return Status() == "connected"; }, 10s)) << Status();

  // "Выход" (the session's SIGTERM does the same) gives the user's proxy back.
  app->Signal(SIGTERM);
  EXPECT_EQ(app->Wait(20s), 0) << Log("app.log");
  EXPECT_EQ(Proxy(), kUsers);
  EXPECT_TRUE(Cores().empty());
}

TEST_F(AppNormalModeTest, KilledAppTakesItsCoreAlongAndTheNextStartRepairsTheProxy) {
  WriteTextFile(Runtime() / "settings.json", R"({"auto_connect": true})");
  auto app = Launch({}, "app.log");
  ASSERT_TRUE(WaitUntil([&] { return Status() == "connected"; }, kStartTimeout))
      << "status " << Status() << "; log:\n"
      << Log("app.log");
  ASSERT_EQ(Cores().size(), 1u);
  ASSERT_EQ(Proxy(), kOurs);

  app->Signal(SIGKILL);
  EXPECT_EQ(app->Wait(10s), -1);
  // The kernel ends the core with its supervisor.
  EXPECT_TRUE(WaitUntil([&] { return Cores().empty(); }, 1s));
  // Nothing ran the shutdown: the proxy still points at the dead listener.
  EXPECT_EQ(Proxy(), kOurs);
  EXPECT_TRUE(fs::exists(Runtime() / "proxy_backup.json"));

  // The next start (no auto-connect) repairs it before anything else.
  WriteTextFile(Runtime() / "settings.json", R"({"auto_connect": false})");
  fs::remove(dir_.path() / "state.json");
  auto again = Launch({"--minimized"}, "again.log");
  // Restored, then the backup removed.
  EXPECT_TRUE(
      WaitUntil([&] { return Proxy() == kUsers && !fs::exists(Runtime() / "proxy_backup.json"); },
                kStartTimeout))
      << Proxy() << "\n"
      << Log("again.log");
  again->Signal(SIGTERM);
  EXPECT_EQ(again->Wait(20s), 0) << Log("again.log");
  EXPECT_EQ(Proxy(), kUsers);
}

}  // namespace
}  // namespace lodestel::testing
