// The Linux side of the engine rig: a GNOME session with its GSettings in a keyfile, a core
// killed from outside by signal, and archive entries carrying their POSIX modes.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace lodestel::backend {

// A GNOME session whose GSettings live in a keyfile under `home`, XDG folders and HOME there too,
// and no isolated runtime (which would turn simulation mode on). Call before anything touches
// GLib.
inline void IsolateDesktopSession(const std::filesystem::path& home) {
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  unsetenv("ZELQ_RUNTIME_DIR");
}

// The isolated session for the life of the object (the keyfile goes with `home`).
class DesktopSession {
 public:
  explicit DesktopSession(const std::filesystem::path& home) { IsolateDesktopSession(home); }
};

// Marks archive entry `index` as an executable file.
inline void MarkExecutableEntry(zip_t* za, zip_uint64_t index) {
  zip_file_set_external_attributes(za, index, 0, ZIP_OPSYS_UNIX, 0100755u << 16);
}

// How the engine words an outside kill of the core by KillCoreFromOutside.
inline constexpr const char* kKilledCoreExit = "сигнал 9";

inline bool KillCoreFromOutside(std::uint32_t pid) {
  return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

// A core that starts and keeps running but never answers its control API.
struct SilentCore {
  std::string bytes = "#!/bin/sh\nexec sleep 30\n";
};

}  // namespace lodestel::backend
