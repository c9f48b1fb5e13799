/*
 * Thin wrappers over the C runtime's descriptor calls on Windows and the POSIX calls elsewhere, so
 * callers get int descriptors, -1-with-errno failures and handles that children never inherit on
 * both systems. On POSIX, reads and writes interrupted by a signal are retried. On Windows, each
 * transfer is capped at 1 GiB and _wsopen_s errors are passed on through errno.
 */
#include "base/fd_io.h"

#include <fcntl.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace lodestel::fdio {

#ifdef _WIN32

int OpenRead(const std::filesystem::path& path) {
  int fd = -1;
  errno_t err = _wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0);
  if (err != 0) {
    // _wsopen_s returns its error code rather than setting errno, so the code is copied into errno
    // to keep the -1-with-errno contract.
    errno = err;
    return -1;
  }
  return fd;
}

int CreateExclusive(const std::filesystem::path& path) {
  int fd = -1;
  errno_t err =
      _wsopen_s(&fd, path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return fd;
}

// The C runtime counts in unsigned int; larger requests are cut, as a short read or write is
// always allowed.
long Read(int fd, void* buf, std::size_t n) {
  // Example: a 3 GiB request reads at most 1 GiB (1 << 30), so the caller must loop on the
  // returned count.
  return ::_read(fd, buf, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
}

long Write(int fd, const void* buf, std::size_t n) {
  return ::_write(fd, buf, static_cast<unsigned>(n > (1u << 30) ? (1u << 30) : n));
}

int Sync(int fd) { return ::_commit(fd); }
int Close(int fd) { return ::_close(fd); }

int Dup(int fd) {
  // _dup copies the inheritance flag of the original, which was opened not inheritable.
  return ::_dup(fd);
}

// _lseeki64 returns the new offset, so only 0 means the move to the start worked, and any other
// value becomes -1.
int Rewind(int fd) { return ::_lseeki64(fd, 0, SEEK_SET) == 0 ? 0 : -1; }

#else

int OpenRead(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

int CreateExclusive(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

long Read(int fd, void* buf, std::size_t n) {
  while (true) {
    ssize_t r = ::read(fd, buf, n);
    // EINTR means no data moved, so the same request is sent again. Every other result, short
    // counts included, goes back to the caller.
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

long Write(int fd, const void* buf, std::size_t n) {
  while (true) {
    ssize_t r = ::write(fd, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

int Sync(int fd) { return ::fsync(fd); }
int Close(int fd) { return ::close(fd); }
// F_DUPFD_CLOEXEC sets close-on-exec as part of the duplication, and 0 is the lowest descriptor
// number allowed.
int Dup(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
int Rewind(int fd) { return ::lseek(fd, 0, SEEK_SET) == 0 ? 0 : -1; }

#endif

}  // namespace lodestel::fdio
