// platform (Linux): the autostart entry's value escapes, for tests and fuzzing.
#pragma once

#include <string>
#include <string_view>

namespace lodestel::platform::internal {

// Escapes of the key-file string type ("\\", "\n", "\t", "\r"), applied on top of the Exec
// quoting when the entry is written.
std::string EscapeKeyFileValue(std::string_view v);

}  // namespace lodestel::platform::internal
