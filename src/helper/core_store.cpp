/*
 * Opens the core binary from a store directory only after checking ownership, write permissions
 * and its hash, and returns the checked descriptor inside a TrustedCore. OpenTrustedCore walks the
 * store path from / one component at a time through OpenRootOnly, then reads the manifest with
 * ReadSmall, parses it as JSON and hashes the binary with HashFd. Fd closes its descriptor on
 * destruction, so every early return releases what was opened; only the final binary descriptor is
 * released into the result.
 */
#include "helper/core_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_util.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace lodestel::helper {
namespace fs = std::filesystem;

// The moved-from object is left with -1, so its destructor closes nothing.
TrustedCore::TrustedCore(TrustedCore&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), sha256_(std::move(o.sha256_)), path_(std::move(o.path_)) {}

TrustedCore& TrustedCore::operator=(TrustedCore&& o) noexcept {
  if (this != &o) {
    // The self-move check keeps the object from closing the descriptor it is about to keep.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    sha256_ = std::move(o.sha256_);
    path_ = std::move(o.path_);
  }
  return *this;
}

TrustedCore::~TrustedCore() {
  if (fd_ >= 0) close(fd_);
}

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership; the destructor will no longer close it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Error Untrusted(const fs::path& p, const std::string& why) {
  return Error("core " + p.string() + " not trusted: " + why);
}

// Root's alone: owned by root and writable by nobody else.
std::string RootOnlyProblem(const struct stat& st) {
  // Only group and other write bits are refused; the owner, being root, may write.
  if (st.st_uid != 0) return "belongs to uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "writable by other users";
  return {};
}

Result<std::string> HashFd(int fd, const fs::path& p) {
  crypto::Sha256 h;
  char buf[1 << 16];
  off_t off = 0;
  for (;;) {
    // pread reads from explicit offsets starting at 0, whatever the descriptor's current position.
    const ssize_t n = pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Untrusted(p, std::string("read: ") + std::strerror(errno)));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<std::size_t>(n)));
    off += n;
  }
  return h.FinishHex();
}

Result<std::string> ReadSmall(int fd, const fs::path& p) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Untrusted(p, std::string("read: ") + std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each append: a file of exactly 65536 bytes passes, and a larger one is refused
    // after reading at most 4096 bytes past the limit.
    if (out.size() > 65536) return Fail(Untrusted(p, "larger than 64 KiB"));
  }
  return out;
}

// Opens `name` in `dir` without following a link and checks it is root's alone.
Result<Fd> OpenRootOnly(int dir, const std::string& name, const fs::path& shown, int flags) {
  // O_NOFOLLOW guards only the last component, and every name passed here is a single component,
  // so no link is followed anywhere.
  Fd fd(openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int e = errno;
    struct stat lst {};
    // A link is refused outright; opened as a directory it fails with ENOTDIR, as a file ELOOP.
    if (fstatat(dir, name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
      return Fail(Untrusted(shown, "a symbolic link"));
    }
    return Fail(Untrusted(shown, std::string("open: ") + std::strerror(e)));
  }
  struct stat st {};
  // The opened object is checked, not the name, so what is used is what was examined.
  if (fstat(fd.get(), &st) != 0) return Fail(Untrusted(shown, std::strerror(errno)));
  if (auto why = RootOnlyProblem(st); !why.empty()) return Fail(Untrusted(shown, why));
  return fd;
}

}  // namespace

Result<TrustedCore> OpenTrustedCore(const fs::path& store) {
  // A relative path would depend on the working directory.
  if (!store.is_absolute()) return Fail(Untrusted(store, "not an absolute path"));
  // Walk from the root one directory at a time, so that no component can be a link and each is
  // checked as the directory actually opened.
  Fd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return Fail(Untrusted(store, std::strerror(errno)));
  {
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) return Fail(Untrusted("/", std::strerror(errno)));
    // The root directory itself must also be root's alone.
    if (auto why = RootOnlyProblem(st); !why.empty()) return Fail(Untrusted("/", why));
  }
  fs::path walked = "/";
  // relative_path drops the leading slash: /usr/lib/lodestel/core gives usr, lib, lodestel, core,
  // each opened relative to the previous directory.
  for (const auto& part : store.relative_path()) {
    // An empty part comes from a trailing slash.
    if (part.empty() || part == ".") continue;
    // ".." would leave the chain of directories already checked.
    if (part == "..") return Fail(Untrusted(store, "\"..\" in the path"));
    walked /= part;
    // O_PATH is enough: the directory only serves as an openat base and an fstat target.
    auto next = OpenRootOnly(dir.get(), part.string(), walked, O_PATH | O_DIRECTORY);
    if (!next) return Fail(next.error());
    // The move closes the parent directory's descriptor.
    dir = std::move(*next);
  }
  const fs::path manifest_path = store / kCoreManifestName;
  auto manifest_fd = OpenRootOnly(dir.get(), kCoreManifestName, manifest_path, O_RDONLY);
  if (!manifest_fd) return Fail(manifest_fd.error());
  auto manifest_text = ReadSmall(manifest_fd->get(), manifest_path);
  if (!manifest_text) return Fail(manifest_text.error());
  // The non-throwing parse returns a discarded value on malformed text.
  json manifest = json::parse(*manifest_text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) {
    return Fail(Untrusted(manifest_path, "not a JSON object"));
  }
  auto entry = manifest.find(kCoreName);
  if (entry == manifest.end() || !entry->is_string()) {
    return Fail(Untrusted(manifest_path, std::string("no entry for ") + kCoreName));
  }
  // Case and surrounding whitespace in the manifest entry do not matter.
  const std::string expected = ToLowerAscii(TrimView(entry->get<std::string>()));

  const fs::path core_path = store / kCoreName;
  auto core = OpenRootOnly(dir.get(), kCoreName, core_path, O_RDONLY);
  if (!core) return Fail(core.error());
  struct stat st {};
  if (fstat(core->get(), &st) != 0) return Fail(Untrusted(core_path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Fail(Untrusted(core_path, "not a regular file"));
  // Only the owner's execute bit is required.
  if ((st.st_mode & S_IXUSR) == 0) return Fail(Untrusted(core_path, "not executable"));
  auto hash = HashFd(core->get(), core_path);
  if (!hash) return Fail(hash.error());
  // The hash comes from the same descriptor that is returned, so it is these bytes that get
  // executed.
  if (*hash != expected) return Fail(Untrusted(core_path, "SHA-256 does not match " + manifest_path.string()));
  // Released so that Fd's destructor does not close what TrustedCore now owns.
  return TrustedCore(core->release(), *hash, core_path);
}

}  // namespace lodestel::helper
