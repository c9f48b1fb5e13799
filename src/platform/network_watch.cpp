/*
 * Maps each network event kind to a short English name for log lines.
 */
#include "platform/network_watch.h"

namespace lodestel::platform {

std::string_view NetworkEventKindName(NetworkEvent::Kind kind) {
  switch (kind) {
    case NetworkEvent::Kind::kSleeping:
      return "sleeping";
    case NetworkEvent::Kind::kWoke:
      return "woke";
    case NetworkEvent::Kind::kUplinkChanged:
      return "uplink changed";
    case NetworkEvent::Kind::kUplinkGone:
      return "uplink gone";
    case NetworkEvent::Kind::kPortal:
      return "captive portal";
  }
  // Reached only by a value outside the listed enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace lodestel::platform
