// proxycore (Windows only): whether anyone but this user and the system's own accounts could
// replace a file, read from its owner and access list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::proxycore::internal {

// Accepts `owner` when it is `user` (binary SIDs), SYSTEM, the Administrators group or
// TrustedInstaller, and `dacl` (a PACL, null for none) when none of the entries that apply to the
// object itself allows writing, deleting or changing the rules to anyone else. `what` names the
// object in the error.
Status CheckAccessRules(std::string_view what, const void* owner, const void* dacl,
                        const std::string& user);

// The same check on a file or folder's own rules; a missing one passes (the hash step reports it).
Status CheckNobodyElseCanReplace(const std::filesystem::path& p);

}  // namespace lodestel::proxycore::internal
