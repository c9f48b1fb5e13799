/*
 * POSIX file helpers: creating directories level by level with owner-only modes, reading whole
 * files, and replacing a file atomically. The replacement writes a temporary sibling, syncs it and
 * renames it into place. AtomicWriteFile calls EnsureDir first and takes the temporary's name from
 * RandomDigits. A scope guard deletes the temporary on every path that does not end in a
 * successful rename.
 */
#include "base/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "base/strings.h"

namespace lodestel {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

std::string RandomDigits() {
  // Each thread has its own generator, seeded from the random device mixed with the clock, so
  // concurrent writers need no lock. Modulo 10^10 leaves at most ten decimal digits.
  thread_local std::mt19937_64 rng(std::random_device{}() ^
                                   static_cast<uint64_t>(
                                       std::chrono::steady_clock::now().time_since_epoch().count()));
  return std::to_string(rng() % 10000000000ULL);
}

}  // namespace

Status EnsureDir(const fs::path& dir) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  // Create each missing level ourselves so every new directory gets 0700.
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    // The recursion climbs to the first existing ancestor and then creates each level on the way
    // down. The parent != dir test stops at a root whose parent is itself.
    if (auto st = EnsureDir(parent); !st) return st;
  }
  // EEXIST is accepted because another process may create the same directory between the check
  // above and this call. The check below then makes sure the path is a directory and not a file.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(StrFormat("mkdir %s: %s", dir.c_str(), ErrnoText(errno).c_str()));
  }
  if (!fs::is_directory(dir, ec)) {
    return Fail(StrFormat("mkdir %s: not a directory", dir.c_str()));
  }
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // ENOENT maps to kNotFound, so callers can spot a missing file without matching message text.
    return Fail(StrFormat("open %s: %s", path.c_str(), ErrnoText(err).c_str()),
                err == ENOENT ? Error::Kind::kNotFound : Error::Kind::kGeneric);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(StrFormat("read %s: %s", path.c_str(), ErrnoText(err).c_str()));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status AtomicWriteFile(const fs::path& path, std::string_view data, fs::perms perm) {
  fs::path dir = path.parent_path();
  if (auto st = EnsureDir(dir); !st) return st;

  fs::path tmp;
  int fd = -1;
  // O_EXCL makes creation fail on an existing name. Only that case tries a fresh random name, up
  // to 100 times, while any other errno ends the call at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir.empty() ? fs::path(".") : dir) /
          ("." + path.filename().string() + "." + RandomDigits() + ".tmp");
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return Fail(StrFormat("create temp file in %s: %s", dir.c_str(), ErrnoText(errno).c_str()));
    }
  }
  if (fd < 0) return Fail(StrFormat("create temp file in %s: no free name", dir.c_str()));

  bool renamed = false;
  struct Cleanup {
    const fs::path& p;
    bool& done;
    // The guard runs on every early return. It holds references, so it sees tmp and renamed as
    // they are when the function leaves.
    ~Cleanup() {
      if (!done) ::unlink(p.c_str());
    }
  } cleanup{tmp, renamed};

  const char* p = data.data();
  size_t left = data.size();
  // write may move fewer bytes than asked, so the loop advances by n until every byte is written.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(StrFormat("write %s: %s", tmp.c_str(), ErrnoText(err).c_str()));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data is synced before the rename, so a crash after the rename does not leave the target
  // name pointing at unwritten contents.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(StrFormat("sync %s: %s", tmp.c_str(), ErrnoText(err).c_str()));
  }
  if (::close(fd) != 0) {
    return Fail(StrFormat("close %s: %s", tmp.c_str(), ErrnoText(errno).c_str()));
  }
  ::chmod(tmp.c_str(), static_cast<mode_t>(perm));  // failure ignored: the data is what matters

  int last_err = 0;
  // The waits grow 5, 10, … 100 ms, 1050 ms over all 20 tries since the last failure also sleeps.
  // The error reported is the errno of the final try.
  for (int n = 1; n <= 20; ++n) {
    if (::rename(tmp.c_str(), path.c_str()) == 0) {
      renamed = true;
      return Ok();
    }
    last_err = errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * n));
  }
  return Fail(StrFormat("rename %s %s: %s", tmp.c_str(), path.c_str(), ErrnoText(last_err).c_str()));
}

}  // namespace lodestel
