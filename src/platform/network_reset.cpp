#include "platform/network_reset.h"

#include "platform/mutation.h"
#include "platform/system_proxy.h"

namespace lodestel::platform {

void EmergencyResetNetwork(const std::string& runtime_dir, bool smoke_mode) {
  if (MutationsBlocked(smoke_mode)) return;
  // The user asked for a reset: a proxy left without a backup is switched off whoever set it.
  (void)WinProxyManager(runtime_dir, smoke_mode).DisableForced();
}

}  // namespace lodestel::platform
