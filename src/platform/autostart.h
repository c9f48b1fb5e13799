// platform: starting the app when the user signs in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::platform {

// Linux: the XDG autostart entry $XDG_CONFIG_HOME/autostart/lodestel.desktop (default
// ~/.config/autostart) whose Exec runs the executable, quoted, with --minimized. Windows: the
// REG_SZ value "Lodestel" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
class WinAutostartManager {
 public:
  explicit WinAutostartManager(bool smoke_mode) : smoke_mode_(smoke_mode) {}

  // Enabled: writes (or replaces) the entry for `executable_path`, which must be absolute.
  // Disabled: removes the entry; an absent entry is success.
  Status SetEnabled(bool enabled, std::string_view executable_path);

  // Where the entry lives for the current environment.
  static std::string EntryPath();

 private:
  bool smoke_mode_;
};

// The command the entry runs: the path double-quoted (Linux: with the desktop-entry escapes, as
// the Exec= value), then " --minimized". Exposed for tests.
std::string AutostartExecLine(std::string_view executable_path);

}  // namespace lodestel::platform
