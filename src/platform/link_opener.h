// platform: opening a web link in the user's default browser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::platform {

// Starts `opener` (default xdg-open, looked up in PATH) with the url as its only argument, no
// shell, without waiting for it; the started process is never left as a zombie. Only links that
// begin with "http://" or "https://" are passed on, so the url can never read as an option.
Status OpenLink(std::string_view url, const std::string& opener = "xdg-open");

}  // namespace lodestel::platform
