// platform (Linux): a KDE configuration file (KConfig's INI dialect, e.g. kioslaverc) edited line
// by line. Only the keys a caller sets or removes change; every other group, key, comment, blank
// line and the final line break stay byte for byte, so taking a change back gives the same bytes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lodestel::platform {

class KConfigFile {
 public:
  explicit KConfigFile(std::string_view text);
  std::string Text() const;

  // A group may be spread over several "[Group]" sections; KConfig reads them as one, and a later
  // line of a key wins over an earlier one. A header may carry flags ("[Group][$i]"); a key line
  // may carry flags or a locale ("key[$e]=", "key[de]="): only lines without a locale are the
  // key's own value.
  bool HasGroup(std::string_view group) const;

  // KConfig's kiosk lock: a "[$i]" line before the first group (the whole file), a "[$i]" flag
  // on one of the group's headers, or on a line of the key. KDE ignores what is written below an
  // immutable entry, so such a key cannot be set.
  bool Immutable(std::string_view group, std::string_view key) const;

  // The text after "=" of the key's last line in the group, as stored (no unescaping).
  std::optional<std::string> Get(std::string_view group, std::string_view key) const;

  // Replaces the value of the key's last line, keeping everything up to and including "=".
  // A missing key is added after the last entry of the group's last section; a missing group is
  // added at the end of the file.
  void Set(std::string_view group, std::string_view key, std::string_view value);

  // Removes every line of the key in the group.
  void Remove(std::string_view group, std::string_view key);

  // Removes the headers of the group's sections that hold no line at all.
  void RemoveEmptyGroup(std::string_view group);

 private:
  // Indexes of the lines holding `key` in `group`, in file order.
  std::vector<size_t> KeyLines(std::string_view group, std::string_view key) const;

  std::vector<std::string> lines_;
  bool final_newline_ = true;
};

// KConfig's lock on a configuration file: the file "<file>.lock", created exclusively and held
// with flock, holding "pid\napplication\nhost\n" (Qt's QLockFile, which KConfig takes while it
// writes). A lock whose process is gone on this host, or older than 30 s, is stale and removed
// under its own flock, as QLockFile does. Released (deleted) on destruction.
class KConfigLock {
 public:
  // Waits for a lock held by someone else until it is released (woken by the directory's
  // change events, never by polling) or `bound` has passed; then the error names the holder.
  static Result<KConfigLock> Acquire(const std::filesystem::path& file,
                                     std::chrono::milliseconds bound);

  KConfigLock(KConfigLock&& other) noexcept;
  KConfigLock& operator=(KConfigLock&& other) noexcept;
  KConfigLock(const KConfigLock&) = delete;
  KConfigLock& operator=(const KConfigLock&) = delete;
  ~KConfigLock();

 private:
  KConfigLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  void Release();

  std::string path_;
  int fd_ = -1;
};

}  // namespace lodestel::platform
