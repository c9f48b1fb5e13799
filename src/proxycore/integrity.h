// proxycore: the SHA-256 integrity check of the core binaries against their hash manifest, and
// the shared integrity error every integrity failure (core start, update download) wraps.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::proxycore {

inline constexpr std::string_view kIntegrityErrorText =
    "winsys: binary SHA-256 integrity verification failed";

// The shared integrity error: kind Error::Kind::kIntegrity, text kIntegrityErrorText.
Error IntegrityError();

// Wraps the integrity error as "<integrity text>: <detail>", e.g. IntegrityFailure("x hash
// mismatch"). The result answers IsIntegrityError.
Error IntegrityFailure(std::string_view detail);

// True when `e` or an error it wraps is the integrity error (however deeply wrapped).
bool IsIntegrityError(const Error& e);

// Streaming SHA-256 of a whole file, lower-case hex. Errors carry the system's text ("open ...:
// ...", "read ...: ..."); not wrapped in the integrity error.
Result<std::string> FileSHA256Hex(const std::filesystem::path& path);

// Checks `binary_path` against the hash manifest at `manifest_path`: a JSON object mapping file
// base names to their SHA-256 (64 hex characters; blanks around it and letter case ignored).
// Every failure wraps the integrity error:
//   "<integrity>: cannot read manifest <path>: <cause>"
//   "<integrity>: invalid manifest JSON: <cause>"
//   "<integrity>: missing hash entry for <name>"
//   "<integrity>: <path> is writable by other users" / "<integrity>: <path> belongs to another
//   user" (the binary, its folder, or the folder a link leads to: whoever can write there could
//   replace the file after the check)
//   "<integrity>: open <path>: <cause>" / "<integrity>: hash <path>: <cause>"
//   "<integrity>: <name> hash mismatch"
Status VerifyBinarySHA256(const std::filesystem::path& binary_path,
                          const std::filesystem::path& manifest_path);

}  // namespace lodestel::proxycore
