// platform: facts about the running program itself.
#pragma once

#include <string>

namespace lodestel::platform {

// Absolute path of the running executable as it was at the first call (the process entry makes
// that call first thing); empty when it cannot be found. Read once: the system's own view follows
// renames, so after an update moved the running file aside it would name the old copy.
std::string ExecutablePath();

}  // namespace lodestel::platform
