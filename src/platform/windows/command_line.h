// platform (Windows): building command lines and starting programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lodestel::platform {

// One argument quoted so that CommandLineToArgvW (and the C runtime) read it back unchanged:
// left bare when it has no blank, tab, line feed or double quote and is not empty; otherwise in
// double quotes, with backslashes doubled before a quote and at the end, and quotes escaped.
std::wstring QuoteWindowsArg(std::wstring_view arg);

// The program name in double quotes (a Windows path cannot contain one), then each argument
// quoted as above, separated by single blanks.
std::wstring BuildCommandLine(std::wstring_view program, const std::vector<std::wstring>& args);

}  // namespace lodestel::platform
