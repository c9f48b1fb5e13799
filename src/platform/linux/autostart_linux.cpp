/*
 * Manages a per-user autostart entry named lodestel.desktop under ConfigHome()/autostart: enabling
 * writes it atomically, disabling removes it. The Exec value is built in two layers, quoted first
 * by AutostartExecLine and then escaped by EscapeKeyFileValue. Both changes are refused while
 * MutationsBlocked reports true.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/file_util.h"
#include "base/strings.h"
#include "platform/autostart.h"
#include "platform/linux/autostart_internal.h"
#include "platform/linux/xdg_dirs.h"
#include "platform/mutation.h"

namespace lodestel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEntryName = "lodestel.desktop";

}  // namespace

namespace internal {

// Escapes only backslash, newline, tab and carriage return; every other byte, non-ASCII UTF-8
// included, is copied unchanged. Example: a backslash followed by $ becomes two backslashes
// followed by $.
std::string EscapeKeyFileValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace internal

using internal::EscapeKeyFileValue;

// Example: /opt/a$b%c becomes "/opt/a\$b%%c" --minimized, quotes included; an empty path still
// yields "" --minimized.
std::string AutostartExecLine(std::string_view executable_path) {
  // Inside a quoted Exec argument '"', '`', '$' and '\' take a backslash; '%' is written "%%"
  // because field codes are expanded before the quotes are read.
  std::string out = "\"";
  for (char c : executable_path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += "\" --minimized";
  return out;
}

std::string WinAutostartManager::EntryPath() {
  return (ConfigHome() / "autostart" / kEntryName).string();
}

// The mutation block is checked before any file-system step, so neither removal nor writing
// happens in simulation mode.
Status WinAutostartManager::SetEnabled(bool enabled, std::string_view executable_path) {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  const fs::path entry = EntryPath();
  if (!enabled) {
    std::error_code ec;
    fs::remove(entry, ec);  // an absent entry is not an error
    if (ec) {
      return Fail(
          StrFormat("winsys: remove autostart entry %s: %s", entry.c_str(), ec.message().c_str()));
    }
    return Ok();
  }
  // An empty or relative path fails before anything is written, so an existing entry stays as it
  // was.
  if (executable_path.empty() || executable_path.front() != '/') {
    return Fail("winsys: autostart needs the executable's absolute path");
  }
  std::string content =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Lodestel Desktop\n"
      // The installed icon of the same application ID, so session settings show it.
      "Icon=com.lodestel.desktop\n"
      "Exec=" +
      EscapeKeyFileValue(AutostartExecLine(executable_path)) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  // The original error is wrapped, so callers still see its kind beneath the added context.
  if (auto st = AtomicWriteFile(entry, content, kPermFile); !st) {
    return Fail(Error::Wrap("winsys: write autostart entry: " + st.error().message(), st.error()));
  }
  return Ok();
}

}  // namespace lodestel::platform
