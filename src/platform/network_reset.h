// platform: the machine side of the emergency network reset.
#pragma once

#include <string>

namespace lodestel::platform {

// Unless in simulation mode or an isolated runtime: restores the system proxy from the backup in
// `runtime_dir`, or without one switches it off and clears it (WinProxyManager::DisableForced).
// Errors are ignored; the reset never fails. The DNS flush is the caller's next step. Only the
// machine's side: the app's own reset goes through VPNService::ResetNetwork, which also ends the
// connection and the kill switch's hold.
void EmergencyResetNetwork(const std::string& runtime_dir, bool smoke_mode);

}  // namespace lodestel::platform
