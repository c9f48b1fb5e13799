// Signature check of a 64 KiB profile, and whole profile fetches from a loopback mirror.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "profile/profile.h"
#include "testmirror/test_mirror.h"

namespace lodestel::profile {
namespace {

// Builds a JSON object of exactly 64 KiB. The 20-byte prefix plus the 2-byte closing `"}` leave
// 65536 - 20 - 2 = 65514 'x' characters of padding.
std::string Profile64K() {
  std::string body = R"({"version":1,"pad":")";
  body.append(64 * 1024 - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

void BM_VerifyProfileSignature64K(benchmark::State& state) {
  // Key generation, body and signing all happen before the loop, so only verification is timed.
  const auto key = testmirror::SigningKey::Generate();
  const std::string body = Profile64K();
  const std::string sig = key.Sign(body);
  const std::string pub = key.PublicKeySpkiB64();
  for (auto _ : state) {
    auto st = VerifyProfileSignature(body, sig, pub);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_VerifyProfileSignature64K)->Repetitions(5)->ReportAggregatesOnly(true);

// range(0): 1 = HTTPS. range(1): 1 = a fresh client (new connection, new handshake) per fetch.
// range(2): 1 = with the cache write (an atomic, flushed file write).
void BM_FetchProfileLoopback(benchmark::State& state) {
  const bool tls = state.range(0) == 1;
  const bool cold = state.range(1) == 1;
  // The process id keeps the directory apart from other runs. It is removed only after the block
  // below has destroyed the sync and the mirror.
  auto dir = std::filesystem::temp_directory_path() / ("profile-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    testmirror::TestMirror mirror({.tls = tls});
    mirror.SetProfile(testmirror::Reply{.body = Profile64K()});
    // An empty directory string is passed when the cache argument is 0.
    ConfigSync sync(state.range(2) == 1 ? dir.string() : std::string());
    sync.Mirrors = {mirror.BaseUrl()};
    sync.PubKeySPKIB64 = mirror.PublicKeySpkiB64();
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(6);
    o.extra_ca_file = mirror.CaFile();
    // In the warm case this one client serves every iteration. In the cold case the loop replaces
    // it each time, so building the client is part of the timed work.
    sync.HTTPClient = std::make_shared<net::HttpClient>(o);
    for (auto _ : state) {
      if (cold) sync.HTTPClient = std::make_shared<net::HttpClient>(o);
      auto p = sync.FetchProfile(net::Context::Background());
      if (!p) state.SkipWithError(p.error().message().c_str());
    }
    // Drops the client while the mirror still exists, before the block's end destroys them.
    sync.HTTPClient.reset();
  }
  std::filesystem::remove_all(dir);
}
// Every combination of the three flags, eight cases in all.
BENCHMARK(BM_FetchProfileLoopback)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->ArgNames({"https", "cold", "cache"})
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace lodestel::profile

BENCHMARK_MAIN();
