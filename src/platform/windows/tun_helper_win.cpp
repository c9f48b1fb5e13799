#include "platform/tun_helper.h"

namespace lodestel::platform {

// TUN mode on Windows needs a service that holds the adapter's privilege; until one exists the
// mode is refused plainly and proxy mode serves.
bool TunHelperInstalled(const std::string&) { return false; }

std::expected<std::unique_ptr<TunHelper>, TunHelperError> OpenTunHelper(TunHelperEvents,
                                                                        const std::string&) {
  return std::unexpected(TunHelperError{TunHelperFailure::kNotInstalled,
                                        "TUN mode needs a Windows service that is not available"});
}

}  // namespace lodestel::platform
