// platform (Windows): network and program detection, split into the system walk and the pure
// decision over what it found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_detect.h"

namespace lodestel::platform {

// What the adapter enumeration tells about one adapter.
struct AdapterFacts {
  std::string friendly_name;  // UTF-8, the name the user sees ("Ethernet 3", "Wi-Fi")
  bool up = false;            // operational status "up"
  bool loopback = false;      // the software loopback interface
  bool has_address = false;   // at least one unicast address
  std::string description;    // UTF-8, the driver's description of the device
  unsigned long if_type = 0;  // IANA interface type (6 Ethernet, 71 IEEE 802.11, 243/244 WWAN)
};

// Class of one adapter: a name with a virtual marker is virtual; then the hardware facts (an
// 802.11 interface is Wi-Fi, a mobile broadband interface or a phone's USB sharing device is
// tethered); then the name markers. Windows names a phone's RNDIS or iPhone USB link "Ethernet
// N", so the name alone would call a tethered phone a cable.
AdapterClass ClassifyAdapter(const AdapterFacts& a);

// GetAdaptersAddresses over every family; nullopt when the enumeration fails.
std::optional<std::vector<AdapterFacts>> EnumerateAdapters();

// Adapters that are up, not loopback and addressed, classified by ClassifyAdapter; no list (a
// failed enumeration) or nothing recognised gives "ethernet".
NetworkKind PickNetworkFromAdapters(const std::optional<std::vector<AdapterFacts>>& adapters);

// Executable names of every process in a Toolhelp snapshot, in walk order (UTF-8); nullopt when
// the snapshot or its first entry cannot be read.
std::optional<std::vector<std::string>> SnapshotProcessNames();

// The ".exe" rule (the lower-cased, trimmed name ends in ".exe"), then the shared selection:
// system names left out, case-blind de-duplication, byte order, `limit`.
std::vector<std::string> SelectWindowsApps(const std::vector<std::string>& names, int limit);

}  // namespace lodestel::platform
