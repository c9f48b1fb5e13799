/*
 * Runs posted tasks on threads that Post starts as needed. All of them share one mutex-guarded
 * queue and idle count: Loop waits for work, and Stop empties the pool under the lock and joins
 * outside it.
 */
#include "shell/worker_pool.h"

namespace lodestel::shell {

// A cap of zero becomes one, so posted work always gets a thread.
WorkerPool::WorkerPool(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  // A thread is added only when the waiting threads cannot cover the queue. With one idle and two
  // queued, 1 < 2 starts another, up to the cap.
  if (idle_ < queue_.size() && threads_.size() < max_threads_) {
    threads_.emplace_back([this](std::stop_token st) { Loop(st); });
  }
  cv_.notify_one();
  return true;
}

void WorkerPool::Stop() {
  std::vector<std::jthread> threads;
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.request_stop();
  cv_.notify_all();
  threads.clear();  // joins
  dropped.clear();  // outside the lock: a task's captures may do work when destroyed
}

size_t WorkerPool::ThreadCount() const {
  std::unique_lock lock(mu_);
  return threads_.size();
}

void WorkerPool::Loop(std::stop_token st) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      ++idle_;
      cv_.wait(lock, st, [&] { return !queue_.empty(); });
      --idle_;
      // A stop request also ends the wait. Stop has already emptied the queue, so the thread
      // returns without taking more work.
      if (st.stop_requested() || queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

}  // namespace lodestel::shell
