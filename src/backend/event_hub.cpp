/*
 * Gives each event a sequence number, keeps it in a 64-slot ring for `Poll`, and hands copies to
 * the shell emitter and to every subscriber queue. `Emit` does the numbering and storing under the
 * hub's lock. It then calls the emitter and the queues outside that lock. Each subscriber reads
 * its own bounded queue through `Pop` until `Close` wakes it.
 */
#include "backend/event_hub.h"

#include <algorithm>

#include "base/strings.h"

namespace lodestel::backend {

ordered_json EventMessageToJson(const EventMessage& m) {
  ordered_json j;
  j["seq"] = m.seq;
  j["name"] = m.name;
  j["data"] = m.data;
  return j;
}

bool EventQueue::Offer(const EventMessage& m) {
  {
    std::lock_guard lock(mu_);
    // A full queue refuses the message. With `kCapacity` 32, a 33rd offer returns false until a
    // `Pop` frees a slot.
    if (closed_ || items_.size() >= kCapacity) return false;
    items_.push_back(m);
  }
  cv_.notify_one();
  return true;
}

std::optional<EventMessage> EventQueue::Pop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return closed_ || !items_.empty(); });
  // The item check, not the wait's result, decides the return. A closed queue still hands out what
  // it holds before giving nullopt.
  if (items_.empty()) return std::nullopt;
  EventMessage m = std::move(items_.front());
  items_.pop_front();
  return m;
}

std::optional<EventMessage> EventQueue::Pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  EventMessage m = std::move(items_.front());
  items_.pop_front();
  return m;
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::uint64_t EventHub::Emit(std::string_view name, ordered_json data) {
  EventMessage msg;
  ShellEmitter emitter;
  std::vector<std::shared_ptr<EventQueue>> subs;
  {
    std::unique_lock lock(mu_);
    msg.seq = ++seq_;
    msg.name = std::string(name);
    msg.data = std::move(data);
    // Until the ring is full, writes go after the newest slot. After that, the oldest slot at
    // `head_` is overwritten and `head_` moves on. After 65 emits, slot 0 holds seq 65 and `head_`
    // is 1.
    if (count_ < kHistoryLimit) {
      history_[(head_ + count_) % kHistoryLimit] = msg;
      ++count_;
    } else {
      history_[head_] = msg;
      head_ = (head_ + 1) % kHistoryLimit;
    }
    // The copies let the emitter and the offers run without `mu_`. A subscriber removed after this
    // point may still receive this event.
    emitter = shell_emit_;
    subs = subscribers_;
  }
  if (emitter) {
    // The page push is best effort; it must not cost the subscribers their copy.
    try {
      emitter(msg.name, msg.data, msg.seq);
    } catch (...) {
    }
  }
  for (const auto& q : subs) q->Offer(msg);
  return msg.seq;
}

std::pair<std::uint64_t, std::vector<EventMessage>> EventHub::Poll(std::uint64_t since) const {
  std::shared_lock lock(mu_);
  std::vector<EventMessage> out;
  // Only retained events come back. With `seq_` 100 and `since` 10, the result holds seqs 37
  // through 100.
  if (since < seq_ && count_ > 0) {
    for (size_t i = 0; i < count_; ++i) {
      const EventMessage& m = history_[(head_ + i) % kHistoryLimit];
      if (m.seq > since) out.push_back(m);
    }
  }
  return {seq_, std::move(out)};
}

std::pair<std::shared_ptr<EventQueue>, std::function<void()>> EventHub::Subscribe() {
  auto q = std::make_shared<EventQueue>();
  {
    std::unique_lock lock(mu_);
    subscribers_.push_back(q);
  }
  // The set keeps the queue alive while it is subscribed, so an expired pointer means it is
  // already gone and there is nothing to remove.
  std::weak_ptr<EventQueue> weak = q;
  // The closure captures `this`, so the hub must outlive any call to it.
  auto unsubscribe = [this, weak] {
    auto target = weak.lock();
    if (!target) return;
    std::unique_lock lock(mu_);
    std::erase(subscribers_, target);
  };
  return {q, unsubscribe};
}

void EventHub::SetShellEmitter(ShellEmitter emitter) {
  std::unique_lock lock(mu_);
  shell_emit_ = std::move(emitter);
}

size_t EventHub::SubscriberCount() const {
  std::shared_lock lock(mu_);
  return subscribers_.size();
}

std::optional<std::string> BuildShellEmitScript(const std::string& name, const ordered_json& data,
                                                std::uint64_t seq) {
  std::string n, d;
  try {
    n = EscapeHtmlInJson(
        ordered_json(name).dump(-1, ' ', false, ordered_json::error_handler_t::strict));
    // The strict handler throws on invalid UTF-8, which yields nullopt.
    d = EscapeHtmlInJson(data.dump(-1, ' ', false, ordered_json::error_handler_t::strict));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return StrFormat("window.__zelqEmit && window.__zelqEmit(%s, %s, %llu);", n.c_str(), d.c_str(),
                   static_cast<unsigned long long>(seq));
}

}  // namespace lodestel::backend
