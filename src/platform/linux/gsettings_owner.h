// platform (Linux): the one thread that owns GSettings. GLib's settings backends are not made for
// writes from one thread while their file monitors and change notifications run on another (the
// keyfile backend loses writes and can crash), so every proxy-manager call runs here.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace lodestel::platform {

class GSettingsOwner {
 public:
  // The process's owner thread, started by the first caller and shared while anyone holds it;
  // the last holder's release quits its main loop and joins it. Never release it on the owner
  // thread itself.
  static std::shared_ptr<GSettingsOwner> Acquire();

  ~GSettingsOwner();
  GSettingsOwner(const GSettingsOwner&) = delete;
  GSettingsOwner& operator=(const GSettingsOwner&) = delete;

  // Runs `fn` on the owner thread, whose own main context is its thread-default, and waits for
  // it. Called on the owner thread itself, runs `fn` at once.
  void Run(const std::function<void()>& fn);

  // Run with a result.
  template <typename F>
  auto Call(F&& fn) -> decltype(fn()) {
    std::optional<decltype(fn())> out;
    Run([&] { out.emplace(fn()); });
    return std::move(*out);
  }

 private:
  struct Job {
    std::function<void()> fn;
    std::promise<void> done;
  };

  GSettingsOwner();
  void Main(std::promise<void>& started);
  static gboolean Drain(gpointer self);

  GMainContext* ctx_;
  GMainLoop* loop_;
  std::mutex mu_;
  std::deque<Job*> queue_;  // mu_
  std::thread::id thread_id_;
  std::thread thread_;
};

}  // namespace lodestel::platform
