// EventHub: the cost of one emit (with and without streaming subscribers) and of a poll that
// copies the whole history.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "backend/app_state.h"
#include "backend/event_hub.h"
#include "routing/route_info.h"

namespace lodestel::backend {
namespace {

// A state snapshot is the most frequent and the largest event.
ordered_json StatePayload() {
  AppState s;
  s.status = "connected";
  s.routes = routing::DefaultRoutes();
  s.activeTag = s.routes.front().Tag;
  s.version = "3.5.3";
  return AppStateToJson(s);
}

void BM_Emit(benchmark::State& state) {
  const ordered_json payload = StatePayload();
  EventHub hub;
  std::vector<std::function<void()>> unsubscribers;
  std::vector<std::shared_ptr<EventQueue>> queues;
  std::vector<std::jthread> readers;
  // Subscribers that keep up, as a live event stream does.
  for (int i = 0; i < state.range(0); ++i) {
    auto [q, unsub] = hub.Subscribe();
    unsubscribers.push_back(unsub);
    queues.push_back(q);
    readers.emplace_back([q = q] {
      while (q->Pop()) {
      }
    });
  }
  for (auto _ : state) hub.Emit(kEventState, payload);
  for (auto& u : unsubscribers) u();
  for (auto& q : queues) q->Close();  // ends the readers
  readers.clear();
}

void BM_PollFullHistory(benchmark::State& state) {
  const ordered_json payload = StatePayload();
  EventHub hub;
  for (int i = 0; i < 100; ++i) hub.Emit(kEventState, payload);
  for (auto _ : state) {
    auto r = hub.Poll(0);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace
}  // namespace lodestel::backend

BENCHMARK(lodestel::backend::BM_Emit)->Arg(0)->Arg(4)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(lodestel::backend::BM_PollFullHistory)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
