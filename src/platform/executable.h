// platform: facts about the running program itself.
#pragma once

#include <string>

namespace lodestel::platform {

// Absolute path of the running executable; empty when it cannot be found.
std::string ExecutablePath();

}  // namespace lodestel::platform
