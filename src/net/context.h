// net: Context carries a deadline and a cancellation signal through every outgoing request and
// probe, chained parent to child as Go's context package does.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace lodestel::net {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // The root context: never cancelled, no deadline.
  static ContextPtr Background();
  // A child cancelled by its own Cancel() or when the parent is done.
  static ContextPtr WithCancel(const ContextPtr& parent);
  // A child that is also done once `timeout` has passed (or the parent's deadline, if earlier).
  static ContextPtr WithTimeout(const ContextPtr& parent, Clock::duration timeout);
  static ContextPtr WithDeadline(const ContextPtr& parent, Clock::time_point deadline);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels this context and every descendant. Idempotent.
  void Cancel();

  // Done once cancelled or once the deadline has passed.
  bool Done() const;
  // The reason once done: "context canceled" or "context deadline exceeded"; nullopt before.
  std::optional<Error> Err() const;

  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left before the deadline (zero when passed); nullopt when there is no deadline.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until done or until `d` has elapsed; returns true when the context is done.
  bool WaitFor(Clock::duration d) const;
  // Blocks until done; returns its error.
  Error Wait() const;

  // Runs `fn` once when the context is cancelled (explicitly or through a parent), on the thread
  // that cancels. If already cancelled, runs it at once. Deadlines do not fire callbacks: code
  // that waits on a deadline computes its own timeout from Remaining().
  CallbackId OnCancel(std::function<void()> fn);
  void RemoveCallback(CallbackId id);

 private:
  Context() = default;
  static ContextPtr MakeChild(const ContextPtr& parent,
                              std::optional<Clock::time_point> deadline);
  void CancelWith(Error err);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;  // set once cancelled
  std::optional<Clock::time_point> deadline_;
  std::map<CallbackId, std::function<void()>> callbacks_;
  CallbackId next_id_ = 1;
  std::weak_ptr<Context> parent_;
  CallbackId parent_cb_ = 0;
};

}  // namespace lodestel::net
