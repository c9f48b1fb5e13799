// platform (Windows): owners for kernel and registry handles, closed on every way out.
#pragma once

#include <windows.h>

#include <utility>

namespace lodestel::platform {

// Move-only owner of a kernel handle; moving leaves the source empty, and reset closes the old
// handle only when it is neither null nor INVALID_HANDLE_VALUE.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    // The self-check stops a self-move from closing the handle it is about to keep.
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  // False for both "no handle" spellings Win32 uses.
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (*this) ::CloseHandle(h_);
    h_ = h;
  }
  // Hands the handle over without closing it; from then on the caller must close it.
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

// Registry-key counterpart; unlike UniqueHandle it treats only null as empty and has no reset or
// release.
class UniqueHKey {
 public:
  UniqueHKey() = default;
  explicit UniqueHKey(HKEY h) : h_(h) {}
  ~UniqueHKey() {
    if (h_ != nullptr) ::RegCloseKey(h_);
  }
  UniqueHKey(UniqueHKey&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHKey& operator=(UniqueHKey&& o) noexcept {
    if (this != &o) {
      if (h_ != nullptr) ::RegCloseKey(h_);
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHKey(const UniqueHKey&) = delete;
  UniqueHKey& operator=(const UniqueHKey&) = delete;

  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

}  // namespace lodestel::platform
