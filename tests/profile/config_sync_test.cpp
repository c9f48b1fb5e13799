/*
 * Tests ConfigSync's fetch of the signed client profile from a list of mirrors, along with its
 * on-disk cache, using two local HTTPS test mirrors that share one CA and one signing key. Each
 * test sets per-mirror replies and then calls FetchProfile. FetchProfile walks the mirrors in
 * order, stops at the first body whose Ed25519 signature verifies and parses, writes that exact
 * body to the cache in the runtime directory, and otherwise returns the last mirror's error.
 * LoadCachedProfile reads the cache back, and cancellation and deadlines arrive through
 * net::Context. The final test covers FetchSignedJSON, which fetches one URL under a size limit
 * and reports the same signature errors.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <thread>

#include "base/file_util.h"
#include "lodestel/build_settings.h"
#include "profile/profile.h"
#include "profile/signed_body.h"
#include "test_support.h"
#include "testmirror/test_mirror.h"

namespace lodestel::profile {
namespace {

using namespace std::chrono_literals;
using lodestel::testing::ReadTextFile;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;
using testmirror::MirrorOptions;
using testmirror::Reply;
using testmirror::SignatureMode;
using testmirror::TestMirror;

// Bound for waiting on a background fetch. It only guards against a hang and is well below the
// 60-second header delays some replies are given.
constexpr auto kHangBound = 20s;
// The raw profile body. The cache must hold exactly these bytes, key order included, not a
// re-serialization.
const std::string kProfile =
    R"({"version":12,"updated_at":"2025-01-02T03:04:05Z","node_health":{"prg":"ok"},)"
    R"("down_nodes":["yc"],"prg":{"host":"203.0.113.5"}})";

// Two HTTPS mirrors with one CA and one signing key, and a ConfigSync pointed at both.
class ConfigSyncTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order. The temporary directories therefore exist before tls_
  // writes into certs_ and before sync_ takes runtime_'s path, and tls_ and key_ are built before
  // both mirrors use them.
  ConfigSyncTest()
      : tls_(testmirror::MakeTestTls(certs_.path())),
        key_(testmirror::SigningKey::Generate()),
        m1_(MirrorOptions{.tls = true, .tls_files = tls_, .key = key_}),
        m2_(MirrorOptions{.tls = true, .tls_files = tls_, .key = key_}),
        sync_(runtime_.str()) {
    sync_.Mirrors = {m1_.BaseUrl(), m2_.BaseUrl()};
    sync_.PubKeySPKIB64 = key_.PublicKeySpkiB64();
    // The token is padded with blanks and a newline so the header check can show it is trimmed
    // before sending.
    sync_.DiagToken = "  diag-123 \n";
    net::ClientOptions o;
    o.timeout = 6s;
    // The mirrors' certificates chain to the test CA, which the client is given through
    // extra_ca_file.
    o.extra_ca_file = PathToUtf8(tls_.ca_file);
    // Replaces the client the constructor made, so the test CA and a 6-second timeout apply.
    sync_.HTTPClient = std::make_shared<net::HttpClient>(o);
  }

  std::filesystem::path CachePath() const { return runtime_.path() / kProfileCacheFileName; }
  bool CacheExists() const { return std::filesystem::exists(CachePath()); }

  TempDir certs_;
  TempDir runtime_;
  testmirror::TlsFiles tls_;
  testmirror::SigningKey key_;
  TestMirror m1_, m2_;
  ConfigSync sync_;
};

// One successful fetch from the first mirror. It checks the parsed fields, the raw JSON, the
// request's method, path and headers, the cache file and its mode, and a reload from the cache
// that matches the fetched Raw.
TEST_F(ConfigSyncTest, FetchesVerifiesAndCachesTheExactBody) {
  m1_.SetProfile(Reply{.body = kProfile});
  auto p = sync_.FetchProfile(net::Context::Background());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Version, 12);
  EXPECT_EQ(p->UpdatedAt, "2025-01-02T03:04:05Z");
  EXPECT_EQ(p->NodeHealth.at("prg"), "ok");
  EXPECT_EQ(p->DownNodes, std::vector<std::string>{"yc"});
  EXPECT_EQ(p->Raw["prg"]["host"], "203.0.113.5");

  auto seen = m1_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/client-config");
  EXPECT_EQ(seen[0].headers.Get("User-Agent"), "Lodestel-Windows/3.5.3");
  EXPECT_EQ(seen[0].headers.Get("X-Diag-Token"), "diag-123");
  // Once m1 answers with a good signed body, m2 is never asked.
  EXPECT_EQ(m2_.Count("/client-config"), 0) << "the first good mirror ends the walk";

  EXPECT_EQ(ReadTextFile(CachePath()), kProfile);
#ifndef _WIN32  // no permission bits there
  struct stat st {};
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  // Outside Windows, the cache file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

  auto cached = sync_.LoadCachedProfile();
  ASSERT_TRUE(cached) << cached.error().message();
  EXPECT_EQ(cached->Version, 12);
  EXPECT_EQ(cached->Raw, p->Raw);
}

TEST_F(ConfigSyncTest, FailingMirrorIsSkippedWithItsMessageAndNothingCached) {
  // 600 KiB of padding exceeds what FetchProfile reads, so the cut body no longer matches its
  // signature. The chunked variant checks the same cut without a Content-Length.
  const std::string oversize = R"({"pad":")" + std::string(600 * 1024, 'x') + R"("})";
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // the error when this mirror is the only one
  };
  const std::string base = m1_.BaseUrl();
  const Case cases[] = {
      {"status", Reply{.body = kProfile, .status = 503},
       "mirror " + base + " status=503 err=<nil>"},
      {"missing signature", Reply{.body = kProfile, .signature = SignatureMode::kMissing},
       "config: empty Ed25519 signature"},
      {"empty signature", Reply{.body = kProfile, .signature = SignatureMode::kEmpty},
       "config: empty Ed25519 signature"},
      {"bad signature", Reply{.body = kProfile, .signature = SignatureMode::kBad},
       "config: invalid Ed25519 signature"},
      {"garbage signature",
       Reply{.body = kProfile, .signature = SignatureMode::kCustom, .custom_signature = "%%%"},
       "config: decode signature: illegal base64 data at input byte 0"},
      {"oversize body cut, then its signature fails", Reply{.body = oversize},
       "config: invalid Ed25519 signature"},
      {"oversize chunked body", Reply{.body = oversize, .chunked = true},
       "config: invalid Ed25519 signature"},
      {"signed array", Reply{.body = "[" + kProfile + "]"},
       "json: cannot unmarshal array into ClientProfile"},
      {"string version", Reply{.body = R"({"version":"12"})"},
       "json: cannot unmarshal string into ClientProfile.version of type int64"},
      {"fractional version", Reply{.body = R"({"version":1.5})"},
       "json: cannot unmarshal number 1.5 into ClientProfile.version of type int64"},
  };
  const std::string good = R"({"version":2,"from":"m2"})";
  m2_.SetProfile(Reply{.body = good});
  // Each failing reply from m1 is tried twice. With m2 behind it, the walk falls through to m2's
  // good body, which replaces the cache. With m1 alone, the fetch fails with the expected message
  // and the cache keeps its "previous" text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteTextFile(CachePath(), "previous");
    m1_.SetProfile(c.reply);

    auto p = sync_.FetchProfile(net::Context::Background());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Raw["from"], "m2");
    EXPECT_EQ(ReadTextFile(CachePath()), good);

    WriteTextFile(CachePath(), "previous");
    // A copy of sync_ limited to m1; it shares the same client, key and runtime directory.
    ConfigSync only_m1 = sync_;
    only_m1.Mirrors = {m1_.BaseUrl()};
    auto e = only_m1.FetchProfile(net::Context::Background());
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), c.want);
    EXPECT_EQ(ReadTextFile(CachePath()), "previous") << "cached without a passing signature";
  }
}

// When every mirror fails, the returned error is the last mirror's, here m2's 404, not m1's
// signature error.
TEST_F(ConfigSyncTest, LastMirrorsErrorWins) {
  m1_.SetProfile(Reply{.body = kProfile, .signature = SignatureMode::kBad});
  m2_.SetProfile(Reply{.body = "", .status = 404});
  auto p = sync_.FetchProfile(net::Context::Background());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "mirror " + m2_.BaseUrl() + " status=404 err=<nil>");
}

// Signed "null" and "{}" are both accepted, give an empty Raw, and are cached byte for byte over
// the earlier profile.
TEST_F(ConfigSyncTest, SignedNullOrEmptyObjectIsCachedWithEmptyRaw) {
  for (const char* body : {"null", "{}"}) {
    SCOPED_TRACE(body);
    WriteTextFile(CachePath(), kProfile);
    m1_.SetProfile(Reply{.body = body});
    auto p = sync_.FetchProfile(net::Context::Background());
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(p->Raw.empty());
    EXPECT_EQ(ReadTextFile(CachePath()), body);
    auto cached = sync_.LoadCachedProfile();
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->Raw.empty());
  }
}

// Trailing slashes are removed from each mirror URL before the path is added, whether one or two,
// while the error message keeps the URL as configured.
TEST_F(ConfigSyncTest, TrailingSlashesAreCut) {
  // A doubled slash would reach the mirror as an unexpected path and fail the test.
  m1_.SetProfile(Reply{.body = "", .status = 500});
  m2_.SetProfile(Reply{.body = kProfile});
  sync_.Mirrors = {m1_.BaseUrl() + "/", m2_.BaseUrl() + "//"};
  auto p = sync_.FetchProfile(net::Context::Background());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(m1_.Count("/client-config"), 1);
  EXPECT_EQ(m2_.Count("/client-config"), 1);

  sync_.Mirrors = {m1_.BaseUrl() + "/"};
  auto e = sync_.FetchProfile(net::Context::Background());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "mirror " + m1_.BaseUrl() + "/ status=500 err=<nil>")
      << "the message names the mirror as configured";
}

// An empty RuntimeDir turns caching off: the fetch succeeds, nothing is written, and
// LoadCachedProfile reports kNotFound.
TEST_F(ConfigSyncTest, WithoutRuntimeDirNothingIsCached) {
  m1_.SetProfile(Reply{.body = kProfile});
  sync_.RuntimeDir.clear();
  auto p = sync_.FetchProfile(net::Context::Background());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(CacheExists());
  auto cached = sync_.LoadCachedProfile();
  ASSERT_FALSE(cached);
  EXPECT_TRUE(cached.error().Is(Error::Kind::kNotFound)) << cached.error().message();
}

// The runtime directory is a regular file here, so the cache write fails, yet the fetched profile
// is still returned.
TEST_F(ConfigSyncTest, CacheWriteFailureDoesNotFailTheFetch) {
  m1_.SetProfile(Reply{.body = kProfile});
  WriteTextFile(runtime_.path() / "not-a-dir", "x");
  sync_.RuntimeDir = (runtime_.path() / "not-a-dir").string();
  auto p = sync_.FetchProfile(net::Context::Background());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Version, 12);
}

// A missing cache file is kNotFound, and a cache holding a JSON array fails with the same
// unmarshal message as a fetched array.
TEST_F(ConfigSyncTest, LoadCachedProfileErrors) {
  auto missing = sync_.LoadCachedProfile();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(Error::Kind::kNotFound));
  WriteTextFile(CachePath(), "[1]");
  auto bad = sync_.LoadCachedProfile();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal array into ClientProfile");
}

TEST_F(ConfigSyncTest, NoMirrorsConfigured) {
  sync_.Mirrors.clear();
  auto p = sync_.FetchProfile(net::Context::Background());
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "config: no mirrors configured");
}

// m1 holds back its headers for 60 seconds and m2 stalls after 10 bytes, so neither can finish.
// Cancelling after 100 ms must end the walk with kCancelled and leave no cache file.
TEST_F(ConfigSyncTest, CancellingStopsASlowMirrorWalk) {
  m1_.SetProfile(Reply{.body = kProfile, .header_delay = 60s});
  m2_.SetProfile(Reply{.body = kProfile, .stall_after = 10});
  auto ctx = net::Context::WithCancel(net::Context::Background());
  // The fetch runs on its own thread so this thread can cancel it while it is blocked.
  auto fut = std::async(std::launch::async, [&] { return sync_.FetchProfile(ctx); });
  std::this_thread::sleep_for(100ms);
  ctx->Cancel();
  ASSERT_EQ(fut.wait_for(kHangBound), std::future_status::ready) << "fetch did not stop";
  auto p = fut.get();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(Error::Kind::kCancelled)) << p.error().message();
  EXPECT_FALSE(CacheExists());
}

// Both mirrors delay their headers far beyond the 300 ms deadline, so the walk must end with
// kTimeout rather than wait out either mirror.
TEST_F(ConfigSyncTest, CallersDeadlineBoundsTheWalk) {
  m1_.SetProfile(Reply{.body = kProfile, .header_delay = 60s});
  m2_.SetProfile(Reply{.body = kProfile, .header_delay = 60s});
  auto ctx = net::Context::WithTimeout(net::Context::Background(), 300ms);
  auto fut = std::async(std::launch::async, [&] { return sync_.FetchProfile(ctx); });
  ASSERT_EQ(fut.wait_for(kHangBound), std::future_status::ready);
  auto p = fut.get();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(Error::Kind::kTimeout)) << p.error().message();
}

// The status line arrives and then the body stalls. The error names the mirror, the 200 status and
// the underlying GET failure, and is classed as kTimeout.
TEST_F(ConfigSyncTest, BodyReadFailureNamesTheMirrorAndStatus) {
  m1_.SetProfile(Reply{.body = kProfile, .stall_after = 10});
  sync_.Mirrors = {m1_.BaseUrl()};
  // Long enough for the status line to arrive even on a loaded machine; the body then stalls.
  auto ctx = net::Context::WithTimeout(net::Context::Background(), 3s);
  auto p = sync_.FetchProfile(ctx);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "mirror " + m1_.BaseUrl() + " status=200 err=Get \"" +
                                     m1_.BaseUrl() + "/client-config\": context deadline exceeded");
  EXPECT_TRUE(p.error().Is(Error::Kind::kTimeout));
  EXPECT_FALSE(CacheExists());
}

// Constructed with an empty runtime directory, ConfigSync takes its mirrors and public key from
// the build settings and uses a direct client with a 6-second timeout. The fetch must then reach
// the plain-HTTP mirror directly, even though every proxy variable points at the trap.
TEST(ConfigSyncDefaultsTest, BuiltInSettingsAndDirectClientIgnoringProxyEnvironment) {
  TestMirror mirror;
  TestMirror trap;  // any request reaching it fails the test
  ConfigSync sync("");
  EXPECT_EQ(sync.Mirrors.size(), std::size(build::kMirrors));
  EXPECT_EQ(sync.PubKeySPKIB64, build::kProfilePublicKey);
  ASSERT_TRUE(sync.HTTPClient);
  EXPECT_EQ(sync.HTTPClient->options().timeout, 6s);
  EXPECT_EQ(sync.HTTPClient->options().proxy, net::ProxyMode::kDirect);

  // The constructor's client over plain HTTP, with every proxy variable aimed at a trap.
  mirror.SetProfile(Reply{.body = kProfile});
  std::vector<std::unique_ptr<lodestel::testing::ScopedEnv>> env;
  for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    env.push_back(std::make_unique<lodestel::testing::ScopedEnv>(v, trap.BaseUrl()));
  }
  // no_proxy is unset so it cannot exempt the mirror's address and hide a client that honours the
  // proxy variables.
  env.push_back(std::make_unique<lodestel::testing::ScopedEnv>("no_proxy", std::nullopt));
  sync.Mirrors = {mirror.BaseUrl()};
  // The key is replaced because the built-in one cannot verify this mirror's signatures.
  sync.PubKeySPKIB64 = mirror.PublicKeySpkiB64();
  auto p = sync.FetchProfile(net::Context::Background());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(mirror.Count("/client-config"), 1);
  EXPECT_TRUE(trap.Requests().empty());
}

// --- the signed-body helper used for release manifests ------------------------------------------

TEST(FetchSignedJSONTest, AcceptsOnlySignedObjects) {
  // FetchSignedJSON is called with a 64 KiB limit. A signed object succeeds and exposes both the
  // parsed document and the raw body. A missing or bad signature, a 404, a body padded past the
  // limit, a signed array and malformed text each fail with their own message.
  TestMirror m;
  net::HttpClient client(net::ClientOptions{.timeout = 5s});
  const std::string manifest = R"({"version":"3.5.4","win_sha256":"ab"})";
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // "" for success
  };
  const std::string url = m.BaseUrl() + "/releases/latest.json";
  const Case cases[] = {
      {"signed", Reply{.body = manifest}, ""},
      {"unsigned", Reply{.body = manifest, .signature = SignatureMode::kMissing},
       "config: empty Ed25519 signature"},
      {"badly signed", Reply{.body = manifest, .signature = SignatureMode::kBad},
       "config: invalid Ed25519 signature"},
      {"not found", Reply{.body = manifest, .status = 404}, url + " HTTP 404"},
      {"cut at the limit", Reply{.body = manifest + std::string(70 * 1024, ' ')},
       "config: invalid Ed25519 signature"},
      {"signed array", Reply{.body = "[]"}, "invalid JSON: top level is array"},
      {"signed garbage", Reply{.body = "{"}, "invalid JSON: malformed document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is replaced on the same path for each case, so every case runs against the same
    // URL.
    m.Set("/releases/latest.json", c.reply);
    auto r =
        FetchSignedJSON(net::Context::Background(), client, url, 64 * 1024, m.PublicKeySpkiB64());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->document["version"], "3.5.4");
      EXPECT_EQ(r->response.body, manifest);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace lodestel::profile
