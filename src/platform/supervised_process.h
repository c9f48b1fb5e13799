// platform: child processes that never outlive this one (the proxy core runs as one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lodestel::platform {

// How a child ended.
struct ChildExit {
  std::uint32_t pid = 0;
  bool signaled = false;  // Linux: ended by a signal (`code` is its number)
  int code = 0;           // exit status, or the signal
  // "exit status N" / "killed by signal N (NAME)".
  std::string Describe() const;
};

// Called once for each child that ends on its own (a crash, a kill from outside, its own exit),
// never for one ended by StopAll or the group's destruction. Linux: the child is reaped by the
// next StopAll, not before. Runs on the group's supervision
// thread: it must return quickly and must not call back into the group.
using ChildExitHandler = std::function<void(const ChildExit&)>;

// One line a child wrote to its standard error, without the line break. Runs on the group's
// supervision thread like the exit handler: return quickly, never call back into the group.
using ChildOutputHandler = std::function<void(std::uint32_t pid, std::string_view line)>;

// A group of started children bound to a kill-on-close handle: when the handle closes (StopAll,
// destruction, or this process ending in any way, a crash included) every child still in the
// group ends. Windows: a job object whose only limit is JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE.
// Thread-safe; a Start never interleaves with a StopAll.
class ProcessJob {
 public:
  // Creates the group's handle now; the system's error when it refuses.
  static Result<std::unique_ptr<ProcessJob>> Create();

  // Closes the group's handle without terminating anyone first: the children end by the
  // kill-on-close rule, exactly as when this process dies.
  ~ProcessJob();
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;

  // Starts `executable` (UTF-8 path) with `args`: window hidden, standard input, output and error
  // on the null device, working directory and environment inherited. When StopAll closed the
  // group, a fresh one is created first; if that fails the child runs outside any group. The
  // child joins the group right after it started. Returns its process id.
  Result<std::uint32_t> Start(const std::string& executable, const std::vector<std::string>& args);

  // Terminates every child started since the last StopAll and everything it started, waits until
  // each child has exited, forgets them and closes the group's handle. The wait is bounded: a
  // child that does not end (Linux: in uninterruptible sleep) is named in the error, left behind
  // and tried again by the next StopAll. Linux: a child that ended on its own stays unreaped
  // (and its process group id with it) until here, so what it left in its group is still
  // reached; signals go through pidfds, never to a number that may belong to someone else now.
  Status StopAll();

  // Installs the handler for children that end on their own (replaces an earlier one; null
  // removes it). Exits are noticed by the system's own wake-up, never by polling.
  void SetExitHandler(ChildExitHandler handler);

  // Children started from now on send their standard error to `handler`, line by line: a line is
  // cut at 1 KiB and a child's first 256 KiB are passed on, the rest read and dropped (one line
  // says so), so a chatty child never blocks on its pipe nor floods the handler. Null: the null
  // device again. Windows: standard error stays on the null device.
  void SetErrorOutputHandler(ChildOutputHandler handler);

  // Whether the group's handle is open.
  bool HasJob() const;
  // Children started since the last StopAll.
  size_t ChildCount() const;

 private:
  struct Impl;
  explicit ProcessJob(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lodestel::platform
