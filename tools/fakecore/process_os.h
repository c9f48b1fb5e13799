// fakecore: what the double's entry point needs from the operating system: its arguments in
// UTF-8, the working directory, a file made only once, stop requests and an abrupt end.
// process_os_posix.cpp and process_os_win.cpp.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace lodestel::fakecore {

// The command line in UTF-8 (on Windows from the wide command line: the narrow one is in the
// ANSI code page).
std::vector<std::string> Utf8Args(int argc, char** argv);

// An environment variable in UTF-8 (on Windows read wide: a path may hold any letter); empty
// when unset.
std::string GetEnvUtf8(const char* name);

// Makes `dir` (UTF-8) the working directory.
Status ChangeDirectory(const std::string& dir);

// Creates the file `path` (UTF-8) when it does not exist yet: true for the caller that created
// it, false when it existed or cannot be made.
bool CreateOnce(const std::string& path);

// The requests to stop: SIGTERM, SIGINT and SIGHUP on POSIX (blocked in every thread and taken
// synchronously here); console control events (Ctrl+C, Ctrl+Break, close, log-off, shutdown)
// on Windows. Make it before any thread starts.
class StopRequests {
 public:
  StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;
  // Waits up to `timeout` (negative: without limit). Positive: a request came (the signal
  // number, or the control event + 1); 0 on timeout; -1 when interrupted (the caller recomputes
  // the time left).
  int Wait(std::chrono::milliseconds timeout);
};

// This process's id.
unsigned long CurrentProcessId();

// Ends the process at once: by `signal` when it is positive (as a crash or the OOM killer would;
// Windows has no signals, so there the process is terminated with the status 128 + signal),
// otherwise with `status`. Output is flushed first.
[[noreturn]] void EndProcess(int signal, int status);

}  // namespace lodestel::fakecore
