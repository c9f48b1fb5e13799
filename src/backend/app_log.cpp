#include "backend/app_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "backend/log_masking.h"
#include "base/file_util.h"
#include "base/strings.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace lodestel::backend {

namespace fs = std::filesystem;

namespace {

// A value this short would mask ordinary words and numbers all over the log.
constexpr std::size_t kMinSecretBytes = 4;
// The control API's secret changes at every core start: the oldest values go first, long dead by
// then, so a run of many reconnects keeps the list (and the masking per line) bounded.
constexpr std::size_t kMaxSecrets = 256;

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& s, std::size_t n) {
  if (s.size() <= n) return;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  s += "…";
}

std::string LocalTime(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()) %
                  std::chrono::seconds(1);
  return FormatLocalTime(std::chrono::system_clock::to_time_t(at), "%Y-%m-%d %H:%M:%S") +
         StrFormat(".%03d", static_cast<int>(ms.count()));
}

std::FILE* OpenAppend(const fs::path& path) {
#ifdef _WIN32
  return _wfopen(path.c_str(), L"ab");
#else
  // Owner-only like every file of the runtime directory.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "ab");
  if (f == nullptr) ::close(fd);
  return f;
#endif
}

}  // namespace

AppLog::AppLog(fs::path dir) : AppLog(std::move(dir), Options{}) {}

AppLog::AppLog(fs::path dir, Options options)
    : dir_(std::move(dir)), options_(options), thread_([this] { Run(); }) {}

AppLog::~AppLog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  if (file_ != nullptr) std::fclose(file_);
}

void AppLog::Write(std::string_view area, std::string_view message) {
  Line line{std::chrono::system_clock::now(), std::string(area), std::string(message)};
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    if (queue_.size() >= options_.max_queued_lines) {
      ++dropped_;
      return;
    }
    was_empty = queue_.empty();
    queue_.push_back(std::move(line));
    ++queued_;
  }
  // A writer with lines still queued is awake or about to look again: no wake-up needed.
  if (was_empty) wake_.notify_one();
}

void AppLog::AddSecrets(const std::vector<std::string>& secrets) {
  std::lock_guard lock(mu_);
  for (const auto& s : secrets) {
    if (s.size() < kMinSecretBytes) continue;
    // One already known moves to the newest end: it is still in use.
    if (auto it = std::find(secrets_.begin(), secrets_.end(), s); it != secrets_.end()) {
      secrets_.erase(it);
    }
    secrets_.push_back(s);
  }
  if (secrets_.size() > kMaxSecrets) {
    secrets_.erase(secrets_.begin(),
                   secrets_.begin() + static_cast<std::ptrdiff_t>(secrets_.size() - kMaxSecrets));
  }
}

std::string AppLog::Mask(std::string_view text) const {
  std::vector<std::string> secrets;
  {
    std::lock_guard lock(mu_);
    secrets = secrets_;
  }
  return MaskSecrets(text, secrets);
}

void AppLog::Flush() {
  std::unique_lock lock(mu_);
  const std::uint64_t target = queued_;
  written_.wait(lock, [&] { return done_ >= target; });
}

std::uint64_t AppLog::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::string AppLog::ReadAll() {
  Flush();
  std::string out;
  if (auto prev = ReadFile(PreviousPath())) out += *prev;
  if (auto cur = ReadFile(Path())) out += *cur;
  return out;
}

void AppLog::Run() {
  std::deque<Line> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is written
      batch.swap(queue_);
    }
    const std::size_t n = batch.size();
    WriteBatch(batch);
    batch.clear();
    {
      std::lock_guard lock(mu_);
      done_ += n;
    }
    written_.notify_all();
  }
}

void AppLog::WriteBatch(std::deque<Line>& batch) {
  std::vector<std::string> secrets;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    secrets = secrets_;
    dropped = std::exchange(dropped_, 0);
  }
  if (dropped > 0) {
    batch.push_front(Line{std::chrono::system_clock::now(), "log",
                          std::to_string(dropped) + " lines dropped (queue full)"});
  }
  if (file_ == nullptr && !open_failed_) {
    if (!EnsureDir(dir_)) {
      open_failed_ = true;
      return;
    }
    file_ = OpenAppend(Path());
    if (file_ == nullptr) {
      open_failed_ = true;  // nowhere to write; the lines are given up on
      return;
    }
    std::error_code ec;
    file_bytes_ = fs::file_size(Path(), ec);
    if (ec) file_bytes_ = 0;
  }
  if (file_ == nullptr) return;
  for (Line& l : batch) {
    std::string text = MaskSecrets(l.message, secrets);
    CutUtf8(text, options_.max_line_bytes);
    // One record is one line: the core's output and error texts may carry line breaks.
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::string out = LocalTime(l.at) + " " + l.area + ": " + text + "\n";
    if (file_bytes_ > 0 && file_bytes_ + out.size() > options_.max_file_bytes) {
      std::fflush(file_);
      std::fclose(file_);
      file_ = nullptr;
      std::error_code ec;
      fs::rename(Path(), PreviousPath(), ec);
      if (ec) fs::remove(Path(), ec);  // never grow past the cap, even when the rename fails
      file_ = OpenAppend(Path());
      file_bytes_ = 0;
      if (file_ == nullptr) {
        open_failed_ = true;
        return;
      }
    }
    if (std::fwrite(out.data(), 1, out.size(), file_) == out.size()) file_bytes_ += out.size();
  }
  // Handed to the system once per batch: what was written survives a kill of this process.
  std::fflush(file_);
}

}  // namespace lodestel::backend
