// ota: the release manifest's decoding, for tests and fuzzing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::ota::internal {

struct Manifest {
  std::string version;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
};

// Decodes `latest.json` (after its signature checked out). Absent or null keys read as empty;
// a key of another type, a size beyond 64-bit range, or a document that is not one JSON object
// rejects the manifest.
Result<Manifest> DecodeManifest(std::string_view body);

}  // namespace lodestel::ota::internal
