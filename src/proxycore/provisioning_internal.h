// proxycore: the core archive's unpacking, for tests and fuzzing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::proxycore::internal {

// An archive entry name as the table of used entries spells it: "\" → "/", one leading "./"
// removed, lower case.
std::string NormaliseEntryName(std::string_view raw);

// Unpacks the core bundle from the archive open at `archive_fd` (read from its start; the
// descriptor stays the caller's) into `dest_dir`: only the table's entries, under the table's
// names, never a name from the archive. Writes a hash manifest when the archive has none.
Status ExtractBundleFd(int archive_fd, const std::filesystem::path& dest_dir);

// The same from a file by name.
Status ExtractBundle(const std::filesystem::path& archive, const std::filesystem::path& dest_dir);

}  // namespace lodestel::proxycore::internal
