#include "platform/system_info.h"

#include "base/file_util.h"
#include "base/strings.h"

namespace lodestel::platform {

namespace {

// The value after '=': double quotes allow the shell's backslash escapes of '"', '\', '$' and
// '`'; single quotes take everything literally; an unquoted value ends at the line's end.
std::string UnquoteValue(std::string_view v) {
  if (v.empty()) return {};
  const char q = v.front();
  if (q != '"' && q != '\'') return std::string(TrimView(v));
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == q) break;
    if (q == '"' && c == '\\' && i + 1 < v.size()) {
      const char n = v[i + 1];
      if (n == '"' || n == '\\' || n == '$' || n == '`') {
        out += n;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> OsReleaseValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  for (const std::string& raw : Split(text, '\n')) {
    std::string_view line = TrimView(raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos || TrimView(line.substr(0, eq)) != key) continue;
    found = UnquoteValue(TrimView(line.substr(eq + 1)));  // the last assignment wins, as in sh
  }
  return found;
}

SystemInfo LinuxSystemFromRoot(const std::filesystem::path& root) {
  SystemInfo info{std::string(kSystemLinux), std::string(kGenericLinuxName)};
  for (const char* rel : {"etc/os-release", "usr/lib/os-release"}) {
    auto text = ReadFile(root / rel);
    if (!text) continue;
    for (std::string_view key : {"PRETTY_NAME", "NAME"}) {
      if (auto v = OsReleaseValue(*text, key); v && !Trim(*v).empty()) {
        info.name = Trim(*v);
        return info;
      }
    }
    return info;  // the first file that exists is the system's answer
  }
  return info;
}

}  // namespace lodestel::platform
