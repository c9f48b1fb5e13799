/*
 * Runs HttpClient against loopback TestMirror servers and checks both what the client returns and
 * what the server actually received. Most tests run twice through the HttpClientTest fixture, once
 * over plain HTTP and once over TLS. Each run builds a mirror and a client that trusts the
 * mirror's CA. A test registers replies with Set, calls Do, Get or Stream, and then reads the
 * mirror's Requests or Count to see which requests really arrived. Body limits, redirects,
 * keep-alive, streaming, cancellation, deadlines, certificate stores and proxy modes each get a
 * test; only the first three suites take the scheme parameter.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/file_util.h"
#include "crypto/crypto.h"
#include "test_support.h"
#include "testmirror/test_mirror.h"

namespace lodestel::net {
namespace {

using namespace std::chrono_literals;
using testmirror::Reply;
using testmirror::TestMirror;

// Bound for "does not hang" checks: far below the CTest timeout, far above any normal run.
constexpr auto kHangBound = 20s;

// Produces deterministic lowercase text that does not repeat every 26 bytes, so a cut or reordered
// body fails the comparison. For example, i=0 gives 'a' and i=1 gives 'h'. At i=13, (91+1)%26=14
// gives 'o'. At i=26, (182+2)%26=2 gives 'c' rather than 'a'.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Trusts the mirror's CA through extra_ca_file so that TLS runs verify against it. The timeout
// defaults to 5 s; the deadline test passes 200 ms instead.
ClientOptions OptionsFor(const TestMirror& m, std::chrono::milliseconds timeout = 5s) {
  ClientOptions o;
  o.timeout = timeout;
  o.extra_ca_file = m.CaFile();
  return o;
}

// The parameter turns TLS on. Members initialise in declaration order, so mirror_ must stay above
// client_: OptionsFor reads the mirror's CA file.
class HttpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  TestMirror mirror_{{.tls = GetParam()}};
  HttpClient client_{OptionsFor(mirror_)};
  std::string Url(std::string_view path) const { return mirror_.BaseUrl() + std::string(path); }
};

// Names the two instances "http" and "https" so that a failure shows which scheme it came from.
INSTANTIATE_TEST_SUITE_P(Schemes, HttpClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "https" : "http"; });

TEST_P(HttpClientTest, GetReturnsStatusHeadersAndBodyAndSendsHeaders) {
  // The header value is padded with blanks so the test can check that the client trims it.
  mirror_.Set("/releases/a.txt", Reply{.body = "hello",
                                       .content_type = "text/plain",
                                       .extra_headers = {{"X-Thing", "  one  "}}});
  Request req = Request::Get(Url("/releases/a.txt?x=1"));
  req.headers.Set("User-Agent", "Lodestel-Test/1");
  // Header lookups below use other letter cases than the ones that were set, so they show that
  // names match without regard to case.
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(resp->content_length, 5);
  EXPECT_FALSE(resp->truncated);
  EXPECT_EQ(resp->headers.Get("x-thing"), "one");
  EXPECT_EQ(resp->headers.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_FALSE(resp->headers.Find("X-Missing").has_value());

  // The mirror records the path without the "?x=1" query.
  auto seen = mirror_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/releases/a.txt");
  EXPECT_EQ(seen[0].headers.Get("user-agent"), "Lodestel-Test/1");
}

TEST_P(HttpClientTest, StatusCodesAreNotErrors) {
  // A 404 still comes back as a Response with its body. Only transport failures are errors.
  mirror_.Set("/gone", Reply{.body = "nope", .status = 404});
  auto resp = client_.Get(Context::Background(), Url("/gone"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "nope");
}

TEST_P(HttpClientTest, BodyLimitCutsSilently) {
  const std::string body = Pattern(100 * 1024);
  struct Case {
    const char* name;
    bool chunked;
    std::uint64_t limit;
  };
  // Each case traces through want=min(limit, size) with size=102400. "under" keeps 10240 bytes and
  // is truncated. "exact" and "above" keep everything and are not truncated. "zero" keeps nothing
  // and is truncated, so a limit of 0 does not mean unlimited.
  const Case cases[] = {
      {"under", false, 10 * 1024},  {"exact", false, body.size()},     {"zero", false, 0},
      {"chunked", true, 10 * 1024}, {"above", false, body.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is set again for each case, so each case sees only its own chunked setting.
    mirror_.Set("/big", Reply{.body = body, .chunked = c.chunked});
    auto resp = client_.Get(Context::Background(), Url("/big"), c.limit);
    ASSERT_TRUE(resp) << resp.error().message();
    const std::size_t want = std::min<std::uint64_t>(c.limit, body.size());
    EXPECT_EQ(resp->body, body.substr(0, want));
    EXPECT_EQ(resp->truncated, want < body.size());
    // The announced length is reported even when the body is cut. A chunked reply has no length,
    // so it reports -1.
    EXPECT_EQ(resp->content_length, c.chunked ? -1 : static_cast<std::int64_t>(body.size()));
  }
}

TEST_P(HttpClientTest, RedirectsFollowedOnlyWhenEnabled) {
  // This redirect is relative, so it resolves against the mirror's own origin.
  mirror_.Set("/old",
              Reply{.body = "moved", .status = 302, .extra_headers = {{"Location", "/new"}}});
  mirror_.Set("/new", Reply{.body = "here"});

  auto followed = client_.Get(Context::Background(), Url("/old"));
  ASSERT_TRUE(followed) << followed.error().message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  EXPECT_EQ(followed->url, Url("/new"));

  ClientOptions o = OptionsFor(mirror_);
  o.follow_redirects = false;
  // This second client has follow_redirects off, so it returns the 302 unchanged. Count("/new")==1
  // proves it never fetched the target; only the first client did.
  auto kept = HttpClient(o).Get(Context::Background(), Url("/old"));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->headers.Get("Location"), "/new");
  EXPECT_EQ(kept->body, "moved");
  EXPECT_EQ(mirror_.Count("/new"), 1);
}

// Our own headers (the diagnostic token, say) go only to the origin they were written for, and a
// redirect never takes a TLS exchange down to plain HTTP, whether or not headers are set.
TEST(HttpClientRedirectTest, HeadersStayWithTheirOriginAndHttpsNeverFallsToHttp) {
  // Both TLS mirrors share one set of certificate files, so the single client below trusts them
  // both through one CA.
  lodestel::testing::TempDir certs;
  const testmirror::TlsFiles tls = testmirror::MakeTestTls(certs.path());
  TestMirror plain_a{{.tls = false}}, plain_b{{.tls = false}};
  TestMirror tls_a{{.tls = true, .tls_files = tls}}, tls_b{{.tls = true, .tls_files = tls}};
  struct Case {
    const char* name;
    TestMirror* from;
    TestMirror* to;
    bool with_header;
    bool streaming;
    bool want_ok;
    bool want_header_at_target;
  };
  // Columns are from, to, with_header, streaming, want_ok and want_header_at_target. The header
  // reaches the target only on the same origin. A move up to https is allowed. Every move down to
  // http fails, even when no header is set.
  const Case cases[] = {
      {"same_origin_http", &plain_a, &plain_a, true, false, true, true},
      {"same_origin_https", &tls_a, &tls_a, true, false, true, true},
      {"other_host_http", &plain_a, &plain_b, true, false, true, false},
      {"other_host_https", &tls_a, &tls_b, true, false, true, false},
      {"other_host_streamed", &tls_a, &tls_b, true, true, true, false},
      {"up_to_https", &plain_a, &tls_b, true, false, true, false},
      {"down_to_http", &tls_a, &plain_b, false, false, false, false},
      {"down_to_http_with_header", &tls_a, &plain_b, true, false, false, false},
      {"down_to_http_streamed", &tls_a, &plain_b, true, true, false, false},
  };
  // One client serves every case, so these cases also run over connections that are already kept
  // alive.
  ClientOptions o;
  o.timeout = 5s;
  o.extra_ca_file = PathToUtf8(tls.ca_file);
  HttpClient client(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own paths because plain_a and tls_a serve several cases and keep their
    // requests.
    const std::string target = c.to->BaseUrl() + "/to-" + c.name;
    c.from->Set(std::string("/from-") + c.name,
                Reply{.body = "moved", .status = 302, .extra_headers = {{"Location", target}}});
    c.to->Set(std::string("/to-") + c.name, Reply{.body = "here"});
    Request req = Request::Get(c.from->BaseUrl() + "/from-" + c.name);
    if (c.with_header) req.headers.Set("X-Diag-Token", "secret-token");
    Result<Response> resp;
    std::vector<int> heads;
    std::string streamed;
    if (c.streaming) {
      StreamHandler h;
      h.on_head = [&](const Response& r) {
        heads.push_back(r.status);
        return Ok();
      };
      h.on_chunk = [&](std::string_view b) {
        streamed += b;
        return Ok();
      };
      resp = client.Stream(Context::Background(), req, h);
    } else {
      resp = client.Do(Context::Background(), req);
    }
    int hits = 0;
    // The mirrors keep requests from earlier cases, so only hits on this case's target path are
    // counted.
    for (const auto& r : c.to->Requests()) {
      if (r.path != std::string("/to-") + c.name) continue;
      ++hits;
      EXPECT_EQ(r.headers.Has("X-Diag-Token"), c.want_header_at_target);
    }
    // A refused redirect must fail before the target sees a request and before on_head is called.
    if (!c.want_ok) {
      ASSERT_FALSE(resp);
      EXPECT_NE(resp.error().message().find("refusing a redirect from https to http"),
                std::string::npos)
          << resp.error().message();
      EXPECT_EQ(hits, 0);
      EXPECT_TRUE(heads.empty());
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->url, target);
    EXPECT_EQ(hits, 1);
    if (c.streaming) {
      // The redirect itself is not the caller's business: one head, the final one.
      EXPECT_EQ(heads, std::vector<int>{200});
      EXPECT_EQ(streamed, "here");
    } else {
      EXPECT_EQ(resp->body, "here");
    }
  }
}

TEST_P(HttpClientTest, MethodsAndBodiesReachTheServer) {
  // The reply is 204 with no body, so the test checks only that the method, body and header
  // arrived intact.
  mirror_.Set("/proxies/vpn-auto", Reply{.status = 204});
  Request req;
  req.method = "PUT";
  req.url = Url("/proxies/vpn-auto");
  req.body = R"({"name":"exit-hy2"})";
  req.headers.Set("Content-Type", "application/json");
  auto resp = client_.Do(Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 204);
  auto seen = mirror_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, req.body);
  EXPECT_EQ(seen[0].headers.Get("Content-Type"), "application/json");
}

// remote_port is the client's source port as the mirror sees it. An equal port means the
// connection was reused; a different port means each client has its own pool.
TEST_P(HttpClientTest, ConnectionsAreKeptAliveWithinAClientOnly) {
  mirror_.Set("/v", Reply{.body = "1"});
  ASSERT_TRUE(client_.Get(Context::Background(), Url("/v")));
  ASSERT_TRUE(client_.Get(Context::Background(), Url("/v")));
  HttpClient other(OptionsFor(mirror_));
  ASSERT_TRUE(other.Get(Context::Background(), Url("/v")));
  auto seen = mirror_.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port) << "second request should reuse";
  EXPECT_NE(seen[0].remote_port, seen[2].remote_port) << "pools must not be shared";
}

TEST_P(HttpClientTest, StreamDeliversChunksInOrderUnderBackpressure) {
  // Larger than the transfer's read-ahead, consumed slowly: the transfer must pause and resume.
  const std::string body = Pattern(3 * 1024 * 1024 + 17);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content-length");
    mirror_.Set("/releases/app.bin", Reply{.body = body, .chunked = chunked});
    std::vector<std::string> events;
    crypto::Sha256 hash;
    std::size_t total = 0, max_chunk = 0, chunks = 0;
    StreamHandler h;
    h.on_head = [&](const Response& head) {
      events.push_back("head " + std::to_string(head.status) + " " +
                       std::to_string(head.content_length));
      return Ok();
    };
    h.on_chunk = [&](std::string_view chunk) {
      if (total == 0) events.push_back("first chunk");
      // Sleeps 2 ms on every 16th chunk to slow the consumer down.
      if (++chunks % 16 == 0) std::this_thread::sleep_for(2ms);
      hash.Update(chunk);
      total += chunk.size();
      max_chunk = std::max(max_chunk, chunk.size());
      return Ok();
    };
    auto resp = client_.Stream(Context::Background(), Request::Get(Url("/releases/app.bin")), h);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    // Streamed bytes go only to the handler, so the Response body stays empty.
    EXPECT_TRUE(resp->body.empty());
    EXPECT_EQ(total, body.size());
    EXPECT_LE(max_chunk, h.chunk_size);
    // The hash of everything delivered must equal the source's hash, which checks both content and
    // order. The events list must show exactly one head, and it must come before the first chunk.
    EXPECT_EQ(hash.FinishHex(), crypto::Sha256Hex(body));
    const std::string head =
        "head 200 " + std::to_string(chunked ? -1 : static_cast<long long>(body.size()));
    EXPECT_EQ(events, (std::vector<std::string>{head, "first chunk"}));
  }
}

TEST_P(HttpClientTest, StreamHonoursLimitAndHandlerErrors) {
  const std::string body = Pattern(200 * 1024);
  mirror_.Set("/f", Reply{.body = body});

  Request limited = Request::Get(Url("/f"));
  // This limit is set on the Request rather than passed to Get. It still cuts at exactly 50000
  // bytes and sets truncated.
  limited.max_body_bytes = 50'000;
  std::string got;
  StreamHandler collect{.on_chunk = [&](std::string_view c) {
    got.append(c);
    return Ok();
  }};
  auto r1 = client_.Stream(Context::Background(), limited, collect);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_TRUE(r1->truncated);
  EXPECT_EQ(got, body.substr(0, 50'000));

  int chunk_calls = 0;
  // The error from on_head is returned word for word, and no chunk is delivered after it.
  StreamHandler refuse_head{.on_head = [](const Response&) { return Status(Fail("not 200")); },
                            .on_chunk =
                                [&](std::string_view) {
                                  ++chunk_calls;
                                  return Ok();
                                }};
  auto r2 = client_.Stream(Context::Background(), Request::Get(Url("/f")), refuse_head);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "not 200");
  EXPECT_EQ(chunk_calls, 0);

  // An error from on_chunk also ends the transfer and is returned unchanged.
  StreamHandler refuse_chunk{
      .on_chunk = [](std::string_view) { return Status(Fail("disk full")); }};
  auto r3 = client_.Stream(Context::Background(), Request::Get(Url("/f")), refuse_chunk);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().message(), "disk full");
}

TEST_P(HttpClientTest, CancellingStopsAStalledTransfer) {
  mirror_.Set("/slow", Reply{.body = Pattern(64 * 1024), .stall_after = 1000});
  auto ctx = Context::WithCancel(Context::Background());
  std::promise<void> first_bytes;
  // The mutable once flag makes set_value run a single time. A second set_value on a std::promise
  // would throw std::future_error.
  StreamHandler h{.on_chunk = [&, once = false](std::string_view) mutable {
    if (!once) first_bytes.set_value();
    once = true;
    return Ok();
  }};
  // Stream blocks, so it runs on another thread while this thread waits for the first bytes and
  // then cancels.
  auto fut = std::async(std::launch::async,
                        [&] { return client_.Stream(ctx, Request::Get(Url("/slow")), h); });
  ASSERT_EQ(first_bytes.get_future().wait_for(kHangBound), std::future_status::ready);
  ctx->Cancel();
  ASSERT_EQ(fut.wait_for(kHangBound), std::future_status::ready) << "transfer did not stop";
  auto resp = fut.get();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(Error::Kind::kCancelled)) << resp.error().message();
  // The error message has the form Get "<url>": context canceled.
  EXPECT_EQ(resp.error().message(), "Get \"" + Url("/slow") + "\": context canceled");
}

TEST_P(HttpClientTest, DeadlinesEndWaitingForHeaders) {
  // The header delay is far beyond both 200 ms limits, so only a deadline can end the wait.
  mirror_.Set("/late", Reply{.body = "x", .header_delay = 60s});

  auto ctx = Context::WithTimeout(Context::Background(), 200ms);
  auto by_ctx = client_.Get(ctx, Url("/late"));
  ASSERT_FALSE(by_ctx);
  EXPECT_TRUE(by_ctx.error().Is(Error::Kind::kTimeout));
  EXPECT_EQ(by_ctx.error().message(), "Get \"" + Url("/late") + "\": context deadline exceeded");

  // The second client has no context deadline; its own 200 ms timeout gives the same kTimeout
  // kind.
  HttpClient quick(OptionsFor(mirror_, 200ms));
  auto by_client = quick.Get(Context::Background(), Url("/late"));
  ASSERT_FALSE(by_client);
  EXPECT_TRUE(by_client.error().Is(Error::Kind::kTimeout)) << by_client.error().message();
}

TEST_P(HttpClientTest, DoneContextOrBadUrlSendsNothing) {
  auto ctx = Context::WithCancel(Context::Background());
  // The context is already cancelled when the call is made, so the call must fail without sending.
  ctx->Cancel();
  auto r1 = client_.Get(ctx, Url("/x"));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(r1.error().Is(Error::Kind::kCancelled));

  // These cover a wrong scheme, free text, a relative path and an empty string. Each error starts
  // with parse ", and the mirror records no request for any of them.
  for (const char* bad : {"ftp://127.0.0.1/x", "not a url", "/relative/path", ""}) {
    auto r = client_.Get(Context::Background(), bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message().starts_with("parse \"")) << r.error().message();
  }
  EXPECT_TRUE(mirror_.Requests().empty());
}

TEST_P(HttpClientTest, ConcurrentRequestsFromManyThreads) {
  // Under Wine a few of the 80 HTTPS requests fail with "Send failure: Connection was reset"
  // (a kept-alive connection reused as the mirror closes it), and on a loaded machine all of
  // them run into the timeout.
  if (GetParam() && lodestel::testing::RunningUnderWine()) {
    GTEST_SKIP() << "Wine resets reused HTTPS connections under this load";
  }
  // 8 threads make 10 requests each, 80 in all. Each thread has its own path and body size,
  // 1000+t*4096; t=7 gives 29672 bytes. A response crossed between threads therefore shows up as
  // "wrong body".
  constexpr int kThreads = 8, kPerThread = 10;
  for (int t = 0; t < kThreads; ++t) {
    mirror_.Set("/t" + std::to_string(t), Reply{.body = Pattern(1000 + t * 4096)});
  }
  std::atomic<int> ok{0};
  std::mutex mu;
  std::vector<std::string> errors;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto r = client_.Get(Context::Background(), Url("/t" + std::to_string(t)));
          if (r && r->body == Pattern(1000 + t * 4096)) {
            ++ok;
          } else {
            // The vector is shared between threads and guarded by mu; ok is atomic and needs no
            // lock.
            std::lock_guard lock(mu);
            errors.push_back(r ? "wrong body" : r.error().message());
          }
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kPerThread);
  // The errors are reported from the main thread after the join, each as its own failure.
  for (const auto& e : errors) ADD_FAILURE() << e;
}

// --- TLS and proxies ---------------------------------------------------------------------------

TEST(HttpClientTlsTest, UntrustedCertificateFails) {
  TestMirror mirror({.tls = true});
  mirror.Set("/x", Reply{.body = "x"});
  // This client has no extra CA, so the handshake fails. Count 0 shows that no request got
  // through.
  HttpClient system_store_only(ClientOptions{.timeout = 5s});
  auto r = system_store_only.Get(Context::Background(), mirror.BaseUrl() + "/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(mirror.Count("/x"), 0);

  // The error for a CA file that does not exist must name that path.
  ClientOptions bad_ca{.timeout = 5s, .extra_ca_file = "/nonexistent/ca.pem"};
  auto r2 = HttpClient(bad_ca).Get(Context::Background(), mirror.BaseUrl() + "/x");
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message().find("/nonexistent/ca.pem"), std::string::npos);
}

// The system store named in the options: one that cannot be loaded at all is told apart from a
// store that merely does not trust the peer, and nothing reaches the server either way.
TEST(HttpClientTlsTest, SystemStoreMissingIsNamedAsSuch) {
  lodestel::testing::TempDir dir;
  TestMirror mirror({.tls = true});
  mirror.Set("/x", Reply{.body = "x"});
  const testmirror::TlsFiles other = testmirror::MakeTestTls(dir.path() / "other");
  lodestel::testing::WriteTextFile(dir.path() / "empty.pem", "");
  std::filesystem::create_directories(dir.path() / "empty-dir");
  // Missing, empty and directory stores must give kNoCertStore with its message. A store holding
  // another CA only fails trust. The mirror's own CA succeeds.
  struct Case {
    const char* name;
    std::filesystem::path store;
    bool ok;
    bool no_store;
  } cases[] = {
      {"missing_file", dir.path() / "no-such.crt", false, true},
      {"empty_file", dir.path() / "empty.pem", false, true},
      {"directory", dir.path() / "empty-dir", false, true},
      {"another_ca", other.ca_file, false, false},
      {"the_mirrors_ca", PathFromUtf8(mirror.CaFile()), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = PathToUtf8(c.store);
    HttpClient client(ClientOptions{.timeout = 5s, .system_ca_file = store});
    auto r = client.Get(Context::Background(), mirror.BaseUrl() + "/x");
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) continue;
    EXPECT_EQ(r.error().Is(Error::Kind::kNoCertStore), c.no_store) << r.error().message();
    if (c.no_store) {
      EXPECT_NE(r.error().message().find("no system certificate store"), std::string::npos)
          << r.error().message();
    }
  }
  // Only the last case connects, which shows that a failed store never lets a request through.
  EXPECT_EQ(mirror.Count("/x"), 1);  // only the exchange that trusted the mirror
}

// Points every proxy variable a client could honour at `trap`.
struct ProxyEnv {
  // Six variables point at the URL. no_proxy and NO_PROXY get nullopt instead.
  explicit ProxyEnv(const std::string& url)
      : a("http_proxy", url),
        b("https_proxy", url),
        c("HTTP_PROXY", url),
        d("HTTPS_PROXY", url),
        e("ALL_PROXY", url),
        f("all_proxy", url),
        g("no_proxy", std::nullopt),
        h("NO_PROXY", std::nullopt) {}
  lodestel::testing::ScopedEnv a, b, c, d, e, f, g, h;
};

TEST(HttpClientProxyTest, DirectIgnoresProxyEnvironment) {
  // Target and trap are rebuilt for each scheme, so trap's Requests cover only this pass.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    TestMirror target({.tls = tls});
    TestMirror trap;  // any request reaching it fails the test
    target.Set("/client-config", Reply{.body = "{}"});
    ProxyEnv env(trap.BaseUrl());
    ClientOptions o = OptionsFor(target);
    // kDirect must not honour the variables even though every one of them points at the trap.
    o.proxy = ProxyMode::kDirect;
    auto r = HttpClient(o).Get(Context::Background(), target.BaseUrl() + "/client-config");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "{}");
    EXPECT_TRUE(trap.Requests().empty());
  }
}

TEST(HttpClientProxyTest, EnvironmentModeUsesTheEnvironment) {
  // The counterpart of the test above: proves the variables would have been honoured.
  TestMirror target;
  // fail_on_unexpected is false so the proxy can be sent a request for another host. The reply is
  // keyed by the full URL because a proxied request names the absolute URL.
  TestMirror proxy({.fail_on_unexpected = false});
  const std::string url = target.BaseUrl() + "/x";
  proxy.Set(url, Reply{.body = "via proxy"});
  ProxyEnv env(proxy.BaseUrl());
  auto r = HttpClient(ClientOptions{.timeout = 5s, .proxy = ProxyMode::kEnvironment})
               .Get(Context::Background(), url);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "via proxy");
  // The target stays empty, which proves the request went through the proxy.
  EXPECT_TRUE(target.Requests().empty());
}

TEST(HttpClientProxyTest, ExplicitLoopbackProxyOnlyLoopback) {
  TestMirror proxy;
  TestMirror target;
  // The host is under .invalid and never resolves, so a 204 can only come from the proxy.
  proxy.Set("http://lodestel.invalid/generate_204", Reply{.status = 204});
  target.Set("/direct", Reply{.body = "direct"});

  ClientOptions via{.timeout = 5s, .proxy = ProxyMode::kHttpProxy, .proxy_url = proxy.BaseUrl()};
  auto r = HttpClient(via).Get(Context::Background(), "http://lodestel.invalid/generate_204");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(proxy.Count("http://lodestel.invalid/generate_204"), 1);

  // Not a loopback HTTP proxy: the client silently stays direct.
  for (const char* bad : {"http://192.0.2.1:8080", "socks5://127.0.0.1:1080", "garbage"}) {
    ClientOptions o{.timeout = 5s, .proxy = ProxyMode::kHttpProxy, .proxy_url = bad};
    auto d = HttpClient(o).Get(Context::Background(), target.BaseUrl() + "/direct");
    ASSERT_TRUE(d) << bad << ": " << d.error().message();
    EXPECT_EQ(d->body, "direct");
  }
}

}  // namespace
}  // namespace lodestel::net
