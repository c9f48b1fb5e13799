// platform: the machine side of the emergency network reset.
#pragma once

#include <string>

namespace lodestel::platform {

// Unless in simulation mode or an isolated runtime: restores the system proxy from the backup in
// `runtime_dir`, or without one switches it off and clears it (WinProxyManager::DisableForced),
// and sets a fresh kill switch to off. Errors are ignored; the reset never fails. The DNS flush
// is the caller's next step.
void EmergencyResetNetwork(const std::string& runtime_dir, bool smoke_mode);

}  // namespace lodestel::platform
