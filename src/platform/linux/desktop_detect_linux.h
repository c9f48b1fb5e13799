// platform (Linux): network and program detection over injectable sysfs and /proc roots.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop_detect.h"

namespace lodestel::platform {

struct SysfsNetworkSources {
  // Adapters are read from <sysfs_root>/class/net.
  std::filesystem::path sysfs_root = "/sys";
  // Names of the interfaces holding at least one IP address; nullopt when the query fails.
  // Default: getifaddrs().
  std::function<std::optional<std::set<std::string>>()> addressed_interfaces;
};

// One uncached detection.
NetworkKind DetectNetworkFromSysfs(const SysfsNetworkSources& sources);

// Class of one adapter directory (<sysfs_root>/class/net/<name>) from its sysfs facts: no device
// link is virtual; wireless/phy80211 or DEVTYPE=wlan is Wi-Fi; DEVTYPE=wwan or a phone-tethering
// driver (rndis_host, cdc_ether, cdc_ncm, cdc_mbim, ipheth, qmi_wwan, ...) is tethered; then the
// name markers; then an Ethernet link type is a cable.
AdapterClass ClassifySysfsAdapter(const std::filesystem::path& adapter_dir);

struct ProcSources {
  std::filesystem::path proc_root = "/proc";
  // Real user id whose processes are listed; default: getuid().
  std::optional<std::uint32_t> uid;
};

std::optional<std::vector<std::string>> ListRunningDesktopApps(int limit,
                                                               const ProcSources& sources);

}  // namespace lodestel::platform
