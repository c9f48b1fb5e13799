#include "proxycore/integrity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace lodestel::proxycore {

namespace fs = std::filesystem;

Error IntegrityError() { return Error(std::string(kIntegrityErrorText), Error::Kind::kIntegrity); }

Error IntegrityFailure(std::string_view detail) {
  return Error::Wrap(std::string(kIntegrityErrorText) + ": " + std::string(detail),
                     IntegrityError());
}

bool IsIntegrityError(const Error& e) { return e.Is(Error::Kind::kIntegrity); }

namespace {

// Streams the file through SHA-256. `open_failed` tells the caller which step failed.
Result<std::string> HashFile(const fs::path& path, bool& open_failed) {
  open_failed = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    open_failed = true;
    return Fail(std::strerror(errno));
  }
  crypto::Sha256 sha;
  static constexpr size_t kBuf = 256 * 1024;
  auto buf = std::make_unique<char[]>(kBuf);
  while (true) {
    ssize_t n = ::read(fd, buf.get(), kBuf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(std::strerror(err));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return sha.FinishHex();
}

}  // namespace

Result<std::string> FileSHA256Hex(const fs::path& path) {
  bool open_failed = false;
  auto hex = HashFile(path, open_failed);
  if (!hex) {
    return Fail(StrFormat("%s %s: %s", open_failed ? "open" : "read", path.c_str(),
                          hex.error().message().c_str()));
  }
  return hex;
}

Status VerifyBinarySHA256(const fs::path& binary_path, const fs::path& manifest_path) {
  auto text = ReadFile(manifest_path);
  if (!text) {
    return Fail(IntegrityFailure(StrFormat("cannot read manifest %s: %s", manifest_path.c_str(),
                                           text.error().message().c_str())));
  }
  json manifest;
  try {
    manifest = json::parse(*text);
  } catch (const json::exception& e) {
    return Fail(IntegrityFailure(std::string("invalid manifest JSON: ") + e.what()));
  }
  if (!manifest.is_object()) {
    return Fail(IntegrityFailure("invalid manifest JSON: not an object of texts"));
  }
  // Every value must be a text, as the manifest's type says; a manifest that is not is rejected
  // whole rather than partly trusted.
  for (const auto& [key, value] : manifest.items()) {
    if (!value.is_string()) {
      return Fail(IntegrityFailure("invalid manifest JSON: value of " + key + " is not a string"));
    }
  }

  const std::string name = binary_path.filename().string();
  auto it = manifest.find(name);
  std::string want = it == manifest.end() ? std::string() : Trim(it->get<std::string>());
  if (want.empty()) return Fail(IntegrityFailure("missing hash entry for " + name));

  bool open_failed = false;
  auto got = HashFile(binary_path, open_failed);
  if (!got) {
    return Fail(IntegrityFailure(StrFormat("%s %s: %s", open_failed ? "open" : "hash",
                                           binary_path.c_str(), got.error().message().c_str())));
  }
  if (!EqualsIgnoreCaseAscii(*got, want)) return Fail(IntegrityFailure(name + " hash mismatch"));
  return Ok();
}

}  // namespace lodestel::proxycore
