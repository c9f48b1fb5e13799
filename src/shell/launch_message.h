// shell: what both desktops' single-instance locks share: the message a second launch hands
// to the running instance, and the lock's name for an application ID.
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

// The ID as a name for the lock's objects: only [A-Za-z0-9._-] (others become "_"), never "."
// or "..", and an ID longer than `max_chars` cut there with "-" and a hash of the whole ID
// appended, so different IDs stay apart.
std::string LockName(std::string_view unique_id, size_t max_chars);

}  // namespace lodestel::shell::internal
