// shell: the single-instance lock — a Unix socket named after the application ID in a folder only
// this user can enter; a second launch hands its arguments to the holder and ends.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "shell/desktop_shell.h"

namespace lodestel::shell {

class SingleInstance {
 public:
  using Handler = std::function<void(const SecondLaunch&)>;

  // Takes the lock for `unique_id`, or, when a running instance of the same user holds it,
  // delivers `launch` to it and returns nullptr. `on_second_launch` runs on the lock's own
  // thread for every later launch.
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& unique_id,
                                                         const SecondLaunch& launch,
                                                         Handler on_second_launch);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The folder that holds the lock: $XDG_RUNTIME_DIR when it is a folder of this user that
  // nobody else may enter, else "$XDG_CACHE_HOME/lodestel" (default "~/.cache/lodestel"),
  // created or tightened to 0700. Anything else (a folder of another user, a symbolic link) is
  // an error rather than a shared lock.
  static Result<std::string> LockDir();

  // The socket's path for an ID inside LockDir().
  static Result<std::string> SocketPath(const std::string& unique_id);

 private:
  SingleInstance(int listen_fd, int wake_fd, int dir_fd, int lock_fd, std::string socket_name,
                 Handler handler);
  void Serve(std::stop_token stop);
  void ServeOne(int conn);

  int listen_fd_;
  int wake_fd_;  // eventfd that ends Serve
  int dir_fd_;   // the lock folder, to remove our socket from it by name
  int lock_fd_;  // holds the flock that makes us the holder
  std::string socket_name_;
  Handler handler_;
  std::jthread thread_;
};

}  // namespace lodestel::shell
