// fakecore: starts the core test double as a real child process for the test suites and
// benchmarks, and waits for it to be ready or to exit without polling. fakecore_process_posix.cpp
// (posix_spawn, a pidfd, a pipe) and fakecore_process_win.cpp (CreateProcessW in a kill-on-close
// job, an overlapped named pipe).
#pragma once

#ifndef _WIN32
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace lodestel::fakecore {

#ifdef _WIN32
using ProcessId = std::uint32_t;
#else
using ProcessId = pid_t;
#endif

struct LaunchOptions {
  // "run", or "check" (then set wait_ready off and Wait for the exit status).
  std::string command = "run";
  // Added to the inherited environment, replacing variables of the same name (see knobs.h).
  std::vector<std::pair<std::string, std::string>> env;
  // Wait until the double has printed its ready line (every listener, the API included, is up).
  bool wait_ready = true;
  std::chrono::milliseconds ready_timeout{15000};
};

class FakeCoreProcess {
 public:
  // Absolute path of the built lodestel-fakecore executable.
  static std::string ExecutablePath();

  // Runs `lodestel-fakecore <options.command> -c <config_path>`.
  static Result<std::unique_ptr<FakeCoreProcess>> Start(const std::string& config_path,
                                                        const LaunchOptions& options = {});

  // Kills the process (SIGKILL; TerminateProcess on Windows) if it still runs and reaps it.
  ~FakeCoreProcess();
  FakeCoreProcess(const FakeCoreProcess&) = delete;
  FakeCoreProcess& operator=(const FakeCoreProcess&) = delete;

  ProcessId pid() const { return pid_; }

  // Waits for the process to end on its own; its exit status, or 128 + signal number when a
  // signal ended it. kTimeout when it still runs after `timeout`.
  Result<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM (on Windows a Ctrl+Break console event to the child's process group), then Wait.
  Result<int> Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Ends the process at once (SIGKILL; TerminateProcess on Windows), then Wait.
  Result<int> Kill(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything the process wrote to its standard error so far.
  std::string Stderr() const;
  // Waits for the ready line (for a start with wait_ready off); fails when the process ends
  // first or the timeout passes.
  Status WaitReady(std::chrono::milliseconds timeout);
  // Waits for the line the double prints once its inbounds listen (before any start delay).
  Status WaitInboundsReady(std::chrono::milliseconds timeout);

  // The ports the double listens on, as it reported them before its ready lines (a
  // configuration with port 0 lets the system choose them): the inbound with that tag and the
  // control API. 0 when it has not reported one (yet: see WaitReady; or never: no such inbound,
  // no control API).
  int InboundPort(std::string_view tag) const;
  int ApiPort() const;

 private:
  FakeCoreProcess() = default;

  ProcessId pid_ = static_cast<ProcessId>(-1);
  // POSIX: a pidfd and the read end of the stdout pipe. Windows: the process handle, the job
  // that ends it with this process, the overlapped read end of the stdout pipe and its event.
  std::intptr_t process_ = -1;
  std::intptr_t job_ = -1;
  std::intptr_t stdout_ = -1;
  std::intptr_t stdout_event_ = -1;
  std::string stderr_path_;
  Status WaitForLine(std::string_view line, std::chrono::milliseconds timeout);

  std::string stdout_seen_;
  bool reaped_ = false;
  int exit_code_ = 0;
};

}  // namespace lodestel::fakecore
