// helper: the privileged helper's service on the system bus. One user at a time owns the tunnel:
// the first caller polkit lets connect. It hands the configuration over as a sealed memory file;
// the helper checks it, puts the kill switch in place when asked, runs the trusted core as that
// user and reports the core's end and its standard error to the owner. The core stops when the
// owner's bus connection goes away; the kill switch stays until the owner turns it off,
// disconnects, or the owner's last session ends. With nothing to do the helper exits.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lodestel::helper {

inline constexpr const char* kBusName = "com.lodestel.Helper1";
inline constexpr const char* kObjectPath = "/com/lodestel/Helper1";
inline constexpr const char* kInterface = "com.lodestel.Helper1";
inline constexpr const char* kConnectAction = "com.lodestel.helper.connect";

struct ServiceOptions {
  std::vector<std::filesystem::path> stores;  // where a trusted core may come from, in order
  std::filesystem::path runtime_dir = "/run/lodestel-helper";
  int idle_seconds = 30;
};

// Runs the service on the system bus until idle, SIGTERM or SIGINT; returns the exit status.
// Removes what an earlier run may have left (kill switch, routing rules) before it serves and
// everything it put in place before it returns.
int RunHelperService(const ServiceOptions& options);

}  // namespace lodestel::helper
