/*
 * Provides the entry point's OS services on Windows. Arguments and environment are read wide and
 * turned into UTF-8, and paths are turned back to wide for chdir and an exclusive create. Console
 * control events serve as stop requests: the handler records the event and signals an auto-reset
 * event that Wait blocks on. EndProcess terminates with 128 plus the signal number.
 */
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/file_util.h"
#include "base/win_util.h"
#include "process_os.h"

namespace lodestel::fakecore {

namespace {

HANDLE g_request = nullptr;  // auto-reset: one wake-up per control event
// Holds the event type plus 1, so Ctrl+C, whose type is 0, still reads as positive.
std::atomic<int> g_last_event{0};

BOOL WINAPI OnConsoleControl(DWORD type) {
  g_last_event.store(static_cast<int>(type) + 1);
  SetEvent(g_request);
  // Returning TRUE marks the event handled, so the default handler does not end the process.
  return TRUE;
}

}  // namespace

std::vector<std::string> Utf8Args(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  // The argc and argv passed in are ignored; the wide command line is parsed again instead.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(WideToUtf8(wide[i]));
  LocalFree(wide);
  return out;
}

std::string GetEnvUtf8(const char* name) {
  const wchar_t* v = _wgetenv(Utf8ToWide(name).c_str());
  return v == nullptr ? std::string() : WideToUtf8(v);
}

Status ChangeDirectory(const std::string& dir) {
  if (!SetCurrentDirectoryW(PathFromUtf8(dir).c_str())) {
    return Fail("chdir: " + Win32ErrorText(GetLastError()));
  }
  return Ok();
}

bool CreateOnce(const std::string& path) {
  // CREATE_NEW fails when the file exists, so only one caller gets true.
  HANDLE h = CreateFileW(PathFromUtf8(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

StopRequests::StopRequests() {
  g_request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // A process started in a new process group ignores Ctrl+C until it asks for it again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
}

int StopRequests::Wait(std::chrono::milliseconds timeout) {
  // A negative timeout means INFINITE.
  DWORD ms = timeout.count() < 0 ? INFINITE : static_cast<DWORD>(timeout.count());
  DWORD w = WaitForSingleObject(g_request, ms);
  // Several events before one wait wake it only once, and only the last stored event is reported.
  if (w == WAIT_OBJECT_0) return g_last_event.load();
  if (w == WAIT_TIMEOUT) return 0;
  // Without a working wait no stop could ever arrive: stop now rather than spin.
  std::fprintf(stderr, "fakecore: waiting for control events: %s\n",
               Win32ErrorText(GetLastError()).c_str());
  return 1;
}

unsigned long CurrentProcessId() { return GetCurrentProcessId(); }

void EndProcess(int signal_number, int status) {
  std::fflush(nullptr);
  if (signal_number > 0) {
    // Signal 15 gives exit status 143; if TerminateProcess fails, _Exit ends the process with
    // status.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(128 + signal_number));
  }
  std::_Exit(status);
}

}  // namespace lodestel::fakecore
