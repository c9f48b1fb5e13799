// base: small string helpers shared by the modules.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace lodestel {

// Trims ASCII and Unicode-agnostic white space (space, tab, CR, LF, VT, FF) from both ends.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
// ASCII lower-casing; bytes outside A-Z pass through, so UTF-8 text is left intact.
std::string ToLowerAscii(std::string_view s);
bool EqualsIgnoreCaseAscii(std::string_view a, std::string_view b);
bool StartsWith(std::string_view s, std::string_view prefix);
// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);

// 64-bit FNV-1a: a stable hash for names derived from longer text (not for security).
std::uint64_t Fnv1a64(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);
// `at` in this machine's local time through strftime's `format`; empty when it does not fit in
// 127 bytes.
std::string FormatLocalTime(std::time_t at, const char* format);
// printf-style formatting into a std::string. On Windows the C99 formatter of mingw-w64 does the
// work (libstdc++ selects it), so the checks follow GNU's rules, not the Microsoft runtime's.
#ifdef _WIN32
std::string StrFormat(const char* fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
std::string StrFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#endif

}  // namespace lodestel
