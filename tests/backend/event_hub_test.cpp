/*
 * Exercises EventHub end to end: Emit numbers events from 1 and returns that number, Poll(since)
 * returns the latest number together with the retained history after `since`, and Subscribe hands
 * out a bounded queue plus its unsubscribe function. The shell emitter installed by
 * SetShellEmitter is called on every later Emit, and BuildShellEmitScript turns an event into page
 * script. Each test builds its own hub, so numbering starts fresh.
 */
#include "backend/event_hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace lodestel::backend {
namespace {

// Reduces events to their numbers so whole lists compare as plain vectors.
std::vector<std::uint64_t> Seqs(const std::vector<EventMessage>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq);
  return out;
}

// Inclusive at both ends, and empty when `from` exceeds `to`; for example, Range(7, 70) holds 64
// numbers.
std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

TEST(EventHubTest, FirstEventIsNumberedOne) {
  EventHub hub;
  EXPECT_EQ(hub.Poll(0).first, 0u);
  EXPECT_TRUE(hub.Poll(0).second.empty());

  EXPECT_EQ(hub.Emit("zelq:state", {{"status", "connecting"}}), 1u);
  auto [seq, events] = hub.Poll(0);
  EXPECT_EQ(seq, 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, 1u);
  EXPECT_EQ(events[0].name, "zelq:state");
  EXPECT_EQ(events[0].data["status"], "connecting");
  EXPECT_EQ(EventMessageToJson(events[0]).dump(),
            R"({"seq":1,"name":"zelq:state","data":{"status":"connecting"}})");
}

TEST(EventHubTest, HistoryKeepsTheLast64) {
  EventHub hub;
  for (int i = 1; i <= 70; ++i) hub.Emit("zelq:traffic", {{"i", i}});

  struct Case {
    std::uint64_t since;
    std::vector<std::uint64_t> want;
  };
  // With 70 emitted and 64 kept, the oldest retained number is 70 - 64 + 1 = 7, so `since` 0 and 6
  // give the same 7..70. A `since` at or past the latest gives nothing, while the returned number
  // stays 70.
  const Case cases[] = {
      {0, Range(7, 70)}, {6, Range(7, 70)}, {7, Range(8, 70)}, {65, Range(66, 70)},
      {69, {70}},        {70, {}},          {500, {}},
  };
  for (const auto& c : cases) {
    auto [seq, events] = hub.Poll(c.since);
    EXPECT_EQ(seq, 70u) << "since " << c.since;
    EXPECT_EQ(Seqs(events), c.want) << "since " << c.since;
  }
  // The data travels with its number through the ring's wrap-around.
  auto events = hub.Poll(0).second;
  EXPECT_EQ(events.front().data["i"], 7);
  EXPECT_EQ(events.back().data["i"], 70);
}

TEST(EventHubTest, SubscriberThatNeverReadsLosesOnlyItsOwnOverflow) {
  EventHub hub;
  hub.Emit("before", nullptr);  // not delivered to later subscribers
  // Event 1 was emitted before these subscriptions, so the loop below produces numbers 2..51.
  auto [stuck, unsub_stuck] = hub.Subscribe();
  auto [reader, unsub_reader] = hub.Subscribe();

  std::vector<std::uint64_t> read;
  for (int i = 0; i < 50; ++i) {
    // The reader empties its queue after every emit, so it never fills and gets all 50.
    hub.Emit("zelq:traffic", i);
    while (auto m = reader->Pop(std::chrono::milliseconds(0))) read.push_back(m->seq);
  }
  EXPECT_EQ(read, Range(2, 51));

  std::vector<std::uint64_t> got;
  while (auto m = stuck->Pop(std::chrono::milliseconds(0))) got.push_back(m->seq);
  // The unread queue keeps the first 32 events (2..33), and later offers to it are dropped. The
  // hub's history still holds all 51 because 51 is within 64.
  EXPECT_EQ(got, Range(2, 33));

  EXPECT_EQ(Seqs(hub.Poll(0).second), Range(1, 51));
  unsub_stuck();
  unsub_reader();
}

TEST(EventHubTest, UnsubscribeRemovesOnlyThatQueue) {
  EventHub hub;
  auto [a, unsub_a] = hub.Subscribe();
  auto [b, unsub_b] = hub.Subscribe();
  EXPECT_EQ(hub.SubscriberCount(), 2u);

  unsub_a();
  EXPECT_EQ(hub.SubscriberCount(), 1u);
  hub.Emit("x", 1);
  EXPECT_EQ(a->Size(), 0u);
  EXPECT_EQ(b->Size(), 1u);

  // Calling it again, even after the caller dropped its queue, touches nobody else.
  a.reset();
  // Unsubscribing twice is harmless, even after the queue's last outside reference is gone; the
  // count stays at 1.
  unsub_a();
  EXPECT_EQ(hub.SubscriberCount(), 1u);
  unsub_b();
  EXPECT_EQ(hub.SubscriberCount(), 0u);
}

TEST(EventHubTest, ShellEmitterGetsEventsFromInstallationOn) {
  EventHub hub;
  hub.Emit("early", 1);

  struct Push {
    std::string name;
    ordered_json data;
    std::uint64_t seq;
  };
  std::vector<Push> pushes;
  // The emitter gets only events emitted after it is installed. That makes this push number 2, and
  // Poll(seq - 1) returns exactly that one event.
  hub.SetShellEmitter([&](const std::string& name, const ordered_json& data, std::uint64_t seq) {
    pushes.push_back({name, data, seq});
    // Runs outside the hub's lock: the hub stays usable from inside the emitter.
    EXPECT_EQ(hub.Poll(seq - 1).second.size(), 1u);
  });
  hub.Emit("zelq:state", {{"a", 1}});

  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].name, "zelq:state");
  EXPECT_EQ(pushes[0].data, (ordered_json{{"a", 1}}));
  EXPECT_EQ(pushes[0].seq, 2u);
  EXPECT_EQ(Seqs(hub.Poll(0).second), Range(1, 2));  // the early one is still in the history
}

TEST(EventHubTest, ThrowingShellEmitterDoesNotCostSubscribersTheEvent) {
  EventHub hub;
  auto [q, unsub] = hub.Subscribe();
  hub.SetShellEmitter([](const std::string&, const ordered_json&, std::uint64_t) {
    throw std::runtime_error("page gone");
  });
  EXPECT_EQ(hub.Emit("x", 1), 1u);
  EXPECT_EQ(q->Size(), 1u);
  unsub();
}

TEST(EventHubTest, ClosedQueueWakesABlockedReader) {
  EventQueue q;
  // Pop with no timeout blocks until Close wakes it empty. Offer on a closed queue returns false.
  std::thread reader([&] { EXPECT_FALSE(q.Pop().has_value()); });
  q.Close();
  reader.join();
  EXPECT_FALSE(q.Offer(EventMessage{1, "x", nullptr}));
}

TEST(EventHubTest, ConcurrentEmittersKeepNumbersAndHistoryConsistent) {
  EventHub hub;
  auto [q, unsub] = hub.Subscribe();
  std::atomic<int> pushed{0};
  hub.SetShellEmitter([&](const std::string&, const ordered_json&, std::uint64_t) { ++pushed; });
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::jthread> threads;
  // Each snapshot must run without gaps and end at the number Poll returned, even while four
  // threads emit.
  std::jthread poller([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto [seq, events] = hub.Poll(0);
      for (size_t i = 1; i < events.size(); ++i) {
        ASSERT_EQ(events[i].seq, events[i - 1].seq + 1);
      }
      if (!events.empty()) {
        ASSERT_EQ(events.back().seq, seq);
      }
    }
  });
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&hub, t] {
      for (int i = 0; i < kPerThread; ++i) hub.Emit("zelq:traffic", t * 1000 + i);
    });
  }
  // Destroying the jthreads joins them, so every emit has finished before the final checks.
  threads.clear();
  poller.request_stop();
  poller.join();

  auto [seq, events] = hub.Poll(0);
  EXPECT_EQ(seq, static_cast<std::uint64_t>(kThreads * kPerThread));
  // 4 × 200 = 800 events, so the 64 kept are 737..800; the never-read queue sits at its capacity.
  EXPECT_EQ(Seqs(events), Range(seq - 63, seq));
  EXPECT_EQ(pushed.load(), kThreads * kPerThread);
  EXPECT_EQ(q->Size(), EventQueue::kCapacity);
  unsub();
}

TEST(ShellEmitScriptTest, EscapesNameAndDataForThePage) {
  ordered_json data = {{"label", "</script><b>&"}, {"n", 1.5}};
  EXPECT_EQ(BuildShellEmitScript("zelq:probe-progress", data, 42).value(),
            "window.__zelqEmit && window.__zelqEmit(\"zelq:probe-progress\", "
            "{\"label\":\"\\u003c/script\\u003e\\u003cb\\u003e\\u0026\",\"n\":1.5}, 42);");
  // Text that cannot be encoded is not pushed at all.
  EXPECT_FALSE(BuildShellEmitScript("zelq:state", ordered_json("\xff\xfe"), 1).has_value());
  // Invalid UTF-8 in either the name or the data yields nullopt.
  EXPECT_FALSE(BuildShellEmitScript("bad\xff", nullptr, 1).has_value());
}

}  // namespace
}  // namespace lodestel::backend
