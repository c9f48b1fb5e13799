// The Win32 shell under a real desktop (Wine on an X server): the tray icon and its menu, clicks
// and menu commands as the notification area delivers them, the window without a WebView2
// runtime, a second launch handed to the first instance, and the session's end running the
// shutdown that gives the system proxy back.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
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
#include "shell/win32/webview2_host.h"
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

// WebView2, as far as Wine can show it: a stand-in loader (fake_webview2_loader.dll) answers
// through the same interfaces as the runtime, and the shell is believed to have a runtime
// installed because its version is registered where Microsoft documents it.
class FakeWebView2 {
 public:
  FakeWebView2() {
    wchar_t self[MAX_PATH * 4] = {};
    ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
    path_ = std::filesystem::path(self).parent_path() / L"fake_webview2_loader.dll";
    module_ = ::LoadLibraryW(path_.wstring().c_str());
    if (module_ != nullptr) {
      request_ = Proc<RequestFn>("FakeWebView2_Request");
      navigate_ = Proc<TextFn>("FakeWebView2_Navigate");
      new_window_ = Proc<TextFn>("FakeWebView2_NewWindow");
      failed_ = Proc<KindFn>("FakeWebView2_ProcessFailed");
      wait_ = Proc<WaitFn>("FakeWebView2_WaitFor");
      count_ = Proc<CountFn>("FakeWebView2_Count");
    }
    SetWebView2LoaderPath(WideToUtf8(path_.wstring()));
    const std::wstring key = std::wstring(L"Software\\Microsoft\\EdgeUpdate\\Clients\\") +
                             L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
    HKEY raw = nullptr;
    if (::RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                          &raw, nullptr) == ERROR_SUCCESS) {
      platform::UniqueHKey k(raw);
      platform::WriteStringValue(k.get(), L"pv", "120.0.2210.91");
    }
  }
  ~FakeWebView2() {
    SetWebView2LoaderPath("");
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Microsoft\\EdgeUpdate");
    ::_putenv_s("FAKE_WEBVIEW2_MODE", "");
  }
  bool loaded() const { return module_ != nullptr && wait_ != nullptr; }
  std::string path() const { return WideToUtf8(path_.wstring()); }
  int Request(const char* method, const char* uri, const char* headers, const char* body) {
    return request_(method, uri, headers, body);
  }
  void Navigate(const char* uri) { navigate_(uri); }
  void NewWindow(const char* uri) { new_window_(uri); }
  void ProcessFailed(int kind) { failed_(kind); }
  // The line the fake wrote that starts with `prefix` (the skip-th such), or "" after 30 s.
  std::string WaitFor(const std::string& prefix, int skip = 0) {
    char line[4096] = {};
    return wait_(prefix.c_str(), skip, 30000, line, sizeof(line)) ? line : "";
  }
  int Count(const std::string& prefix) { return count_(prefix.c_str()); }

 private:
  using RequestFn = int (*)(const char*, const char*, const char*, const char*);
  using TextFn = void (*)(const char*);
  using KindFn = void (*)(int);
  using WaitFn = int (*)(const char*, int, int, char*, int);
  using CountFn = int (*)(const char*);
  template <class F>
  F Proc(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }
  std::filesystem::path path_;
  HMODULE module_ = nullptr;
  RequestFn request_ = nullptr;
  TextFn navigate_ = nullptr, new_window_ = nullptr;
  KindFn failed_ = nullptr;
  WaitFn wait_ = nullptr;
  CountFn count_ = nullptr;
};

// Lets the user-interface thread finish what it is doing (a message sent to its window is
// handled only between messages), so state it set is visible afterwards.
void SyncWithUi(Win32ShellProbe& probe) {
  ::SendMessageW(static_cast<HWND>(probe.WindowHandle()), WM_NULL, 0, 0);
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(Win32ShellWebViewTest, PageRequestsScriptsAndReleaseGoThroughTheWebView) {
  FakeWebView2 fake;
  ASSERT_TRUE(fake.loaded());
  lodestel::testing::TempDir dir;
  auto shell = NewWin32Shell();
  std::mutex mu;
  std::vector<AssetRequest> seen;
  std::vector<std::string> marks;
  std::atomic<int> rebuilt{0};
  AppOptions app;
  app.name = "Lodestel";
  app.unique_id = UniqueId("webview");
  app.webview_data_dir = (dir.path() / "webview").string();
  app.assets = [&](const AssetRequest& r, AssetReplyWriter& w) {
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    EXPECT_FALSE(w.CanFlush());
    if (r.path == "/") {
      w.AddHeader("Content-Type", "text/html; charset=utf-8");
      w.Write("<title>Lodestel</title>");
    } else if (r.path == "/api/echo") {
      w.SetStatus(201);
      w.AddHeader("X-Echo", r.query);
      w.Write(r.method + " " + r.body);
    } else {
      w.SetStatus(404);
    }
  };
  app.trace = [&](std::string_view mark) {
    std::lock_guard lock(mu);
    marks.emplace_back(mark);
  };
  auto started = shell->Start(app, {});
  ASSERT_TRUE(started) << started.error().message();
  WindowOptions wo;
  wo.start_path = "/";
  wo.bg_red = 10;
  wo.bg_green = 10;
  wo.bg_blue = 12;
  wo.bg_alpha = 228;
  wo.release_hidden_after_s = 1;
  wo.on_view_rebuilt = [&] { ++rebuilt; };
  Window& window = shell->CreateWindow(wo);
  Win32ShellProbe& probe = Probe(*shell);
  auto marked = [&](const char* mark) {
    std::lock_guard lock(mu);
    return std::find(marks.begin(), marks.end(), mark) != marks.end();
  };

  std::thread user([&] {
    // The first page: served by the asset handler through the web view's request.
    const std::string first = fake.WaitFor("response 1 ");
    EXPECT_EQ(first,
              "response 1 200 OK [Content-Type: text/html; charset=utf-8| ] "
              "<title>Lodestel</title>");
    EXPECT_EQ(fake.WaitFor("create "), "create " + app.webview_data_dir);
    EXPECT_EQ(fake.WaitFor("navigate "), "navigate https://lodestel.localhost/ cancel=0");
    EXPECT_EQ(fake.WaitFor("filter "), "filter https://lodestel.localhost/* 0");
    EXPECT_EQ(fake.WaitFor("background "), "background 228 10 10 12");
    for (const char* off : {"devtools", "menus", "hostobjects", "messages", "zoom"}) {
      EXPECT_EQ(fake.WaitFor(std::string("setting ") + off), std::string("setting ") + off + "=0");
    }
    EXPECT_EQ(fake.WaitFor("visible "), "visible 1");
    SyncWithUi(probe);
    EXPECT_EQ(probe.Notice(), "");
    EXPECT_TRUE(marked("page-requested"));

    // A fetch of the page: encoded path, query, headers and a body reach the handler.
    const int echo = fake.Request("POST", "https://lodestel.localhost/api/%65cho?x=%D0%B0&y=1#top",
                                  "Content-Type: application/json\nX-Test: ё", "{\"a\":\"б\"}");
    EXPECT_EQ(
        fake.WaitFor("response " + std::to_string(echo) + " "),
        "response " + std::to_string(echo) + " 201 OK [X-Echo: x=%D0%B0&y=1| ] POST {\"a\":\"б\"}");
    const int missing = fake.Request("GET", "https://lodestel.localhost/nope", "", "");
    EXPECT_TRUE(Contains(fake.WaitFor("response " + std::to_string(missing) + " "), " 404 "));
    {
      std::lock_guard lock(mu);
      auto it = std::find_if(seen.begin(), seen.end(),
                             [](const AssetRequest& r) { return r.path == "/api/echo"; });
      ASSERT_NE(it, seen.end());
      EXPECT_EQ(it->method, "POST");
      EXPECT_EQ(it->query, "x=%D0%B0&y=1");
      EXPECT_EQ(it->body, "{\"a\":\"б\"}");
      EXPECT_FALSE(it->body_cut);
      EXPECT_NE(std::find(it->headers.begin(), it->headers.end(),
                          std::pair<std::string, std::string>("X-Test", "ё")),
                it->headers.end());
    }

    // Our pages only, in one window; a page process that died is loaded again.
    fake.Navigate("https://example.com/");
    EXPECT_EQ(fake.WaitFor("navigate https://example.com/"),
              "navigate https://example.com/ cancel=1");
    fake.Navigate("https://lodestel.localhost.example.com/");
    EXPECT_TRUE(Contains(fake.WaitFor("navigate https://lodestel.localhost.example"), "cancel=1"));
    fake.NewWindow("https://example.com/x");
    EXPECT_EQ(fake.WaitFor("newwindow "), "newwindow https://example.com/x handled=1");
    fake.ProcessFailed(1);
    EXPECT_EQ(fake.WaitFor("reload"), "reload");
    window.ExecJS("window.x = 'ё'");
    EXPECT_EQ(fake.WaitFor("script "), "script window.x = 'ё'");

    // Hidden past the release time: the web view goes, scripts meanwhile are dropped, and
    // showing the window makes a new one that loads the page afresh.
    window.Hide();
    EXPECT_EQ(fake.WaitFor("visible 0"), "visible 0");
    EXPECT_EQ(fake.WaitFor("closed "), "closed 1");
    SyncWithUi(probe);
    EXPECT_TRUE(marked("view-released"));
    window.ExecJS("dropped");
    window.Show();
    EXPECT_EQ(fake.WaitFor("controller ", 1), "controller 2");
    EXPECT_EQ(fake.WaitFor("navigate https://lodestel.localhost/", 1),
              "navigate https://lodestel.localhost/ cancel=0");
    SyncWithUi(probe);
    EXPECT_EQ(fake.Count("script dropped"), 0);
    EXPECT_EQ(rebuilt.load(), 1);
    EXPECT_TRUE(marked("view-rebuilt"));

    // The browser process gone: the window says so instead of staying blank.
    fake.ProcessFailed(0);
    EXPECT_EQ(fake.WaitFor("closed ", 1), "closed 2");
    SyncWithUi(probe);
    EXPECT_EQ(probe.Notice().rfind(kWebViewFailedNotice, 0), 0u) << probe.Notice();
    // Showing the window again makes a new web view, which loads the page.
    window.Show();
    EXPECT_EQ(fake.WaitFor("controller ", 2), "controller 3");
    EXPECT_EQ(fake.WaitFor("navigate https://lodestel.localhost/", 2),
              "navigate https://lodestel.localhost/ cancel=0");
    SyncWithUi(probe);
    EXPECT_EQ(probe.Notice(), "");
    shell->Quit();
  });
  auto run = shell->Run();
  user.join();
  EXPECT_TRUE(run);
}

TEST(Win32ShellWebViewTest, AWebViewThatCannotBeMadeLeavesANotice) {
  FakeWebView2 fake;
  ASSERT_TRUE(fake.loaded());
  struct Case {
    const char* name;
    const char* mode;
    std::string loader;    // empty: the fake
    const char* wait_for;  // the fake's line once it failed; null: fails at once
    const char* notice;    // what the notice starts with
  };
  const std::vector<Case> cases = {
      {"environment fails", "env-fails", "", "env failed", kWebViewFailedNotice},
      {"controller fails", "controller-fails", "", "controller failed", kWebViewFailedNotice},
      {"no loader", "", fake.path() + ".missing", nullptr, kWebViewLoaderMissingNotice},
      // A DLL that is not the loader: it lacks the entry point.
      {"not a loader", "", "C:\\windows\\system32\\version.dll", nullptr,
       kWebViewLoaderMissingNotice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::_putenv_s("FAKE_WEBVIEW2_MODE", c.mode);
    SetWebView2LoaderPath(c.loader.empty() ? fake.path() : c.loader);
    auto shell = NewWin32Shell();
    AppOptions app;
    app.name = "Lodestel";
    app.unique_id = UniqueId("webview-fails");
    auto started = shell->Start(app, {});
    ASSERT_TRUE(started) << started.error().message();
    shell->CreateWindow(WindowOptions{});
    Win32ShellProbe& probe = Probe(*shell);
    std::thread user([&] {
      if (c.wait_for != nullptr) {
        EXPECT_EQ(fake.WaitFor(c.wait_for), c.wait_for);
      }
      SyncWithUi(probe);
      EXPECT_EQ(probe.Notice().rfind(c.notice, 0), 0u) << probe.Notice();
      // The window stays, showing the notice; the shell quits normally.
      EXPECT_TRUE(::IsWindowVisible(static_cast<HWND>(probe.WindowHandle())));
      shell->Quit();
    });
    auto run = shell->Run();
    user.join();
    EXPECT_TRUE(run);
  }
}

}  // namespace
}  // namespace lodestel::shell
