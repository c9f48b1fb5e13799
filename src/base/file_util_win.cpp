// Windows implementation of base/file_util.h: wide-character Win32 calls throughout.
#include <windows.h>

#include <chrono>
#include <random>
#include <system_error>
#include <thread>

#include "base/file_util.h"
#include "base/strings.h"
#include "base/win_util.h"

namespace lodestel {

namespace fs = std::filesystem;

namespace {

// Same per-thread generator as on POSIX: a random-device seed mixed with the steady clock, reduced
// to at most ten digits for temporary names.
std::string RandomDigits() {
  thread_local std::mt19937_64 rng(
      std::random_device{}() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  return std::to_string(rng() % 10000000000ULL);
}

// Paths appear in messages as UTF-8, matching the strings passed between modules.
std::string Text(const fs::path& p) { return PathToUtf8(p); }

std::string LastErrorText(DWORD err) { return Win32ErrorText(err); }

// Both codes count as missing, so a path whose directory is absent also yields kNotFound.
bool IsNotFound(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// Closes the read handle on every return from ReadFile, including the read-error path.
struct HandleCloser {
  HANDLE h;
  ~HandleCloser() {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
};

}  // namespace

// Mirrors the POSIX EnsureDir: recurse to the first existing ancestor, then create each level on
// the way down.
Status EnsureDir(const fs::path& dir) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return Ok();
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) {
    if (auto st = EnsureDir(parent); !st) return st;
  }
  // The new directory inherits the parent's access list; under the user's profile that is
  // already private to the user.
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    DWORD err = ::GetLastError();
    // ERROR_ALREADY_EXISTS is accepted because another process may have created the directory
    // meanwhile. The directory check below rejects a file of that name.
    if (err != ERROR_ALREADY_EXISTS) {
      return Fail(StrFormat("mkdir %s: %s", Text(dir).c_str(), LastErrorText(err).c_str()));
    }
  }
  if (!fs::is_directory(dir, ec)) {
    return Fail(StrFormat("mkdir %s: not a directory", Text(dir).c_str()));
  }
  return Ok();
}

Result<std::string> ReadFile(const fs::path& path) {
  // Others may keep writing, renaming or deleting the file while we read it.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    return Fail(StrFormat("open %s: %s", Text(path).c_str(), LastErrorText(err).c_str()),
                IsNotFound(err) ? Error::Kind::kNotFound : Error::Kind::kGeneric);
  }
  HandleCloser closer{h};
  std::string out;
  char buf[65536];
  while (true) {
    DWORD n = 0;
    // At end of file ReadFile succeeds with zero bytes read, and that ends the loop.
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = ::GetLastError();
      return Fail(StrFormat("read %s: %s", Text(path).c_str(), LastErrorText(err).c_str()));
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Status AtomicWriteFile(const fs::path& path, std::string_view data, fs::perms perm) {
  fs::path dir = path.parent_path();
  if (auto st = EnsureDir(dir); !st) return st;

  fs::path tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = (dir.empty() ? fs::path(".") : dir) /
          PathFromUtf8("." + PathToUtf8(path.filename()) + "." + RandomDigits() + ".tmp");
    // CREATE_NEW fails on an existing name, and share mode 0 keeps others from opening the
    // temporary while it is being written.
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      // Only a name clash retries with new digits. Any other error, such as access denied, fails
      // at once.
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
        return Fail(
            StrFormat("create temp file in %s: %s", Text(dir).c_str(), LastErrorText(err).c_str()));
      }
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    return Fail(StrFormat("create temp file in %s: no free name", Text(dir).c_str()));
  }

  bool renamed = false;
  struct Cleanup {
    const fs::path& p;
    bool& done;
    ~Cleanup() {
      // Deletion is skipped once the move has succeeded. Otherwise the temporary is removed on
      // every return, including after its handle was already closed.
      if (!done) ::DeleteFileW(p.c_str());
    }
  } cleanup{tmp, renamed};

  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // WriteFile takes a DWORD count, so data goes out in chunks of at most 1 GiB: 2.5 GiB takes at
    // least three calls, and partial counts just advance p.
    DWORD chunk = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!::WriteFile(h, p, chunk, &n, nullptr)) {
      DWORD err = ::GetLastError();
      ::CloseHandle(h);
      return Fail(StrFormat("write %s: %s", Text(tmp).c_str(), LastErrorText(err).c_str()));
    }
    p += n;
    left -= n;
  }
  // Flushing before the move means a crash cannot leave the target name pointing at contents that
  // never reached the disk.
  if (!::FlushFileBuffers(h)) {
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return Fail(StrFormat("sync %s: %s", Text(tmp).c_str(), LastErrorText(err).c_str()));
  }
  if (!::CloseHandle(h)) {
    DWORD err = ::GetLastError();
    return Fail(StrFormat("close %s: %s", Text(tmp).c_str(), LastErrorText(err).c_str()));
  }
  // Only the read-only attribute maps onto Windows; a failure is ignored like on POSIX.
  std::error_code ec;
  fs::permissions(tmp, perm, ec);

  // A reader without FILE_SHARE_DELETE (a virus scanner, an indexer) makes the replace fail for
  // a moment; the retry rides that out.
  DWORD last_err = 0;
  for (int n = 1; n <= 20; ++n) {
    // MOVEFILE_REPLACE_EXISTING overwrites the target, and MOVEFILE_WRITE_THROUGH returns only
    // once the move is on disk.
    if (::MoveFileExW(tmp.c_str(), path.c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      renamed = true;
      return Ok();
    }
    last_err = ::GetLastError();
    // Same backoff as on POSIX: 5 ms times the attempt number, 1050 ms in all. The message carries
    // the last error.
    std::this_thread::sleep_for(std::chrono::milliseconds(5 * n));
  }
  return Fail(StrFormat("rename %s %s: %s", Text(tmp).c_str(), Text(path).c_str(),
                        LastErrorText(last_err).c_str()));
}

}  // namespace lodestel
