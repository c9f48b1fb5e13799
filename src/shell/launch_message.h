// shell: the message a second launch hands to the running instance (both desktops' locks).
#pragma once

#include <string>
#include <string_view>

#include "shell/desktop_shell.h"

namespace lodestel::shell::internal {

// One JSON object {"args", "cwd", "data"}. Never throws: bytes that are not UTF-8 (a folder
// name in a legacy encoding, say) are replaced by U+FFFD.
std::string EncodeLaunch(const SecondLaunch& launch);

// The reverse; members of the wrong type, or a message that is not JSON, read as empty.
SecondLaunch DecodeLaunch(std::string_view text);

}  // namespace lodestel::shell::internal
