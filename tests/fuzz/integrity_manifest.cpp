// The core's hash manifest: the check passes exactly when the manifest is an object of strings
// whose entry for the binary is the binary's SHA-256 (letter case and blanks around ignored).
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/json_util.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "fuzz_support.h"
#include "proxycore/integrity.h"

using namespace lodestel;
namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/lodestel-fuzz-integrity-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  const std::vector<std::string> f = fuzz::SplitFields(fuzz::AsText(data, size), 2);
  const std::string& manifest = f[0];
  // Without a second field the binary is a fixed one, so that a manifest naming its hash is
  // within the fuzzer's reach.
  const std::string binary = f.size() > 1 ? f[1] : "core";
  WriteFile(dir / "bin_hashes.json", manifest);
  WriteFile(dir / "sing-box", binary);

  const Status st = proxycore::VerifyBinarySHA256(dir / "sing-box", dir / "bin_hashes.json");
  if (!st) FUZZ_CHECK(proxycore::IsIntegrityError(st.error()), st.error().message());

  const json doc = ParseJsonLenient(manifest);
  bool want = doc.is_object();
  if (want) {
    for (const auto& [k, v] : doc.items()) want = want && v.is_string();
  }
  if (want) {
    auto it = doc.find("sing-box");
    want = it != doc.end() &&
           EqualsIgnoreCaseAscii(Trim(it->get<std::string>()), crypto::Sha256Hex(binary));
  }
  FUZZ_CHECK(static_cast<bool>(st) == want, manifest);
  return 0;
}
