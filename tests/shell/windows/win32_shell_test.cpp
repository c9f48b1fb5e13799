// The Win32 shell under a real desktop (Wine on an X server): the tray icon and its menu, clicks
// and menu commands as the notification area delivers them, the window without a WebView2
// runtime, a second launch handed to the first instance, and the session's end running the
// shutdown that gives the system proxy back.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/win_util.h"
#include "platform/system_proxy.h"
#include "platform/windows/registry.h"
#include "platform/windows/win_handle.h"
#include "shell/win32/win32_shell.h"
#include "test_support.h"

namespace lodestel::shell {
namespace {

using namespace std::chrono_literals;

// Waits for `cond` to hold, waking on Notify; false when it did not within the bound.
class Signal {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  bool WaitFor(const std::function<bool()>& cond, std::chrono::seconds bound = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, cond);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

std::string UniqueId(const char* what) {
  return std::string("com.lodestel.desktop.test.") + what + "." +
         std::to_string(::GetCurrentProcessId());
}

Win32ShellProbe& Probe(DesktopShell& shell) { return dynamic_cast<Win32ShellProbe&>(shell); }

// Clicks and menu commands are posted to the tray's window as the notification area and the
// menu would post them.
TEST(Win32ShellTest, TrayMenuClicksAndWindowWithoutWebView) {
  auto shell = NewWin32Shell();
  Signal signal;
  std::atomic<int> clicks{0}, connects{0}, shutdowns{0};
  AppOptions app;
  app.name = "Lodestel";
  app.unique_id = UniqueId("tray");
  app.on_shutdown = [&] { ++shutdowns; };
  auto started = shell->Start(app, {});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(*started, DesktopShell::StartResult::kPrimary);

  WindowOptions wo;
  wo.title = "Lodestel";
  wo.width = 430;
  wo.height = 580;
  wo.min_width = 400;
  wo.min_height = 520;
  wo.hidden = true;
  Window& window = shell->CreateWindow(wo);
  TrayOptions to;
  to.tooltip = "Lodestel Desktop";
  to.on_click = [&] {
    ++clicks;
    signal.Notify();
  };
  to.menu = {{"Подключить",
              [&] {
                ++connects;
                signal.Notify();
              }},
             TrayMenuItem::Separator(),
             {"Открыть окно", [&] { window.Show(); }},
             {"Выход", [&] { shell->Quit(); }}};
  shell->CreateTray(std::move(to));
  Win32ShellProbe& probe = Probe(*shell);
  // Created on the UI thread, so the icon is in the notification area already.
  ASSERT_TRUE(probe.TrayShown());

  std::thread user([&] {
    const auto menu = probe.TrayMenu();
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].first, "Подключить");
    EXPECT_EQ(menu[1].first, "");
    EXPECT_EQ(menu[2].first, "Открыть окно");
    EXPECT_EQ(menu[3].first, "Выход");
    HWND tray = static_cast<HWND>(probe.TrayWindowHandle());
    const UINT cb = probe.TrayCallbackMessage();

    ::PostMessageW(tray, cb, 1, WM_LBUTTONUP);
    EXPECT_TRUE(signal.WaitFor([&] { return clicks.load() == 1; }));
    ::PostMessageW(tray, WM_COMMAND, MAKEWPARAM(menu[0].second, 0), 0);
    EXPECT_TRUE(signal.WaitFor([&] { return connects.load() == 1; }));

    // Wine has no WebView2 runtime: the window explains that instead of failing.
    EXPECT_EQ(probe.Notice(), kWebViewMissingNotice);
    HWND hwnd = static_cast<HWND>(probe.WindowHandle());
    ASSERT_NE(hwnd, nullptr);
    EXPECT_FALSE(window.IsVisible());
    EXPECT_FALSE(::IsWindowVisible(hwnd));
    ::SendMessageW(tray, WM_COMMAND, MAKEWPARAM(menu[2].second, 0), 0);
    EXPECT_TRUE(window.IsVisible());
    EXPECT_TRUE(::IsWindowVisible(hwnd));

    // The frameless window keeps the minimum size it was given (in pixels at 96 dpi here).
    MINMAXINFO mm{};
    ::SendMessageW(hwnd, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
    const int dpi = static_cast<int>(::GetDpiForWindow(hwnd));
    EXPECT_EQ(mm.ptMinTrackSize.x, ::MulDiv(400, dpi, 96));
    EXPECT_EQ(mm.ptMinTrackSize.y, ::MulDiv(520, dpi, 96));

    ::PostMessageW(tray, WM_COMMAND, MAKEWPARAM(menu[3].second, 0), 0);
  });
  auto run = shell->Run();
  user.join();
  EXPECT_TRUE(run) << (run ? "" : run.error().message());
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_FALSE(probe.TrayShown());
}

int RunChild(const std::string& id, const std::vector<std::string>& args) {
  wchar_t self[MAX_PATH * 4] = {};
  ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  const std::wstring exe =
      (std::filesystem::path(self).parent_path() / L"win32_shell_child.exe").wstring();
  std::wstring cmd = L"\"" + exe + L"\" \"" + Utf8ToWide(id) + L"\"";
  for (const auto& a : args) cmd += L" \"" + Utf8ToWide(a) + L"\"";
  STARTUPINFOW si{sizeof(si)};
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi)) {
    return -1;
  }
  platform::UniqueHandle process(pi.hProcess), thread(pi.hThread);
  ::WaitForSingleObject(process.get(), 60000);
  DWORD code = 3;
  ::GetExitCodeProcess(process.get(), &code);
  return static_cast<int>(code);
}

TEST(Win32ShellTest, SecondLaunchIsHandedToTheFirstInstance) {
  auto shell = NewWin32Shell();
  std::mutex mu;
  std::vector<SecondLaunch> launches;
  AppOptions app;
  app.name = "Lodestel";
  app.unique_id = UniqueId("second");
  app.on_second_launch = [&](const SecondLaunch& l) {
    std::lock_guard lock(mu);
    launches.push_back(l);
  };
  auto started = shell->Start(app, {});
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_EQ(*started, DesktopShell::StartResult::kPrimary);

  struct Case {
    std::string id;
    std::vector<std::string> args;
    int want_exit;  // 0: handed over; 1: became a primary of its own
  };
  const std::vector<Case> cases = {
      {app.unique_id, {"--minimized", "Тест ü"}, 0},
      {app.unique_id, {}, 0},
      {app.unique_id + ".other", {"--minimized"}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(RunChild(c.id, c.args), c.want_exit) << c.id;

  // The ack is sent before the handler runs; the join of the lock's thread (Quit, destructor)
  // orders it, so read after the shell is gone.
  shell.reset();
  ASSERT_EQ(launches.size(), 2u);
  EXPECT_EQ(launches[0].args, (std::vector<std::string>{"--minimized", "Тест ü"}));
  EXPECT_FALSE(launches[0].working_dir.empty());
  EXPECT_TRUE(launches[1].args.empty());
}

TEST(Win32ShellTest, SessionEndRunsTheShutdownThatRestoresTheProxy) {
  lodestel::testing::TempDir dir;
  const std::wstring key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  HKEY raw = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &raw, nullptr),
            ERROR_SUCCESS);
  platform::UniqueHKey k(raw);
  platform::WriteDwordValue(k.get(), L"ProxyEnable", 1);
  platform::WriteStringValue(k.get(), L"ProxyServer", "corp-proxy:3128");

  platform::WinProxyManager proxy(dir.path().string(), false, "127.0.0.1:13808");
  ASSERT_TRUE(proxy.Enable("127.0.0.1:13808"));
  ASSERT_EQ(platform::ReadStringValue(k.get(), L"ProxyServer"), "127.0.0.1:13808");

  auto shell = NewWin32Shell();
  std::atomic<int> shutdowns{0};
  std::atomic<bool> restored_in_shutdown{false};
  AppOptions app;
  app.name = "Lodestel";
  app.unique_id = UniqueId("session");
  app.on_shutdown = [&] {
    ++shutdowns;
    restored_in_shutdown = static_cast<bool>(proxy.Disable());
  };
  auto started = shell->Start(app, {});
  ASSERT_TRUE(started) << started.error().message();
  WindowOptions wo;
  wo.hidden = true;
  shell->CreateWindow(wo);
  HWND host = static_cast<HWND>(Probe(*shell).TrayWindowHandle());

  std::thread session([&] {
    EXPECT_EQ(::SendMessageW(host, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    ::SendMessageW(host, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    // By the time WM_ENDSESSION returns the process may be ended: the settings are back.
    EXPECT_EQ(shutdowns.load(), 1);
    EXPECT_TRUE(restored_in_shutdown.load());
    EXPECT_EQ(platform::ReadDwordValue(k.get(), L"ProxyEnable"), 1u);
    EXPECT_EQ(platform::ReadStringValue(k.get(), L"ProxyServer"), "corp-proxy:3128");
    shell->Quit();
  });
  auto run = shell->Run();
  session.join();
  EXPECT_TRUE(run);
  EXPECT_EQ(shutdowns.load(), 1);  // the quit after the session end does not run it again
}

}  // namespace
}  // namespace lodestel::shell
