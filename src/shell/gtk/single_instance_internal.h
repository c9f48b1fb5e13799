// shell: the lock's file names, for tests.
#pragma once

#include <string>
#include <string_view>

#include "shell/desktop_shell.h"

namespace lodestel::shell::internal {

// The socket's file name for an ID: only [A-Za-z0-9._-], short enough for a socket address
// (a long ID is cut and keeps a hash of the whole so different IDs stay apart).
std::string SocketFileName(std::string_view unique_id);

}  // namespace lodestel::shell::internal
