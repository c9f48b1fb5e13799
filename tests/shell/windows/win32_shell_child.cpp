// A second launch for the shell tests: win32_shell_child <unique id> [args...] starts the shell
// with that ID. Exit 0: another instance held the lock and took the launch; 1: this process
// became the primary instance; 2: Start failed.
#include <windows.h>
// after <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/win_util.h"
#include "shell/win32/win32_shell.h"

int main() {
  // The wide command line: arguments outside the ANSI code page arrive intact.
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 2;
  std::vector<std::string> args;
  for (int i = 2; i < argc; ++i) args.push_back(lodestel::WideToUtf8(argv[i]));
  auto shell = lodestel::shell::NewWin32Shell();
  lodestel::shell::AppOptions options;
  options.name = "Lodestel";
  options.unique_id = lodestel::WideToUtf8(argv[1]);
  ::LocalFree(argv);
  auto started = shell->Start(options, args);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 2;
  }
  return *started == lodestel::shell::DesktopShell::StartResult::kSecondInstance ? 0 : 1;
}
