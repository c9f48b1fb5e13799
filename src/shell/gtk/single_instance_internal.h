// shell: the second-launch message and the lock's file names, for tests and fuzzing.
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

// The socket's file name for an ID: only [A-Za-z0-9._-], short enough for a socket address
// (a long ID is cut and keeps a hash of the whole so different IDs stay apart).
std::string SocketFileName(std::string_view unique_id);

}  // namespace lodestel::shell::internal
