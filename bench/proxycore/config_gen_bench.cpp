// GenerateSingBoxConfig on a profile that describes every outbound, with every rule switched on.
#include <benchmark/benchmark.h>

#include "base/json_util.h"
#include "proxycore/config_gen.h"

namespace {

using lodestel::json;

// Parsed from a literal on each call. Each benchmark calls it once, outside its timed loop. Its
// sections cover every outbound the generator reads.
json FullProfile() {
  return json::parse(R"({
    "version": 7, "updated_at": "2025-01-01", "node_health": {"prg": "ok"}, "down_nodes": [],
    "prg": {"host": "prg.example.net", "reality": {"port": 443,
      "uuid": "11111111-1111-4111-8111-111111111111", "sni": "www.prg.example",
      "public_key": "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ_SlU", "short_id": "0123abcd"}},
    "exit": {"ip": "198.51.100.7", "tls_server_name": "exit.tls.example",
      "hy2": {"port": 4443, "password": "hy2-pass", "salamander": "salty"},
      "reality_max": {"port": 8443, "uuid": "22222222-2222-4222-8222-222222222222",
        "sni": "www.rm.example", "public_key": "JTA7RlFcZ3J9iJOeqbS_ytXg6_YBDBciLThDTllkb3o",
        "short_id": "ab"},
      "tuic": {"port": 8443, "uuid": "33333333-3333-4333-8333-333333333333", "password": "t"}},
    "ru_relays": [{"host": "msk.example.net", "vision_port": 8443,
      "uuid": "44444444-4444-4444-8444-444444444444", "sni": "www.msk.example",
      "public_key": "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8", "short_id": ""}],
    "yc_relay": {"host": "yc.example.net",
      "caddy_httpupgrade": {"host": "cdn.example.net", "sni": "cdn.example.net", "path": "/up",
        "port": 443, "uuid": "55555555-5555-4555-8555-555555555555"},
      "reality_ozon": {"port": 443, "uuid": "66666666-6666-4666-8666-666666666666",
        "sni": "ozon.example", "public_key": "b3qFkJumsbzH0t3o8_4JFB8qNUBLVmFsd4KNmKOuucQ",
        "short_id": "01"}}
  })");
}

// Profile, secret and split list are built before the loop, so only generation is timed.
void BM_GenerateSingBoxConfig(benchmark::State& state) {
  const json profile = FullProfile();
  const std::string secret(64, 'a');
  const std::vector<std::string> split = {"Telegram.exe", "steam.exe"};
  for (auto _ : state) {
    // The same arguments as the TUN benchmark below, so the two differ only by the TUN options.
    auto text = lodestel::proxycore::GenerateSingBoxConfig(
        19091, secret, 13808, 13809, "yc-vision-ozon", true, true, split, profile);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GenerateSingBoxConfig)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The same in TUN mode: the tun inbound, DNS and route additions on top.
void BM_GenerateSingBoxConfigTun(benchmark::State& state) {
  const json profile = FullProfile();
  const std::string secret(64, 'a');
  const std::vector<std::string> split = {"Telegram.exe", "steam.exe"};
  // core_version is the only field set. The rest keep their defaults.
  lodestel::proxycore::TunOptions tun;
  tun.core_version = "1.13.19";
  for (auto _ : state) {
    auto text = lodestel::proxycore::GenerateSingBoxConfig(
        19091, secret, 13808, 13809, "yc-vision-ozon", true, true, split, profile, nullptr, &tun);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GenerateSingBoxConfigTun)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// Choosing the tunnel's addresses on a busy machine: a LAN, Docker's bridge and networks (one on
// the default), a Tailscale node, link-local and loopback addresses, and routes.
void BM_ChooseTunAddresses(benchmark::State& state) {
  const std::vector<std::string> in_use = {
      "127.0.0.1/8",      "::1/128",          "192.168.1.23/24",     "fe80::1c2b:3ff:fe4d:5e6f/64",
      "2a02:6b8::23/64",  "172.17.0.1/16",    "172.18.0.1/16",       "172.19.0.1/16",
      "100.101.102.103/32", "fd7a:115c:a1e0::1/128", "10.8.0.0/24",  "0.0.0.0/0",
      "::/0",             "fdfe:dcba:9876::1/126", "169.254.0.0/16",  "192.168.122.1/24"};
  for (auto _ : state) {
    // The result is only kept from being optimised away. Its contents are not checked.
    auto chosen = lodestel::proxycore::ChooseTunAddresses(in_use);
    benchmark::DoNotOptimize(chosen);
  }
}
// Reported in microseconds, with aggregates only over five repetitions, like the generation
// benchmarks above.
BENCHMARK(BM_ChooseTunAddresses)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
