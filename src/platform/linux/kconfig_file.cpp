#include "platform/linux/kconfig_file.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/file_util.h"
#include "base/strings.h"

namespace lodestel::platform {

namespace {

bool IsHeader(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() == '['; }

// The bracketed parts after a name: "[$i][de]" gives "$i", "de"; empty when `rest` is not made of
// bracketed parts only.
std::optional<std::vector<std::string_view>> Brackets(std::string_view rest) {
  std::vector<std::string_view> out;
  while (!rest.empty()) {
    if (rest.front() != '[') return std::nullopt;
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.push_back(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
  }
  return out;
}

bool HasImmutableFlag(const std::vector<std::string_view>& parts) {
  for (auto p : parts) {
    if (!p.empty() && p.front() == '$' && p.find('i') != std::string_view::npos) return true;
  }
  return false;
}

// The flags of a header of `group` ("[group]" or "[group][$i]"); nullopt for another group's.
std::optional<std::vector<std::string_view>> HeaderOf(std::string_view trimmed,
                                                      std::string_view group) {
  if (trimmed.size() < group.size() + 2 || trimmed.front() != '[' ||
      trimmed.substr(1, group.size()) != group || trimmed[group.size() + 1] != ']') {
    return std::nullopt;
  }
  auto flags = Brackets(trimmed.substr(group.size() + 2));
  if (!flags) return std::nullopt;
  for (auto f : *flags) {
    if (f.empty() || f.front() != '$') return std::nullopt;  // "[group][sub]" is a subgroup
  }
  return flags;
}

bool IsHeaderOf(std::string_view trimmed, std::string_view group) {
  return HeaderOf(trimmed, group).has_value();
}

// An entry line ("key=value", blanks around the key ignored, "key[$i]" / "key[de]" options).
struct Entry {
  std::string_view key;    // empty for comments, blank lines and headers
  bool localized = false;  // "key[de]=": not the key's own value
  bool immutable = false;  // "key[$i]="
};

Entry ParseEntry(std::string_view line) {
  std::string_view t = TrimView(line);
  if (t.empty() || t.front() == '#' || IsHeader(t)) return {};
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return {};
  std::string_view name = TrimView(line.substr(0, eq));
  Entry e;
  size_t bracket = name.find('[');
  e.key = TrimView(name.substr(0, bracket));
  if (bracket != std::string_view::npos) {
    auto parts = Brackets(name.substr(bracket));
    if (!parts) return {};
    for (auto p : *parts) e.localized = e.localized || p.empty() || p.front() != '$';
    e.immutable = HasImmutableFlag(*parts);
  }
  return e;
}

}  // namespace

KConfigFile::KConfigFile(std::string_view text) {
  if (text.empty()) return;
  final_newline_ = text.back() == '\n';
  if (final_newline_) text.remove_suffix(1);
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    lines_.emplace_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

std::string KConfigFile::Text() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  if (!lines_.empty() && final_newline_) out += '\n';
  return out;
}

bool KConfigFile::HasGroup(std::string_view group) const {
  for (const auto& l : lines_) {
    if (IsHeaderOf(TrimView(l), group)) return true;
  }
  return false;
}

std::vector<size_t> KConfigFile::KeyLines(std::string_view group, std::string_view key) const {
  std::vector<size_t> out;
  bool in_group = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view t = TrimView(lines_[i]);
    if (IsHeader(t)) {
      in_group = IsHeaderOf(t, group);
    } else if (in_group) {
      Entry e = ParseEntry(lines_[i]);
      if (e.key == key && !e.localized) out.push_back(i);
    }
  }
  return out;
}

std::optional<std::string> KConfigFile::Get(std::string_view group, std::string_view key) const {
  auto found = KeyLines(group, key);
  if (found.empty()) return std::nullopt;
  const std::string& line = lines_[found.back()];
  return line.substr(line.find('=') + 1);
}

bool KConfigFile::Immutable(std::string_view group, std::string_view key) const {
  bool before_first_group = true;
  bool in_group = false;
  for (const auto& l : lines_) {
    std::string_view t = TrimView(l);
    if (IsHeader(t)) {
      if (before_first_group && t == "[$i]") return true;
      before_first_group = false;
      auto flags = HeaderOf(t, group);
      in_group = flags.has_value();
      if (flags && HasImmutableFlag(*flags)) return true;
    } else if (in_group) {
      Entry e = ParseEntry(l);
      if (e.key == key && e.immutable) return true;
    }
  }
  return false;
}

void KConfigFile::Set(std::string_view group, std::string_view key, std::string_view value) {
  auto found = KeyLines(group, key);
  if (!found.empty()) {
    std::string& line = lines_[found.back()];
    line.resize(line.find('=') + 1);
    line += value;
    return;
  }
  std::string entry = std::string(key) + "=" + std::string(value);
  // After the last entry (or the header) of the group's last section, so blank lines that
  // separate it from the next group stay where they are.
  std::optional<size_t> insert_at;
  bool in_group = false;
  for (size_t i = 0; i < lines_.size(); ++i) {
    std::string_view t = TrimView(lines_[i]);
    if (IsHeader(t)) {
      in_group = IsHeaderOf(t, group);
      if (in_group) insert_at = i + 1;
    } else if (in_group && !t.empty()) {
      insert_at = i + 1;
    }
  }
  if (insert_at) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insert_at), std::move(entry));
    return;
  }
  if (lines_.empty()) final_newline_ = true;
  lines_.push_back("[" + std::string(group) + "]");
  lines_.push_back(std::move(entry));
}

void KConfigFile::Remove(std::string_view group, std::string_view key) {
  auto found = KeyLines(group, key);
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(*it));
  }
}

void KConfigFile::RemoveEmptyGroup(std::string_view group) {
  for (size_t i = lines_.size(); i-- > 0;) {
    if (!IsHeaderOf(TrimView(lines_[i]), group)) continue;
    bool empty = i + 1 == lines_.size() || IsHeader(TrimView(lines_[i + 1]));
    if (empty) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// ---- KConfigLock ----

namespace {

namespace fs = std::filesystem;

// QLockFile's default: a lock file this old is stale whoever wrote it.
constexpr std::time_t kStaleLockSeconds = 30;

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// What a lock file says of its holder.
struct Holder {
  long pid = 0;
  std::string host;
};

Holder ReadHolder(const fs::path& lock) {
  Holder h;
  auto text = ReadFile(lock);
  if (!text) return h;
  auto lines = Split(*text, '\n');
  if (!lines.empty()) {
    std::string_view pid = TrimView(lines[0]);
    (void)std::from_chars(pid.data(), pid.data() + pid.size(), h.pid);
  }
  if (lines.size() > 2) h.host = std::string(TrimView(lines[2]));
  return h;
}

// QLockFile's rule: the holder's process is gone on this host, or the file has not been touched
// for 30 s. A file that does not say who holds it yet (being written) is stale only by age.
bool Stale(const fs::path& lock) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return false;  // gone already: the next attempt takes it
  if (std::time(nullptr) - st.st_mtime > kStaleLockSeconds) return true;
  Holder h = ReadHolder(lock);
  if (h.pid <= 0) return false;
  const bool same_host = h.host.empty() || h.host == HostName();
  return same_host && ::kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH;
}

// Removes a stale lock only once its flock is ours, so a holder that is alive after all keeps it.
void RemoveStale(const fs::path& lock) {
  int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) ::unlink(lock.c_str());
  ::close(fd);
}

}  // namespace

Result<KConfigLock> KConfigLock::Acquire(const fs::path& file, std::chrono::milliseconds bound) {
  const fs::path lock = fs::path(file.string() + ".lock");
  const fs::path dir = lock.has_parent_path() ? lock.parent_path() : fs::path(".");
  const auto deadline = std::chrono::steady_clock::now() + bound;

  if (auto st = EnsureDir(dir); !st) return Fail(st.error());
  // Watched before the first attempt, so a release between the attempt and the wait wakes it.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return Fail(StrFormat("winsys: lock %s: inotify: %s", lock.c_str(),
                                       std::strerror(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{watch};
  if (::inotify_add_watch(watch, dir.c_str(), IN_DELETE | IN_MOVED_FROM) < 0) {
    return Fail(StrFormat("winsys: lock %s: watch %s: %s", lock.c_str(), dir.c_str(),
                          std::strerror(errno)));
  }

  for (;;) {
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      (void)::flock(fd, LOCK_EX | LOCK_NB);  // a fresh file: nobody else can hold it
      std::string info =
          std::to_string(::getpid()) + "\nlodestel\n" + HostName() + "\n";
      if (::write(fd, info.data(), info.size()) != static_cast<ssize_t>(info.size())) {
        int err = errno;
        ::unlink(lock.c_str());
        ::close(fd);
        return Fail(StrFormat("winsys: write %s: %s", lock.c_str(), std::strerror(err)));
      }
      return KConfigLock(lock.string(), fd);
    }
    if (errno != EEXIST) {
      return Fail(StrFormat("winsys: create %s: %s", lock.c_str(), std::strerror(errno)));
    }
    if (Stale(lock)) {
      RemoveStale(lock);
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Holder h = ReadHolder(lock);
      return Fail(StrFormat(
          "winsys: %s is locked by another program (pid %ld) and was not released within %lld ms",
          file.filename().c_str(), h.pid, static_cast<long long>(bound.count())));
    }
    pollfd p{watch, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      return Fail(StrFormat("winsys: lock %s: poll: %s", lock.c_str(), std::strerror(errno)));
    }
    char drain[4096];
    while (::read(watch, drain, sizeof drain) > 0) {
    }
  }
}

KConfigLock::KConfigLock(KConfigLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

KConfigLock& KConfigLock::operator=(KConfigLock&& other) noexcept {
  if (this != &other) {
    Release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

KConfigLock::~KConfigLock() { Release(); }

// Deleted while still held, so nobody can take the stale-lock path on a file we are releasing.
void KConfigLock::Release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

}  // namespace lodestel::platform
