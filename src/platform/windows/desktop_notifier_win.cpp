#include "platform/desktop_notifier.h"

namespace lodestel::platform {

// The tray icon's balloon is the notification surface here; the shell owns it.
Result<std::unique_ptr<DesktopNotifier>> NewDesktopNotifier(std::string, NoticeActivated,
                                                            const std::string&) {
  return Fail("notify: the tray icon shows notifications on this system", Error::Kind::kNotFound);
}

}  // namespace lodestel::platform
