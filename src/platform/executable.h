// platform: facts about the running program itself.
#pragma once

#include <string>

namespace lodestel::platform {

// Absolute path of the running executable as it was at the first call (the process entry makes
// that call first thing); empty when it cannot be found. Read once: the system's own view follows
// renames, so after an update moved the running file aside it would name the old copy.
std::string ExecutablePath();

// Whether this user may put a new build in place of the executable at `path`: its folder is
// writable and so is the file itself when it exists. False for an empty path. A program the
// system's package manager installed (under /usr) is not writable by its users: that manager
// updates it.
bool ExecutableReplaceable(const std::string& path);

}  // namespace lodestel::platform
