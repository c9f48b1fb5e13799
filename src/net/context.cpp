/*
 * Implements parent-to-child cancellation with optional deadlines. A child registers a callback on
 * its parent that cancels it, and it inherits the earlier of the two deadlines. Cancellation is
 * stored in err_ under mu_ and wakes waiters through cv_. A passed deadline is computed on each
 * query rather than stored.
 */
#include "net/context.h"

#include <vector>

namespace lodestel::net {

namespace {
Error CanceledError() { return Error("context canceled", Error::Kind::kCancelled); }
Error DeadlineError() { return Error("context deadline exceeded", Error::Kind::kTimeout); }
}  // namespace

ContextPtr Context::Background() {
  // A function-local static, so every caller shares one root, created on the first call.
  static ContextPtr root(new Context());
  return root;
}

ContextPtr Context::MakeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr child(new Context());
  std::optional<Clock::time_point> pd = parent ? parent->Deadline() : std::nullopt;
  // The child takes the earlier deadline. For example, a parent at 5 s and a child asked for 10 s
  // gives 5 s, and no request gives the parent's deadline.
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  child->deadline_ = deadline;
  if (parent) {
    child->parent_ = parent;
    // The callback holds the child only weakly, so the parent never keeps it alive. The child's
    // destructor removes the callback.
    std::weak_ptr<Context> weak = child;
    child->parent_cb_ = parent->OnCancel([weak] {
      if (auto c = weak.lock()) c->CancelWith(CanceledError());
    });
  }
  return child;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return MakeChild(parent, std::nullopt); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return MakeChild(parent, Clock::now() + timeout);
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  return MakeChild(parent, deadline);
}

Context::~Context() {
  if (auto p = parent_.lock()) p->RemoveCallback(parent_cb_);
}

void Context::Cancel() { CancelWith(CanceledError()); }

void Context::CancelWith(Error err) {
  // Callbacks are swapped out under the lock and run after it is released, so a callback may call
  // back into this context. The err_ check keeps the first error and runs each callback once.
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = std::move(err);
    callbacks.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  {
    std::lock_guard lock(mu_);
    if (err_) return err_;
  }
  // A passed deadline is reported without being stored in err_, so no thread has to fire it.
  if (deadline_ && Clock::now() >= *deadline_) return DeadlineError();
  return std::nullopt;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  // The wait is cut short at the deadline when the deadline comes before d.
  if (deadline_ && *deadline_ < until) until = *deadline_;
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return err_.has_value(); });
  if (err_) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

Error Context::Wait() const {
  std::unique_lock lock(mu_);
  if (deadline_) {
    cv_.wait_until(lock, *deadline_, [&] { return err_.has_value(); });
  } else {
    cv_.wait(lock, [&] { return err_.has_value(); });
  }
  if (err_) return *err_;
  // Reached only when the wait ended at the deadline without a cancellation.
  return DeadlineError();
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      // Ids start at 1, leaving 0 to mean the callback has already run; RemoveCallback ignores 0.
      CallbackId id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // The callback runs outside the lock, as in CancelWith.
  fn();
  return 0;
}

void Context::RemoveCallback(CallbackId id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

}  // namespace lodestel::net
