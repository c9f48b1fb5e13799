// backend: EventHub numbers every event, keeps the last 64 for polling pages, fans them out to
// streaming subscribers and pushes each one into the page through the shell emitter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json_util.h"

namespace lodestel::backend {

inline constexpr std::string_view kEventState = "zelq:state";
inline constexpr std::string_view kEventTraffic = "zelq:traffic";
inline constexpr std::string_view kEventProbeProgress = "zelq:probe-progress";
inline constexpr std::string_view kEventReprobeProgress = "zelq:reprobe-progress";
inline constexpr std::string_view kEventDiagStep = "zelq:diag-step";
inline constexpr std::string_view kEventOtaProgress = "zelq:ota-progress";

struct EventMessage {
  std::uint64_t seq = 0;
  std::string name;
  ordered_json data;
};

// {"seq","name","data"} in that order.
ordered_json EventMessageToJson(const EventMessage& m);

// A bounded queue with a non-blocking offer: a slow reader loses messages, never the emitter.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 32;

  // Adds the message unless the queue is full or closed; returns whether it was added.
  bool Offer(const EventMessage& m);
  // Waits up to `timeout` for a message; nullopt on timeout or once closed and empty.
  std::optional<EventMessage> Pop(std::chrono::milliseconds timeout);
  // Waits for a message; nullopt once closed and empty.
  std::optional<EventMessage> Pop();
  // Wakes every waiter; later offers are refused.
  void Close();
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<EventMessage> items_;
  bool closed_ = false;
};

class EventHub {
 public:
  static constexpr size_t kHistoryLimit = 64;
  using ShellEmitter =
      std::function<void(const std::string& name, const ordered_json& data, std::uint64_t seq)>;

  // Never fails and never waits on a slow reader: a throwing shell emitter is contained and a
  // full subscriber queue loses the message for that subscriber only.
  // Returns the event's sequence number.
  std::uint64_t Emit(std::string_view name, ordered_json data);
  // (current seq, retained events with seq > since, oldest first).
  std::pair<std::uint64_t, std::vector<EventMessage>> Poll(std::uint64_t since) const;
  // A new queue receiving every event from now on, and the function that removes it (the queue
  // is not closed; calling the function again does nothing).
  std::pair<std::shared_ptr<EventQueue>, std::function<void()>> Subscribe();
  void SetShellEmitter(ShellEmitter emitter);
  size_t SubscriberCount() const;

 private:
  mutable std::shared_mutex mu_;
  ShellEmitter shell_emit_;
  std::vector<std::shared_ptr<EventQueue>> subscribers_;
  std::uint64_t seq_ = 0;
  // Ring buffer: history_[(head_ + i) % kHistoryLimit] for i < count_, oldest first.
  std::vector<EventMessage> history_ = std::vector<EventMessage>(kHistoryLimit);
  size_t head_ = 0;
  size_t count_ = 0;
};

// The script a shell runs in the page to push one event; nullopt when the data cannot be encoded.
std::optional<std::string> BuildShellEmitScript(const std::string& name, const ordered_json& data,
                                                std::uint64_t seq);

}  // namespace lodestel::backend
