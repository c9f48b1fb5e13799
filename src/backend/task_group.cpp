#include "backend/task_group.h"

#include <atomic>
#include <utility>

namespace lodestel::backend {

TaskGroup::TaskGroup() : ctx_(net::Context::WithCancel(net::Context::Background())) {}

TaskGroup::~TaskGroup() { Shutdown(); }

bool TaskGroup::Go(Task task) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([task = std::move(task), ctx = ctx_, done] {
    task(ctx);
    done->store(true);
  });
  tasks_.push_back(Entry{std::move(t), std::move(done)});
  return true;
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      // The thread has returned from its task; the join only collects it.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskGroup::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ctx_->Cancel();
  // Tasks may have been added by running tasks just before the group closed: loop until empty.
  for (;;) {
    std::list<Entry> batch;
    {
      std::lock_guard lock(mu_);
      batch.swap(tasks_);
    }
    if (batch.empty()) return;
    for (auto& e : batch) {
      if (e.thread.joinable()) e.thread.join();
    }
  }
}

size_t TaskGroup::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& e : tasks_) n += e.done->load() ? 0 : 1;
  return n;
}

}  // namespace lodestel::backend
