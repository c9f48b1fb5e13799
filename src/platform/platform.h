// platform: what the backend may ask of the operating system, as capabilities. Interfaces live
// in this folder; each operating system implements them in its own subfolder.
#pragma once

#include "platform/autostart.h"       // IWYU pragma: export
#include "platform/desktop_detect.h"  // IWYU pragma: export
#include "platform/dns_flush.h"       // IWYU pragma: export
#include "platform/executable.h"      // IWYU pragma: export
#include "platform/kill_switch.h"     // IWYU pragma: export
#include "platform/link_opener.h"     // IWYU pragma: export
#include "platform/mutation.h"        // IWYU pragma: export
#include "platform/network_reset.h"   // IWYU pragma: export
#include "platform/network_watch.h"   // IWYU pragma: export
#include "platform/system_info.h"     // IWYU pragma: export
#include "platform/system_proxy.h"    // IWYU pragma: export
