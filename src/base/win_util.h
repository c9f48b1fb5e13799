// base (Windows only): UTF-8 / UTF-16 conversion and Win32 error texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel {

// Invalid sequences become U+FFFD rather than failing: the texts are names and messages.
std::wstring Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::wstring_view wide);

// The system's text for a Win32 error code, in UTF-8, without the trailing line break; the bare
// number when the system has no text for it.
std::string Win32ErrorText(unsigned long code);

// The SID of the account a process runs as (`process`: a handle with query rights), as the bytes
// of the binary SID.
Result<std::string> ProcessUserSid(void* process);

}  // namespace lodestel
