// backend: TaskGroup, the owner of the backend's background work (connect, re-probe, core
// switches, traffic loop): every task gets the group's context and is joined on Shutdown.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "net/context.h"

namespace lodestel::backend {

class TaskGroup {
 public:
  using Task = std::function<void(const net::ContextPtr& ctx)>;

  TaskGroup();
  ~TaskGroup();  // Shutdown()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `task` on a thread of its own with the group's context. After Shutdown the task is
  // dropped and false is returned. Finished threads are joined here so the list stays short.
  bool Go(Task task);

  // The context every task receives; cancelled by Shutdown.
  const net::ContextPtr& Context() const { return ctx_; }

  // Cancels the context and joins every task, including those started while joining. Must not
  // be called from a task of this group. Idempotent.
  void Shutdown();

  // Tasks not yet finished (tests).
  size_t Running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  const net::ContextPtr ctx_;
  mutable std::mutex mu_;
  std::list<Entry> tasks_;
  bool closed_ = false;
};

}  // namespace lodestel::backend
