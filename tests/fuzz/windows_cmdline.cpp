// Windows command lines: every argument vector, built into a command line, reads back unchanged
// under the rules of CommandLineToArgvW (modelled here as documented, so it runs anywhere).
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/windows/command_line.h"

using namespace lodestel;

namespace {

// CommandLineToArgvW: the program name ends at the closing quote (or the first blank when it
// is not quoted) and takes no escapes; then arguments are separated by blanks and tabs, with
// 2n backslashes + quote -> n backslashes and a quote toggle, 2n+1 backslashes + quote -> n
// backslashes and a literal quote, other backslashes literal, and "" inside quotes a literal
// quote (the post-2008 rule).
std::vector<std::wstring> CommandLineToArgv(const std::wstring& cmd) {
  std::vector<std::wstring> out;
  size_t i = 0;
  std::wstring prog;
  if (i < cmd.size() && cmd[i] == L'"') {
    ++i;
    while (i < cmd.size() && cmd[i] != L'"') prog += cmd[i++];
    if (i < cmd.size()) ++i;
  } else {
    while (i < cmd.size() && cmd[i] != L' ' && cmd[i] != L'\t') prog += cmd[i++];
  }
  out.push_back(prog);
  for (;;) {
    while (i < cmd.size() && (cmd[i] == L' ' || cmd[i] == L'\t')) ++i;
    if (i >= cmd.size()) break;
    std::wstring arg;
    bool quoted = false;
    while (i < cmd.size()) {
      const wchar_t c = cmd[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      if (c == L'\\') {
        size_t n = 0;
        while (i < cmd.size() && cmd[i] == L'\\') {
          ++n;
          ++i;
        }
        if (i < cmd.size() && cmd[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2 == 1) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(n, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && i + 1 < cmd.size() && cmd[i + 1] == L'"') {
          arg += L'"';
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two bytes per UTF-16 unit, arguments separated by a zero unit.
  std::vector<std::wstring> args(1);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const wchar_t c = static_cast<wchar_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) {
      args.emplace_back();
    } else {
      args.back() += c;
    }
  }
  const std::wstring program = L"C:\\Program Files\\Lodestel\\lodestel.exe";
  const std::wstring cmd = platform::BuildCommandLine(program, args);
  const std::vector<std::wstring> back = CommandLineToArgv(cmd);
  std::vector<std::wstring> want = {program};
  want.insert(want.end(), args.begin(), args.end());
  if (back != want) {
    std::string narrow(cmd.begin(), cmd.end());
    fuzz::Broken("round trip", narrow);
  }
  for (const std::wstring& a : args) {
    if (CommandLineToArgv(L"p " + platform::QuoteWindowsArg(a)) !=
        std::vector<std::wstring>{L"p", a}) {
      fuzz::Broken("one argument", std::string(a.begin(), a.end()));
    }
  }
  return 0;
}
