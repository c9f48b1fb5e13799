// Unpacking the core archive: whatever the archive holds, only the three expected files ever
// appear, only in the destination folder, and a manifest written for the archive records the
// SHA-256 of the files it names.
#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json_util.h"
#include "crypto/crypto.h"
#include "fuzz_support.h"
#include "proxycore/provisioning_internal.h"

using namespace lodestel;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when libzip lists an entry that the extractor would take as the archive's own manifest.
bool HasManifestEntry(int fd) {
  int own = dup(fd);
  lseek(own, 0, SEEK_SET);
  int code = 0;
  zip_t* za = zip_fdopen(own, ZIP_RDONLY, &code);
  if (za == nullptr) {
    close(own);
    return false;
  }
  bool found = false;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw && proxycore::internal::NormaliseEntryName(raw) == "bin/bin_hashes.json") found = true;
  }
  zip_discard(za);
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path root = [] {
    char tmpl[] = "/tmp/lodestel-fuzz-zip-XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  const fs::path dest = root / "bin";
  std::error_code ec;
  fs::remove_all(dest, ec);

  int fd = memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const Status st = proxycore::internal::ExtractBundleFd(fd, dest);
  const bool archive_manifest = HasManifestEntry(fd);
  close(fd);

  // Nothing beside the destination, nothing but the three names inside it.
  for (const auto& e : fs::directory_iterator(root)) {
    FUZZ_CHECK(e.path() == dest, e.path().string());
  }
  const std::set<std::string> allowed = {"sing-box", "xray", "bin_hashes.json"};
  std::set<std::string> present;
  if (fs::exists(dest)) {
    for (const auto& e : fs::directory_iterator(dest)) {
      const std::string name = e.path().filename().string();
      FUZZ_CHECK(allowed.count(name) == 1, name);
      FUZZ_CHECK(e.is_regular_file() && !e.is_symlink(), name);
      present.insert(name);
    }
  }
  if (st) {
    FUZZ_CHECK(present.count("sing-box") == 1, "success without the core");
    if (!archive_manifest) {
      FUZZ_CHECK(present.count("bin_hashes.json") == 1, "no manifest written");
      const json m = ParseJsonLenient(ReadAll(dest / "bin_hashes.json"));
      FUZZ_CHECK(m.is_object(), "manifest is not an object");
      for (const std::string name : {"sing-box", "xray"}) {
        FUZZ_CHECK(m.contains(name) == (present.count(name) == 1), name);
        if (m.contains(name)) {
          FUZZ_CHECK(m[name] == crypto::Sha256Hex(ReadAll(dest / name)), name);
        }
      }
    }
  }
  return 0;
}
