// platform: the desktop's notification service — short messages shown outside the window, and
// the user's click on one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace lodestel::platform {

// Runs when the user clicks one of our notifications (or its default action); on the notifier's
// own thread: return quickly.
using NoticeActivated = std::function<void()>;

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // Queues one notification and returns at once; a service that is gone or refuses is left
  // unanswered (nothing is retried, nothing blocks the caller).
  virtual void Show(const std::string& title, const std::string& body) = 0;
};

// Linux: org.freedesktop.Notifications on the session bus at `bus_address` (empty: the session
// bus of the environment), served by a thread the notifier owns and joins on destruction.
// Windows: a kNotFound error, since the tray icon's balloon serves there. An error when no bus
// can be reached.
Result<std::unique_ptr<DesktopNotifier>> NewDesktopNotifier(std::string app_name,
                                                            NoticeActivated on_activated,
                                                            const std::string& bus_address = {});

}  // namespace lodestel::platform
