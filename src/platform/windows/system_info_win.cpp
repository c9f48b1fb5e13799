#include "platform/system_info.h"

namespace lodestel::platform {

// The pages keep their Windows wording as it is; the name is not shown there.
const SystemInfo& CurrentSystem() {
  static const SystemInfo info{std::string(kSystemWindows), "Windows"};
  return info;
}

}  // namespace lodestel::platform
