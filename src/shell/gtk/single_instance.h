// shell: the single-instance lock — an abstract Unix socket named after the application ID and
// the user; a second launch hands its arguments to the holder and ends.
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

  // The abstract socket name (without the leading NUL) for an ID and the current user.
  static std::string SocketName(const std::string& unique_id);

 private:
  SingleInstance(int listen_fd, int wake_fd, Handler handler);
  void Serve(std::stop_token stop);
  void ServeOne(int conn);

  int listen_fd_;
  int wake_fd_;  // eventfd that ends Serve
  Handler handler_;
  std::jthread thread_;
};

}  // namespace lodestel::shell
