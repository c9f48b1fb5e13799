// GenerateSingBoxConfig on a profile that describes every outbound, with every rule switched on.
#include <benchmark/benchmark.h>

#include "base/json_util.h"
#include "proxycore/config_gen.h"

namespace {

using lodestel::json;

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

void BM_GenerateSingBoxConfig(benchmark::State& state) {
  const json profile = FullProfile();
  const std::string secret(64, 'a');
  const std::vector<std::string> split = {"Telegram.exe", "steam.exe"};
  for (auto _ : state) {
    auto text = lodestel::proxycore::GenerateSingBoxConfig(
        19091, secret, 13808, 13809, "yc-vision-ozon", true, true, split, profile);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_GenerateSingBoxConfig)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
