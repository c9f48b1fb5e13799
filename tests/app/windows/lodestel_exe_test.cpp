// lodestel.exe as a user meets it, under Wine: started hidden in the tray with its backend, a
// second launch that brings the first window forward and ends, the session's end running the
// shutdown before it returns, and the end of the message loop ending the process cleanly. Wine
// has no WebView2 runtime, so the window shows its notice instead of the page.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json_util.h"
#include "base/win_util.h"
#include "platform/windows/win_handle.h"
#include "test_support.h"

namespace lodestel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

fs::path ExePath() {
  wchar_t self[MAX_PATH * 4] = {};
  ::GetModuleFileNameW(nullptr, self, static_cast<DWORD>(std::size(self)));
  return fs::path(self).parent_path() / L"lodestel.exe";
}

struct Process {
  platform::UniqueHandle handle;
  DWORD pid = 0;
};

Process Start(const std::vector<std::wstring>& args) {
  std::wstring cmd = L"\"" + ExePath().wstring() + L"\"";
  for (const auto& a : args) cmd += L" " + a;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  Process p;
  if (::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
    p.handle.reset(pi.hProcess);
    p.pid = pi.dwProcessId;
    ::CloseHandle(pi.hThread);
  }
  return p;
}

// Waits for the process to end; its exit code, or -1 when it did not end in time.
int Finish(const Process& p, DWORD ms = 60000) {
  if (::WaitForSingleObject(p.handle.get(), ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  ::GetExitCodeProcess(p.handle.get(), &code);
  return static_cast<int>(code);
}

HWND FindWindowOf(DWORD pid, const wchar_t* cls) {
  struct Find {
    DWORD pid;
    const wchar_t* cls;
    HWND found;
  } f{pid, cls, nullptr};
  ::EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* f = reinterpret_cast<Find*>(lp);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        wchar_t name[64] = {};
        ::GetClassNameW(hwnd, name, static_cast<int>(std::size(name)));
        if (owner == f->pid && std::wstring(name) == f->cls) {
          f->found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

// Another process's window: nothing signals this process when it appears, so look again after
// short pauses, within a generous bound.
bool WaitVisible(HWND hwnd) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::IsWindowVisible(hwnd)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(LodestelExeTest, FlagsEndTheProgramBeforeAnythingStarts) {
  struct Case {
    std::wstring flag;
    int exit_code;
  };
  for (const Case& c : {Case{L"--help", 0}, Case{L"--no-such-flag", 2}}) {
    Process p = Start({c.flag});
    ASSERT_TRUE(p.handle) << WideToUtf8(c.flag);
    EXPECT_EQ(Finish(p), c.exit_code) << WideToUtf8(c.flag);
    EXPECT_EQ(FindWindowOf(p.pid, L"LodestelHost"), nullptr);
  }
}

TEST(LodestelExeTest, TraySecondLaunchSessionEndAndQuit) {
  testing::TempDir dir;
  const fs::path state_file = dir.path() / "state.json";
  // An isolated runtime folder: the program runs in simulation mode and leaves the user's
  // proxy settings alone.
  testing::ScopedEnv runtime("ZELQ_RUNTIME_DIR", (dir.path() / "runtime").string());
  testing::ScopedEnv instance("ZELQ_TEST_INSTANCE_ID",
                              "exe" + std::to_string(::GetCurrentProcessId()));
  testing::ScopedEnv state("LODESTEL_TEST_STATE_FILE", state_file.string());

  Process first = Start({L"--minimized"});
  ASSERT_TRUE(first.handle);
  // Returns once the program waits for input in its message loop: its windows exist.
  ASSERT_EQ(::WaitForInputIdle(first.handle.get(), 60000), 0u);
  HWND host = FindWindowOf(first.pid, L"LodestelHost");
  HWND window = FindWindowOf(first.pid, L"LodestelWindow");
  ASSERT_NE(host, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(::IsWindowVisible(window));  // --minimized: in the tray only

  // A second launch hands over to the first, which shows its window, and ends.
  Process second = Start({});
  ASSERT_TRUE(second.handle);
  EXPECT_EQ(Finish(second), 0);
  EXPECT_EQ(FindWindowOf(second.pid, L"LodestelHost"), nullptr);
  EXPECT_TRUE(WaitVisible(window));

  // The session ends: the shutdown has run when WM_ENDSESSION returns.
  EXPECT_EQ(::SendMessageW(host, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  ::SendMessageW(host, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  const json snapshot = ParseJsonLenient(testing::ReadTextFile(state_file));
  EXPECT_EQ(snapshot.value("shutdown", false), true) << snapshot.dump();
  EXPECT_EQ(snapshot.value("windowHidden", true), false) << snapshot.dump();

  // The end of the message loop ends the program cleanly, without a second shutdown.
  ::PostThreadMessageW(::GetWindowThreadProcessId(host, nullptr), WM_QUIT, 0, 0);
  EXPECT_EQ(Finish(first), 0);
}

}  // namespace
}  // namespace lodestel
