// settings.json: whatever the file holds, loading never fails or crashes, the encoded record is a
// fixed point of load-then-encode, and every key of the file survives a save (known keys with
// their values or defaults, unknown keys untouched).
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json_util.h"
#include "fuzz_support.h"
#include "settings/settings.h"

using namespace lodestel;

namespace {

struct Dir {
  std::filesystem::path path;
  Dir() {
    char tmpl[] = "/tmp/lodestel-fuzz-settings-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  void Write(std::string_view text) const {
    std::ofstream(path / "settings.json", std::ios::binary | std::ios::trunc)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Dir dir;
  const std::string_view text = fuzz::AsText(data, size);
  dir.Write(text);
  auto first = settings::LoadSettings(dir.path.string());
  FUZZ_CHECK(first.has_value(), text);
  const std::string encoded = settings::EncodeSettings(*first);

  dir.Write(encoded);
  auto second = settings::LoadSettings(dir.path.string());
  FUZZ_CHECK(second.has_value(), encoded);
  FUZZ_CHECK(settings::EncodeSettings(*second) == encoded, encoded);

  const json in = ParseJsonLenient(text);
  const json out = ParseJsonLenient(encoded);
  FUZZ_CHECK(out.is_object(), encoded);
  if (in.is_object()) {
    for (const auto& [key, value] : in.items()) FUZZ_CHECK(out.contains(key), key);
  }
  return 0;
}
