/*
 * Keeps the kill-switch flag under a mutex; SetEnabled refuses any change while MutationsBlocked
 * reports true for smoke_mode_.
 */
#include "platform/kill_switch.h"

#include "platform/mutation.h"

namespace lodestel::platform {

Status WinKillSwitch::SetEnabled(bool enabled) {
  if (MutationsBlocked(smoke_mode_)) return Fail(MutationBlockedError());
  std::lock_guard lock(mu_);
  enabled_ = enabled;
  return Ok();
}

bool WinKillSwitch::Enabled() const {
  std::lock_guard lock(mu_);
  return enabled_;
}

}  // namespace lodestel::platform
