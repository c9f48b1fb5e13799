// A child program for the Windows platform tests.
//   sleep       blocks until killed
//   supervise   starts "sleep" of itself through a ProcessJob, prints the child's process id on
//               its standard output, then blocks until killed
//   anything    writes what it received (arguments as CommandLineToArgvW reads them, start-up
//   else        window request, standard handles, working directory, LODESTEL_CHILD_PROBE) as
//               JSON to the file named by LODESTEL_CHILD_REPORT, sets the named event
//               LODESTEL_CHILD_DONE_EVENT when one is given, then exits 0
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/win_util.h"
#include "platform/executable.h"
#include "platform/supervised_process.h"

using namespace lodestel;

namespace {

std::vector<std::string> Args() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> out;
  for (int i = 0; i < argc; ++i) out.push_back(WideToUtf8(argv[i]));
  ::LocalFree(argv);
  return out;
}

std::string Env(const wchar_t* name) {
  wchar_t buf[4096];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 4096);
  return n > 0 && n < 4096 ? WideToUtf8(std::wstring_view(buf, n)) : std::string();
}

json StdHandle(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  json j;
  j["valid"] = h != nullptr && h != INVALID_HANDLE_VALUE;
  j["char_device"] = j["valid"].get<bool>() && ::GetFileType(h) == FILE_TYPE_CHAR;
  return j;
}

int Report(const std::vector<std::string>& args) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  ::GetStartupInfoW(&si);
  wchar_t cwd[MAX_PATH];
  DWORD n = ::GetCurrentDirectoryW(MAX_PATH, cwd);
  json j;
  j["args"] = std::vector<std::string>(args.begin() + 1, args.end());
  j["show_window_hidden"] = (si.dwFlags & STARTF_USESHOWWINDOW) != 0 && si.wShowWindow == SW_HIDE;
  j["stdin"] = StdHandle(STD_INPUT_HANDLE);
  j["stdout"] = StdHandle(STD_OUTPUT_HANDLE);
  j["stderr"] = StdHandle(STD_ERROR_HANDLE);
  j["cwd"] = WideToUtf8(std::wstring_view(cwd, n));
  j["probe"] = Env(L"LODESTEL_CHILD_PROBE");
  std::string report = Env(L"LODESTEL_CHILD_REPORT");
  if (report.empty()) return 2;
  if (!AtomicWriteFile(PathFromUtf8(report), j.dump(), kPermFile)) return 3;
  // Tells a test that does not hold our process handle that the report is complete.
  if (std::string done = Env(L"LODESTEL_CHILD_DONE_EVENT"); !done.empty()) {
    HANDLE ev = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, Utf8ToWide(done).c_str());
    if (ev != nullptr) {
      ::SetEvent(ev);
      ::CloseHandle(ev);
    }
  }
  return 0;
}

}  // namespace

int main() {
  std::vector<std::string> args = Args();
  std::string mode = args.size() > 1 ? args[1] : "";
  if (mode == "sleep") {
    ::Sleep(INFINITE);
    return 0;
  }
  if (mode == "supervise") {
    auto job = platform::ProcessJob::Create();
    if (!job) return 4;
    auto pid = (*job)->Start(platform::ExecutablePath(), {"sleep"});
    if (!pid) return 5;
    std::printf("%u\n", static_cast<unsigned>(*pid));
    std::fflush(stdout);
    ::Sleep(INFINITE);
    return 0;
  }
  return Report(args);
}
