// The bridge: one "vpn/GetState" remote call dispatched in-process (what the desktop shell's
// scheme handler does) and over loopback HTTP (what the devserver does).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>

#include "backend/backend.h"
#include "bridge/httplib_server.h"
#include "bridge/middleware.h"

namespace lodestel::bridge {
namespace {

// A backend over a runtime directory of its own, removed afterwards.
struct BenchBackend {
  BenchBackend() {
    char tmpl[] = "/tmp/lodestel-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    // The second argument is the backend's smoke-mode flag (the engine benchmarks name it
    // smoke_mode), so GetState answers from the simulated backend.
    backend = backend::Backend::NewBackend(dir, true);
  }
  ~BenchBackend() { std::filesystem::remove_all(dir); }
  std::string dir;
  std::unique_ptr<backend::Backend> backend;
};

// The same call the loopback benchmark posts: POST with an empty JSON object, so the two measures
// differ only in transport.
Request GetStateRequest() {
  Request req;
  req.method = "POST";
  req.path = "/api/zelq/vpn/GetState";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = "{}";
  return req;
}

// The bridge's dispatch with no transport: the middleware is given nullptr as its next handler, so
// each timed call goes straight from Request to Reply with no HTTP parsing or socket.
void BM_GetStateInProcess(benchmark::State& state) {
  BenchBackend b;
  Handler h = NewBridgeMiddleware(*b.backend)(nullptr);
  const Request req = GetStateRequest();
  for (auto _ : state) {
    Reply r = h(req);
    // A failing dispatch is reported rather than timed as a fast one.
    if (r.status != 200) state.SkipWithError("status not 200");
    benchmark::DoNotOptimize(r);
  }
}

void BM_GetStateLoopbackHttp(benchmark::State& state) {
  BenchBackend b;
  // The same middleware behind the loopback server; Start(0) lets the system choose the port.
  LoopbackHttpServer server(NewBridgeMiddleware(*b.backend)(nullptr));
  auto port = server.Start(0);
  if (!port) {
    state.SkipWithError("cannot listen");
    return;
  }
  httplib::Client client("127.0.0.1", *port);
  // Keep-alive and TCP_NODELAY make every iteration reuse one connection without small-packet
  // delay, so the time is the request round trip rather than connection setup.
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  for (auto _ : state) {
    auto res = client.Post("/api/zelq/vpn/GetState", "{}", "application/json");
    if (!res || res->status != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(res);
  }
}

void BM_EventPollInProcess(benchmark::State& state) {
  BenchBackend b;
  // Sixty-four state events fill the history that each poll with since=0 copies out in full.
  for (int i = 0; i < 64; ++i) b.backend->emitState();
  Handler h = NewBridgeMiddleware(*b.backend)(nullptr);
  Request req;
  req.method = "GET";
  req.path = "/api/zelq/events/poll";
  req.query = "since=0";
  for (auto _ : state) {
    Reply r = h(req);
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace
}  // namespace lodestel::bridge

BENCHMARK(lodestel::bridge::BM_GetStateInProcess)->Repetitions(5)->ReportAggregatesOnly(true);
// Real time, because the server's work runs on threads other than the one the CPU clock would
// measure.
BENCHMARK(lodestel::bridge::BM_GetStateLoopbackHttp)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();
BENCHMARK(lodestel::bridge::BM_EventPollInProcess)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
