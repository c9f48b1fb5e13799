// backend: the application log — what the engine did and why, for the user to hand to support.
// A rotating file in the runtime directory (the current file and one previous), written by its
// own thread from a bounded queue, with secrets masked before anything reaches the disk.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace lodestel::backend {

inline constexpr std::string_view kLogFileName = "lodestel.log";
// The previous file after a rotation.
inline constexpr std::string_view kLogPreviousFileName = "lodestel.log.1";

class AppLog {
 public:
  struct Options {
    // A file that would grow past this is renamed to the previous file and a fresh one begun.
    std::size_t max_file_bytes = 1 << 20;
    // Lines waiting for the writer; a line that finds the queue full is dropped and counted.
    std::size_t max_queued_lines = 2048;
    // Longer lines are cut here (bytes, on a UTF-8 boundary).
    std::size_t max_line_bytes = 4096;
  };

  // Appends to `dir`/lodestel.log (the directory is created when missing). The file is opened by
  // the writer thread at the first line, so a log nobody writes to touches nothing.
  explicit AppLog(std::filesystem::path dir);
  AppLog(std::filesystem::path dir, Options options);
  // Writes what is queued, then joins the writer.
  ~AppLog();
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  // Queues one line: "<local time> <area>: <message>". Never blocks on the disk and never fails;
  // the writer masks secrets (see log_masking.h) before writing.
  void Write(std::string_view area, std::string_view message);

  // Literal values masked wherever they appear from now on (the control API's secret, the keys
  // and passwords of a generated core configuration). Empty and very short values are ignored;
  // the newest 256 are kept.
  void AddSecrets(const std::vector<std::string>& secrets);

  // `text` with every secret known to the log masked, as a line would be.
  std::string Mask(std::string_view text) const;

  // Waits until every line queued before the call is written and handed to the system (no
  // fsync: the lines survive the end of this process, not a power loss).
  void Flush();

  // The previous file then the current one, as written so far (after a Flush).
  std::string ReadAll();

  std::filesystem::path Path() const { return dir_ / std::string(kLogFileName); }
  std::filesystem::path PreviousPath() const { return dir_ / std::string(kLogPreviousFileName); }
  // Lines dropped because the queue was full.
  std::uint64_t Dropped() const;

 private:
  struct Line {
    std::chrono::system_clock::time_point at;
    std::string area;
    std::string message;
  };

  void Run();
  // On the writer thread: masks, formats and appends a batch, rotating at the cap.
  void WriteBatch(std::deque<Line>& batch);

  const std::filesystem::path dir_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::deque<Line> queue_;          // mu_
  std::vector<std::string> secrets_;  // mu_
  std::uint64_t queued_ = 0;        // mu_: lines accepted so far
  std::uint64_t done_ = 0;          // mu_: lines written (or given up on) so far
  std::uint64_t dropped_ = 0;       // mu_
  bool stop_ = false;               // mu_

  // Writer thread only.
  std::FILE* file_ = nullptr;
  std::uint64_t file_bytes_ = 0;
  bool open_failed_ = false;

  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace lodestel::backend
