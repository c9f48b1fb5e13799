// shell: the owned worker threads that run the pages' requests off the user-interface thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lodestel::shell {

// Grows up to `max_threads` as work arrives (a long request must not hold up the page's polls)
// and keeps its threads until Stop, which lets running tasks finish and joins every thread.
class WorkerPool {
 public:
  explicit WorkerPool(size_t max_threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task; false (and the task is dropped) once Stop has begun.
  bool Post(std::function<void()> task);
  // Drops queued tasks, waits for the running ones and joins the threads. Idempotent.
  void Stop();
  size_t ThreadCount() const;

 private:
  void Loop(std::stop_token st);

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace lodestel::shell
