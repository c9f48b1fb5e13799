// The release manifest: the version, address and digest come only from string members, the
// size only from an integer that fits, and a document that decodes says exactly what its JSON
// says.
#include "base/json_util.h"
#include "fuzz_support.h"
#include "ota/ota_manager_internal.h"
#include "ota/ota_names.h"

using namespace lodestel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  auto m = ota::internal::DecodeManifest(body);
  const json doc = ParseJsonLenient(body);
  if (!m) return 0;
  FUZZ_CHECK(doc.is_object(), body);
  auto text_of = [&](std::string_view key) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::string();
    FUZZ_CHECK(it->is_string(), body);
    return it->get<std::string>();
  };
  FUZZ_CHECK(m->version == text_of(ota::kManifestVersionKey), body);
  FUZZ_CHECK(m->url == text_of(ota::kManifestURLKey), body);
  FUZZ_CHECK(m->sha256 == text_of(ota::kManifestSHA256Key), body);
  auto it = doc.find(ota::kManifestSizeKey);
  if (it == doc.end() || it->is_null()) {
    FUZZ_CHECK(m->size == 0, body);
  } else {
    // The same number, not a value wrapped into another range.
    FUZZ_CHECK(it->is_number_integer() && *it == m->size, body);
    FUZZ_CHECK(!it->is_number_unsigned() || m->size >= 0, body);
  }
  return 0;
}
