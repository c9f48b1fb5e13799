// Helpers for the connection engine suites: waiting for events on the backend's hub.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "backend/event_hub.h"

namespace lodestel::backend {

// Records every event from its creation on; waits for one that matches.
class EventWatcher {
 public:
  explicit EventWatcher(EventHub& hub) {
    auto [q, unsub] = hub.Subscribe();
    q_ = q;
    unsub_ = unsub;
  }
  ~EventWatcher() { unsub_(); }

  // The first event (after those already returned) named `name` for which `pred` holds; nullopt
  // after `timeout`. Every event seen is kept in seen().
  std::optional<EventMessage> WaitFor(
      std::string_view name, const std::function<bool(const ordered_json&)>& pred = nullptr,
      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto m = q_->Pop(left);
      if (!m) return std::nullopt;
      seen_.push_back(*m);
      if (m->name == name && (!pred || pred(m->data))) return m;
    }
  }

  // "zelq:state" with this status.
  std::optional<EventMessage> WaitForStatus(
      std::string_view status, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return WaitFor(
        kEventState, [&](const ordered_json& d) { return d.value("status", "") == status; },
        timeout);
  }

  // Takes every event already queued into seen().
  void Drain() {
    while (auto m = q_->Pop(std::chrono::milliseconds(0))) seen_.push_back(*m);
  }

  std::vector<EventMessage> Named(std::string_view name) const {
    std::vector<EventMessage> out;
    for (const auto& m : seen_) {
      if (m.name == name) out.push_back(m);
    }
    return out;
  }

 private:
  std::shared_ptr<EventQueue> q_;
  std::function<void()> unsub_;
  std::vector<EventMessage> seen_;
};

}  // namespace lodestel::backend
