#include "proxycore/integrity.h"

#include <sys/stat.h>

#ifdef _WIN32
#include "proxycore/integrity_win.h"
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "base/fd_io.h"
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
  int fd = fdio::OpenRead(path);
  if (fd < 0) {
    open_failed = true;
    return Fail(std::strerror(errno));
  }
  crypto::Sha256 sha;
  static constexpr size_t kBuf = 256 * 1024;
  auto buf = std::make_unique<char[]>(kBuf);
  while (true) {
    long n = fdio::Read(fd, buf.get(), kBuf);
    if (n < 0) {
      int err = errno;
      fdio::Close(fd);
      return Fail(std::strerror(err));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.get(), static_cast<size_t>(n)));
  }
  fdio::Close(fd);
  return sha.FinishHex();
}

// A hash checked now says nothing about what runs later if someone else can replace the file in
// between: the file and the folders it is named through must belong to this user (or root) and
// be closed to writes by anyone else.
Status CheckNobodyElseCanReplace(const fs::path& binary) {
#ifdef _WIN32
  // The owner and access list of the folder and the file; the account rules live beside them.
  const fs::path folder = binary.has_parent_path() ? binary.parent_path() : fs::path(".");
  for (const fs::path& p : {folder, binary}) {
    if (auto st = internal::CheckNobodyElseCanReplace(p); !st) {
      return Fail(IntegrityFailure(st.error().message()));
    }
  }
  return Ok();
#else
  auto check = [](const fs::path& p) -> Status {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Ok();  // the hash step reports a missing file
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      return Fail(IntegrityFailure(PathToUtf8(p) + " belongs to another user"));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return Fail(IntegrityFailure(PathToUtf8(p) + " is writable by other users"));
    }
    return Ok();
  };
  const fs::path folder = binary.has_parent_path() ? binary.parent_path() : fs::path(".");
  if (auto st = check(folder); !st) return st;
  std::error_code ec;
  const fs::path real = fs::canonical(binary, ec);
  if (ec) return Ok();
  if (real.parent_path() != fs::canonical(folder, ec)) {
    if (auto st = check(real.parent_path()); !st) return st;
  }
  return check(real);
#endif
}

}  // namespace

Result<std::string> FileSHA256Hex(const fs::path& path) {
  bool open_failed = false;
  auto hex = HashFile(path, open_failed);
  if (!hex) {
    return Fail(StrFormat("%s %s: %s", open_failed ? "open" : "read", PathToUtf8(path).c_str(),
                          hex.error().message().c_str()));
  }
  return hex;
}

Status VerifyBinarySHA256(const fs::path& binary_path, const fs::path& manifest_path) {
  auto text = ReadFile(manifest_path);
  if (!text) {
    return Fail(
        IntegrityFailure(StrFormat("cannot read manifest %s: %s", PathToUtf8(manifest_path).c_str(),
                                   text.error().message().c_str())));
  }
  if (!JsonDepthWithin(*text)) {
    return Fail(IntegrityFailure("invalid manifest JSON: " + JsonTooDeepMessage()));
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

  const std::string name = PathToUtf8(binary_path.filename());
  auto it = manifest.find(name);
  std::string want = it == manifest.end() ? std::string() : Trim(it->get<std::string>());
  if (want.empty()) return Fail(IntegrityFailure("missing hash entry for " + name));

  if (auto st = CheckNobodyElseCanReplace(binary_path); !st) return st;
  bool open_failed = false;
  auto got = HashFile(binary_path, open_failed);
  if (!got) {
    return Fail(IntegrityFailure(StrFormat("%s %s: %s", open_failed ? "open" : "hash",
                                           PathToUtf8(binary_path).c_str(),
                                           got.error().message().c_str())));
  }
  if (!EqualsIgnoreCaseAscii(*got, want)) return Fail(IntegrityFailure(name + " hash mismatch"));
  return Ok();
}

}  // namespace lodestel::proxycore
