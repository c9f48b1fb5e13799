// GetTrafficTotals round trips to the core test double over the client's kept-alive loopback
// connection: the traffic loop's once-a-second call. Then one reading with 5,000 open
// connections listed before the totals, as sing-box answers /connections: the whole round trip,
// and the decoding alone, skimmed (what the client does) against a full parse of the answer.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <httplib.h>

#include <thread>

#include "base/file_util.h"
#include "base/json_util.h"
#include "fakecore_process.h"
#include "proxycore/clash_client.h"
#include "proxycore/clash_client_internal.h"
#include "proxycore/config_gen.h"

namespace {

using namespace lodestel;

// Builds a core configuration in a temp directory, starts the test double on it, and times
// repeated GetTrafficTotals calls against it.
void BM_GetTrafficTotals(benchmark::State& state) {
  std::string dir_template =
      (std::filesystem::temp_directory_path() / "clash-bench-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX suffix in place, which is why it writes through the string's own
  // buffer.
  if (mkdtemp(dir_template.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  std::filesystem::path dir(dir_template);
  // The same secret goes into the generated configuration and into the client below.
  std::string secret = proxycore::RotateClashSecret();
  auto text = proxycore::GenerateSingBoxConfig(0, secret, 0, 0, "", false, false, {},
                                               json::object());
  // Ports the double chooses as it binds, read back from its ready output.
  json doc = text ? json::parse(*text) : json();
  if (text) {
    // Port 0 for the controller and for every inbound lets the double bind free ports, so no fixed
    // port has to be available.
    doc["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:0";
    for (json& in : doc["inbounds"]) in["listen_port"] = 0;
  }
  std::string path = (dir / "sing-box.json").string();
  // This branch also catches a failed generation, since doc is then an empty value.
  if (!text || !AtomicWriteFile(path, doc.dump(), kPermFile)) {
    state.SkipWithError("cannot write the configuration");
    return;
  }
  auto core = fakecore::FakeCoreProcess::Start(path);
  if (!core) {
    state.SkipWithError(core.error().message().c_str());
    return;
  }
  auto clash = proxycore::NewClashClient(
      "http://127.0.0.1:" + std::to_string((*core)->ApiPort()), secret);
  auto ctx = net::Context::Background();
  if (!clash->GetTrafficTotals(ctx)) {  // opens the connection that the loop then reuses
    state.SkipWithError("first request failed");
    return;
  }
  // Each call gets its own 800 ms deadline. The first failure reports its message and ends the
  // loop.
  for (auto _ : state) {
    auto totals =
        clash->GetTrafficTotals(net::Context::WithTimeout(ctx, std::chrono::milliseconds(800)));
    if (!totals) {
      state.SkipWithError(totals.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(totals);
  }
  (*core)->Terminate();
  // Removed only after the double has been terminated.
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_GetTrafficTotals)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A /connections answer as sing-box writes it (keys sorted, so the list comes first): `n`
// connections of about 0.5 KiB each, then the totals.
std::string ConnectionsAnswer(int n) {
  // Each entry's id, host and counters vary with i, and sourcePort cycles through 40000 to 59999.
  json conns = json::array();
  for (int i = 0; i < n; ++i) {
    conns.push_back({
        {"id", "00000000-0000-4000-8000-" + std::to_string(100000000000 + i)},
        {"metadata",
         {{"network", "tcp"},
          {"type", "socks/socks-in"},
          {"sourceIP", "127.0.0.1"},
          {"destinationIP", "203.0.113.7"},
          {"sourcePort", std::to_string(40000 + i % 20000)},
          {"destinationPort", "443"},
          {"host", "tracker-" + std::to_string(i) + ".example.org"},
          {"dnsMode", "normal"},
          {"processPath", "/usr/bin/qbittorrent"}}},
        {"upload", 1000 + i},
        {"download", 5000 + i},
        {"start", "2026-12-16T18:00:00.123456789Z"},
        {"chains", {"prg-reality", "vpn-auto"}},
        {"rule", "final"},
        {"rulePayload", ""},
    });
  }
  // The keys are already in sorted order here, so the serialized answer puts the whole list before
  // the totals the client needs.
  return json{{"connections", std::move(conns)},
              {"downloadTotal", 123456789},
              {"memory", 4096},
              {"uploadTotal", 98765}}
      .dump();
}

// The connection count shared by the round-trip and decoding benchmarks below.
constexpr int kOpenConnections = 5000;

void BM_TrafficReadingAt5000Connections(benchmark::State& state) {
  // The answer is built once, outside the timed loop, and the handler serves the same bytes each
  // time.
  const std::string body = ConnectionsAnswer(kOpenConnections);
  httplib::Server server;
  server.Get("/connections", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/json");
  });
  // Binding before the thread starts makes the port known for the client URL below.
  int port = server.bind_to_any_port("127.0.0.1");
  // Bound: connections queue until the server thread accepts them.
  std::jthread serving([&server] { server.listen_after_bind(); });
  auto clash = proxycore::NewClashClient("http://127.0.0.1:" + std::to_string(port), "");
  auto ctx = net::Context::Background();
  for (auto _ : state) {
    auto totals =
        clash->GetTrafficTotals(net::Context::WithTimeout(ctx, std::chrono::milliseconds(800)));
    // Matching DownloadTotal against the value written after the list shows the totals were read
    // past all 5000 entries.
    if (!totals || totals->DownloadTotal != 123456789) {
      state.SkipWithError(totals ? "wrong totals" : totals.error().message().c_str());
      break;
    }
  }
  // Reports the answer's size next to the timing.
  state.counters["answer_bytes"] = static_cast<double>(body.size());
  // stop makes listen_after_bind return. The jthread, declared after the server, is destroyed and
  // joined first at scope end, so this call has to come before that.
  server.stop();
}
BENCHMARK(BM_TrafficReadingAt5000Connections)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_DecodeAt5000Connections_Skimmed(benchmark::State& state) {
  const std::string body = ConnectionsAnswer(kOpenConnections);
  for (auto _ : state) {
    // A fresh skimmer per iteration, fed the body in 32768-byte slices. The last slice is shorter
    // because substr clamps at the end. Only what it kept is then parsed.
    proxycore::internal::ConnectionsSkimmer skim(proxycore::kConnectionsBodyLimit);
    for (size_t off = 0; off < body.size(); off += 32768) {
      skim.Feed(std::string_view(body).substr(off, 32768));
    }
    json doc = json::parse(skim.Kept());
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_DecodeAt5000Connections_Skimmed)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The baseline for the skimmed decode: the same answer parsed whole.
void BM_DecodeAt5000Connections_FullParse(benchmark::State& state) {
  const std::string body = ConnectionsAnswer(kOpenConnections);
  for (auto _ : state) {
    json doc = json::parse(body);
    benchmark::DoNotOptimize(doc);
  }
}
BENCHMARK(BM_DecodeAt5000Connections_FullParse)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
