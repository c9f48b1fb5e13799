// platform: opening a web link in the user's default browser.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::platform {

// Starts the system's link opener without waiting for it and without a shell; the started
// process is never left behind unreaped. Linux: `opener` (empty: xdg-open, looked up in PATH)
// with the url as its only argument. Windows: `opener` (empty: rundll32.exe of the system
// directory) with the arguments "url.dll,FileProtocolHandler" and the url, quoted as
// CommandLineToArgvW reads it. Only links that begin with "http://" or "https://" are passed on,
// so the url can never read as an option.
Status OpenLink(std::string_view url, const std::string& opener = {});

}  // namespace lodestel::platform
