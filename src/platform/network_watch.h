// platform: notice of network changes and of the machine going to sleep and waking up, delivered
// as events to one callback. Event-driven: nothing runs while nothing changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::platform {

struct NetworkEvent {
  enum class Kind {
    kSleeping,       // the machine is about to suspend
    kWoke,           // the machine resumed from suspend
    kUplinkChanged,  // a usable uplink appeared or another one took over the default route
    kUplinkGone,     // no usable default route is left
    kPortal,         // the network is behind a captive portal (detail: the page to open)
  };
  Kind kind = Kind::kUplinkChanged;
  // Who noticed: "logind", "NetworkManager", "rtnetlink", "windows".
  std::string source;
  // What changed, for the log ("default via 192.168.50.1 dev wlan0"); for kPortal the URL that
  // leads to the portal's page.
  std::string detail;
};

// A short English name of the kind, for the log.
std::string_view NetworkEventKindName(NetworkEvent::Kind kind);

// Called on the watcher's own thread, one event at a time; must not block for long and must not
// destroy the watcher.
using NetworkEventHandler = std::function<void(const NetworkEvent&)>;

struct NetworkWatchOptions {
  // Route and link changes within this time are one event: an uplink change is a burst of
  // messages (link, addresses, routes of both families).
  std::chrono::milliseconds settle{150};
  // Linux: the system bus's services (logind, NetworkManager); off in tests of the kernel part.
  bool system_bus = true;
  // Linux: rtnetlink.
  bool kernel_routes = true;
};

// Watches until destroyed; destruction stops the watching thread and waits for it, so no event
// is delivered afterwards.
class NetworkWatcher {
 public:
  virtual ~NetworkWatcher() = default;
  // The sources that could be watched ("logind", "NetworkManager", "rtnetlink", ...), for the log.
  virtual std::string Sources() const = 0;
};

// Starts watching. Linux: systemd-logind's PrepareForSleep and NetworkManager's state, primary
// connection and connectivity on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured), and
// rtnetlink link and route messages for the default route of the main table. A system bus or a
// service that is missing leaves the others watched; fails only when nothing can be watched.
// Windows: NotifyIpInterfaceChange, NotifyRouteChange2 and suspend/resume notifications.
Result<std::unique_ptr<NetworkWatcher>> StartNetworkWatcher(NetworkEventHandler handler,
                                                           NetworkWatchOptions options = {});

}  // namespace lodestel::platform
