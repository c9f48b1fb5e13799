// shell (Windows): the single-instance lock — a named mutex and a named pipe, both named after
// the application ID and the user's SID in the session's namespace; the pipe admits only this
// user. A second launch hands its arguments to the holder through the pipe and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "shell/desktop_shell.h"

namespace lodestel::shell {

class Win32SingleInstance {
 public:
  using Handler = std::function<void(const SecondLaunch&)>;

  // Takes the lock for `unique_id`, or, when a running instance of the same user holds it,
  // delivers `launch` to it and returns nullptr. `on_second_launch` runs on the lock's own
  // thread for every later launch.
  static Result<std::unique_ptr<Win32SingleInstance>> Acquire(const std::string& unique_id,
                                                              const SecondLaunch& launch,
                                                              Handler on_second_launch);
  ~Win32SingleInstance();
  Win32SingleInstance(const Win32SingleInstance&) = delete;
  Win32SingleInstance& operator=(const Win32SingleInstance&) = delete;

  // The objects' name for an ID and a user: the ID's lock name, then the SID.
  static std::wstring ObjectName(std::string_view unique_id, std::wstring_view sid);

 private:
  struct State;
  explicit Win32SingleInstance(std::unique_ptr<State> state);
  void Serve();

  std::unique_ptr<State> state_;
  std::thread thread_;
};

}  // namespace lodestel::shell
