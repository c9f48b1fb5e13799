/*
 * Builds the system description once from "/" and returns that same object on every call.
 */
#include "platform/system_info.h"

namespace lodestel::platform {

const SystemInfo& CurrentSystem() {
  // Initialised on the first call only (thread-safe for a function-local static), then reused.
  static const SystemInfo info = LinuxSystemFromRoot("/");
  return info;
}

}  // namespace lodestel::platform
