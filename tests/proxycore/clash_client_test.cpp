// ClashClient against small loopback servers: statuses, limits, deadlines, drained error bodies
// and the exact error texts.
#include "proxycore/clash_client.h"

#include "proxycore/clash_client_internal.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/strings.h"
#include "core_test_util.h"

namespace lodestel::proxycore {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// Builds a fresh deadline for each call; a test passes a shorter one where it expects a timeout.
net::ContextPtr Ctx(std::chrono::milliseconds d = 10s) {
  return net::Context::WithTimeout(net::Context::Background(), d);
}

// What the server saw of the last request.
struct SeenRequest {
  // Each field is overwritten on every request, so it holds only the last request's value. A
  // header or param that is absent reads as an empty string from httplib.
  std::string method, path, body, content_type, timeout_param, url_param;
  // Optional so that a missing header can be told apart from an empty one, which
  // EmptySecretSendsNoAuthorization relies on.
  std::optional<std::string> authorization;
  // Unlike the other fields this one accumulates. Comparing the client ports shows whether
  // requests shared one TCP connection.
  std::vector<int> remote_ports;  // of every request so far
};

// Written from server threads and read from the test thread, so every access takes mu_.
class Seen {
 public:
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    last_.method = req.method;
    last_.path = req.path;
    last_.body = req.body;
    last_.content_type = req.get_header_value("Content-Type");
    last_.timeout_param = req.get_param_value("timeout");
    last_.url_param = req.get_param_value("url");
    // Reset first so that a request without Authorization does not keep the previous request's
    // value.
    last_.authorization.reset();
    if (req.has_header("Authorization")) {
      last_.authorization = req.get_header_value("Authorization");
    }
    last_.remote_ports.push_back(req.remote_port);
    log_.push_back(req.method + " " + req.path);
  }
  // "METHOD path" of every request so far, in order.
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }
  // Returns a copy taken under the lock, so a caller never reads fields while a server thread
  // writes them.
  SeenRequest Last() {
    std::lock_guard lock(mu_);
    return last_;
  }
  // Lets ProbeDelayTimeoutBounds see whether a new probe reached the server: an empty value means
  // not yet.
  void ClearTimeoutParam() {
    std::lock_guard lock(mu_);
    last_.timeout_param.clear();
  }

 private:
  std::mutex mu_;
  SeenRequest last_;
  std::vector<std::string> log_;
};

// A control API stand-in whose every answer is set per test.
class ClashClientTest : public ::testing::Test {
 protected:
  // One handler serves every GET, PUT and DELETE path. It records the request and answers with
  // whatever Answer last set.
  void SetUp() override {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      seen_.Record(req);
      std::chrono::milliseconds pause;
      {
        // The answer is copied under the lock and the sleep happens after it is released. A
        // pausing handler therefore delays only its own response, never Answer or other requests.
        std::lock_guard lock(mu_);
        res.status = status_;
        // With an empty body_ no content is set at all, so the response has no body.
        if (!body_.empty()) res.set_content(body_, "application/json");
        pause = pause_;
      }
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    };
    server_.server.Get(R"(/.*)", handler);
    server_.server.Put(R"(/.*)", handler);
    server_.server.Delete(R"(/.*)", handler);
    server_.Start();
  }

  // Takes mu_, so it may change the answer while a client call is still in flight.
  void Answer(int status, std::string body, std::chrono::milliseconds pause = 0ms) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
    pause_ = pause;
  }

  ClashClientPtr Client(std::string secret = "s3cret") {
    // The paths recorded below are compared exactly, so every test also checks that the doubled
    // slash is trimmed from the base.
    return NewClashClient(server_.URL("//"), secret);  // trailing slashes are cut
  }

  LoopbackServer server_;
  Seen seen_;
  std::mutex mu_;
  // Until a test calls Answer, the server gives a bare 200 with no body.
  int status_ = 200;
  std::string body_;
  std::chrono::milliseconds pause_{0};
};

TEST_F(ClashClientTest, IsReadyOnAny2xxAndNeverAnError) {
  auto c = Client();
  struct Case {
    int status;
    std::string body;
    bool ready;
  };
  // Any status from 200 to 299 counts as ready whatever the body, even one that is not JSON. Other
  // statuses give false rather than an error.
  const Case cases[] = {
      {200, R"({"version":"sing-box 1.12"})", true}, {204, "", true},  {299, "not json", true},
      {401, R"({"message":"Unauthorized"})", false}, {404, "", false}, {503, "", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    Answer(k.status, k.body);
    EXPECT_EQ(c->IsReady(Ctx()), k.ready);
  }
  EXPECT_EQ(seen_.Last().method, "GET");
  EXPECT_EQ(seen_.Last().path, "/version");
  EXPECT_EQ(seen_.Last().authorization, "Bearer s3cret");

  // A free port with nothing listening: the refused connection also comes out as false.
  auto nobody =
      NewClashClient("http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()), "s");
  EXPECT_FALSE(nobody->IsReady(Ctx()));
}

TEST_F(ClashClientTest, VersionReadsTheMemberOrSaysWhyNot) {
  auto c = Client();
  struct Case {
    int status;
    std::string body;
    std::string version;  // empty: an error
    std::string error_part;
  };
  // A version member that is not a string counts as missing. A body that is not JSON fails in the
  // decoder, whose message contains "json".
  const Case cases[] = {
      {200, R"({"version":"sing-box 1.12.25","premium":false})", "sing-box 1.12.25", ""},
      {401, R"({"message":"Unauthorized"})", "", "clash /version: HTTP 401"},
      {200, R"({"premium":true})", "", "no version in the answer"},
      {200, R"({"version":12})", "", "no version in the answer"},
      {200, "not json", "", "json"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    Answer(k.status, k.body);
    auto v = c->Version(Ctx());
    if (k.version.empty()) {
      ASSERT_FALSE(v);
      EXPECT_NE(v.error().message().find(k.error_part), std::string::npos) << v.error().message();
    } else {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, k.version);
    }
  }
  EXPECT_EQ(seen_.Last().path, "/version");
  EXPECT_EQ(seen_.Last().authorization, "Bearer s3cret");
}

TEST_F(ClashClientTest, SwitchGroup) {
  auto c = Client();
  Answer(204, "");
  ASSERT_TRUE(c->SwitchGroup(Ctx(), "vpn-auto", "exit-hy2").has_value());
  // The switch, then the list of connections to close (an empty answer here: nothing closed,
  // and the switch still counts as made).
  EXPECT_EQ(seen_.Log(), (std::vector<std::string>{"PUT /proxies/vpn-auto", "GET /connections"}));

  // Any 2xx counts as a switch, even with a JSON body. From 300 up the switch fails, and the
  // message names the group, the member and the status.
  const std::pair<int, bool> statuses[] = {{200, true}, {299, true}, {300, false}, {404, false}};
  for (auto [status, ok] : statuses) {
    Answer(status, R"({"message":"x"})");
    seen_.ClearLog();
    auto st = c->SwitchGroup(Ctx(), "vpn-auto", "exit-hy2");
    EXPECT_EQ(st.has_value(), ok) << status;
    if (!ok) {
      EXPECT_EQ(st.error().message(),
                StrFormat("clash switch vpn-auto->exit-hy2: HTTP %d", status));
      // A refused switch closes nothing.
      EXPECT_EQ(seen_.Log(), std::vector<std::string>{"PUT /proxies/vpn-auto"});
    }
  }
}

TEST_F(ClashClientTest, SwitchBodyNamesTheMember) {
  auto c = Client();
  Answer(404, "");  // refused, so the PUT stays the last request seen
  (void)c->SwitchGroup(Ctx(), "vpn-auto", "exit-hy2");
  EXPECT_EQ(seen_.Last().method, "PUT");
  EXPECT_EQ(seen_.Last().content_type, "application/json");
  // The body is compared as parsed JSON, so spacing and key order do not matter.
  EXPECT_EQ(json::parse(seen_.Last().body), json({{"name", "exit-hy2"}}));
}

// Which open connections a switch to `keep` closes: those through the group on another member.
TEST_F(ClashClientTest, CloseConnectionsThroughTheGroupOnOtherMembers) {
  auto c = Client();
  // Only the a and a1 entries should be closed, both through vpn-auto on prg-reality, a1 with a
  // hop in between. No DELETE goes to the entry already on exit-hy2, to entries through ai-auto,
  // through direct or with no chains, or to the numeric id and the id holding slashes.
  const json list = {
      {"downloadTotal", 1},
      {"uploadTotal", 1},
      {"connections",
       json::array({
           {{"id", "00000000-0000-4000-8000-00000000000a"}, {"chains", {"prg-reality", "vpn-auto"}}},
           {{"id", "00000000-0000-4000-8000-00000000000b"}, {"chains", {"exit-hy2", "vpn-auto"}}},
           {{"id", "00000000-0000-4000-8000-00000000000c"}, {"chains", {"prg-reality", "ai-auto"}}},
           {{"id", "00000000-0000-4000-8000-00000000000d"}, {"chains", {"direct"}}},
           {{"id", "0e/../../version"}, {"chains", {"prg-reality", "vpn-auto"}}},
           {{"id", 15}, {"chains", {"prg-reality", "vpn-auto"}}},
           {{"id", "00000000-0000-4000-8000-00000000000f"}},
           {{"id", "00000000-0000-4000-8000-0000000000a1"}, {"chains", {"prg-reality", "inner", "vpn-auto"}}},
       })}};
  Answer(200, list.dump());
  seen_.ClearLog();
  auto n = c->CloseConnectionsThrough(Ctx(), "vpn-auto", "exit-hy2");
  ASSERT_TRUE(n) << n.error().message();
  // The result counts the DELETE requests sent, here two.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(seen_.Log(),
            (std::vector<std::string>{
                "GET /connections", "DELETE /connections/00000000-0000-4000-8000-00000000000a",
                "DELETE /connections/00000000-0000-4000-8000-0000000000a1"}));

  struct Bad {
    int status;
    std::string body;
    std::string error;
  };
  // A 200 with a broken body must fail; only the fact of failure is checked, since the decoder
  // writes the message.
  const Bad bad[] = {
      {500, "", "clash /connections: HTTP 500"},
      {200, "{", ""},  // the decoder's own words
  };
  for (const Bad& b : bad) {
    Answer(b.status, b.body);
    auto r = c->CloseConnectionsThrough(Ctx(), "vpn-auto", "exit-hy2");
    ASSERT_FALSE(r);
    if (!b.error.empty()) {
      EXPECT_EQ(r.error().message(), b.error);
    }
  }
}

TEST_F(ClashClientTest, EmptySecretSendsNoAuthorization) {
  auto c = Client("");
  // One body serves every route at once: delay 5 for the probe and totals for the traffic read.
  Answer(200, R"({"delay": 5, "downloadTotal": 1, "uploadTotal": 2})");
  EXPECT_TRUE(c->IsReady(Ctx()));
  // With an empty secret the Authorization header is left off entirely, not sent with an empty
  // token.
  EXPECT_FALSE(seen_.Last().authorization.has_value());
  EXPECT_TRUE(c->SwitchGroup(Ctx(), "g", "t").has_value());
  EXPECT_FALSE(seen_.Last().authorization.has_value());
  EXPECT_TRUE(c->ProbeDelay(Ctx(), "t", 1s).has_value());
  EXPECT_FALSE(seen_.Last().authorization.has_value());
  EXPECT_TRUE(c->GetTrafficTotals(Ctx()).has_value());
  EXPECT_FALSE(seen_.Last().authorization.has_value());
}

TEST_F(ClashClientTest, ProbeDelayAnswers) {
  auto c = Client();
  struct Case {
    int status;
    std::string body;
    int delay;          // expected on success
    std::string error;  // expected error text, or a part of it after '~'
  };
  // Bytes after the object are ignored. A delay of 0, a missing delay (read as 0) or a negative
  // one is refused as invalid. A non-2xx status is reported by its code only, never by the
  // server's message.
  const Case cases[] = {
      {200, R"({"delay": 42, "meanDelay": 40})", 42, ""},
      {200, R"({"delay": 7} trailing bytes)", 7, ""},
      {200, R"({"delay": 0})", 0, "clash delay prg-reality: invalid delay 0"},
      {200, R"({"delay": -4})", 0, "clash delay prg-reality: invalid delay -4"},
      {200, R"({})", 0, "clash delay prg-reality: invalid delay 0"},
      {503, R"({"message":"An error occurred in the delay test"})", 0,
       "clash delay prg-reality: HTTP 503"},
      {504, R"({"message":"Timeout"})", 0, "clash delay prg-reality: HTTP 504"},
      {404, "", 0, "clash delay prg-reality: HTTP 404"},
      {200, "<html>", 0, "json: syntax error at byte 1"},
      {200, "", 0, "~unexpected end of input"},
      {200, R"({"delay": "5"})", 0, "~cannot unmarshal string into field delay"},
      {200, R"({"delay": 5.5})", 0, "~cannot unmarshal number 5.5"},
      {200, R"([5])", 0, "~cannot unmarshal array"},
      // A valid answer longer than 8 KiB is cut and no longer decodes.
      {200, R"({"padding": ")" + std::string(9000, 'x') + R"(", "delay": 5})", 0,
       "~unexpected end of input"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body.substr(0, 60));
    Answer(k.status, k.body);
    auto d = c->ProbeDelay(Ctx(), "prg-reality", 1s);
    if (k.error.empty()) {
      ASSERT_TRUE(d.has_value()) << d.error().message();
      EXPECT_EQ(*d, k.delay);
    } else if (k.error.front() == '~') {
      ASSERT_FALSE(d.has_value());
      EXPECT_NE(d.error().message().find(k.error.substr(1)), std::string::npos)
          << d.error().message().substr(0, 300);
      EXPECT_LT(d.error().message().size(), 200u);  // never echoes the body
    } else {
      ASSERT_FALSE(d.has_value());
      EXPECT_EQ(d.error().message(), k.error);
    }
  }
  EXPECT_EQ(seen_.Last().path, "/proxies/prg-reality/delay");
  // The core is always asked to fetch kDelayCheckURL, whatever the tag.
  EXPECT_EQ(seen_.Last().url_param, kDelayCheckURL);
}

TEST_F(ClashClientTest, ProbeDelayTimeoutBounds) {
  auto c = Client();
  Answer(200, R"({"delay": 9})");
  // The timeout query is the argument held within 300 to 1500 ms, and zero or negative values take
  // 1500. So 200 ms becomes 300, 5 s becomes 1500 and 1499 ms stays 1499.
  const std::pair<std::chrono::milliseconds, std::string> queries[] = {
      {200ms, "300"}, {5s, "1500"},     {0ms, "1500"},
      {-3ms, "1500"}, {1499ms, "1499"}, {std::chrono::milliseconds(300), "300"}};
  for (const auto& [timeout, query] : queries) {
    // Only the query matters here; a loaded machine may let a 200 ms probe run out, so the
    // request is repeated until the server has seen it.
    seen_.ClearTimeoutParam();
    for (int i = 0; i < 5 && seen_.Last().timeout_param.empty(); ++i) {
      (void)c->ProbeDelay(Ctx(), "t", timeout);
    }
    EXPECT_EQ(seen_.Last().timeout_param, query) << timeout.count();
  }
}

// The deadline is the bounded timeout itself: 200 ms stays 200 ms (though the query says 300),
// 5 s becomes 1.5 s (below the client's own 3 s limit). The server's pauses sit well between.
TEST_F(ClashClientTest, ProbeDelayDeadlines) {
  auto c = Client();
  // A 600 ms pause outlasts the 200 ms probe but fits within the 1.5 s that a 5 s probe is cut to.
  Answer(200, R"({"delay": 9})", 600ms);
  auto short_probe = c->ProbeDelay(Ctx(), "t", 200ms);
  ASSERT_FALSE(short_probe.has_value());
  EXPECT_TRUE(short_probe.error().Is(Error::Kind::kTimeout)) << short_probe.error().message();
  EXPECT_EQ(seen_.Last().timeout_param, "300");
  auto long_probe = c->ProbeDelay(Ctx(), "t", 5s);
  ASSERT_TRUE(long_probe.has_value()) << long_probe.error().message();

  // 2300 ms lies past 1.5 s but below the client's 3 s limit, so only the cut to 1.5 s can produce
  // this timeout.
  Answer(200, R"({"delay": 9})", 2300ms);
  auto clamped = c->ProbeDelay(Ctx(), "t", 5s);
  ASSERT_FALSE(clamped.has_value());
  EXPECT_TRUE(clamped.error().Is(Error::Kind::kTimeout)) << clamped.error().message();

  // The caller's own deadline still wins when it is shorter.
  Answer(200, R"({"delay": 9})", 800ms);
  // The caller's 200 ms context ends before the 800 ms pause, even though the probe itself would
  // allow 1.5 s.
  auto caller = c->ProbeDelay(Ctx(200ms), "t", 5s);
  ASSERT_FALSE(caller.has_value());
  EXPECT_TRUE(caller.error().Is(Error::Kind::kTimeout));
}

TEST_F(ClashClientTest, TrafficTotals) {
  auto c = Client();
  struct Case {
    int status;
    std::string body;
    TrafficTotals totals;
    std::string error;  // a part of the expected error
  };
  // A missing total reads as 0, and a null body as both zero. 5000000000 shows that the totals are
  // 64-bit, while a fraction or a value past the int64 range is refused.
  const Case cases[] = {
      {200,
       R"({"downloadTotal": 5000000000, "uploadTotal": 7, "connections": [], "memory": 1})",
       {5000000000, 7},
       ""},
      {200, R"({"uploadTotal": 3})", {0, 3}, ""},
      {200, "null", {0, 0}, ""},
      {299, R"({"downloadTotal": 1, "uploadTotal": 2})", {1, 2}, ""},
      {300, "", {}, "clash /connections: HTTP 300"},
      {500, R"({"message":"boom"})", {}, "clash /connections: HTTP 500"},
      {200, "{\"downloadTotal\": 1,", {}, "unexpected end of input"},
      {200, R"({"downloadTotal": 1.5})", {}, "cannot unmarshal number 1.5"},
      {200, R"({"downloadTotal": 18446744073709551615})", {}, "cannot unmarshal number"},
      // A connection list over 2 MiB is skimmed, not kept: the totals after it still read.
      {200,
       R"({"connections": [")" + std::string(3 * 1024 * 1024, 'c') +
           R"("], "downloadTotal": 1, "uploadTotal": 2})",
       {1, 2},
       ""},
      // Anything else over 2 MiB is cut at the limit: the decoder meets the end of its input.
      {200,
       R"({"connections": [], "downloadTotal": 1, "padding": ")" +
           std::string(3 * 1024 * 1024, 'p') + R"(", "uploadTotal": 2})",
       {},
       "unexpected end of input"},
      // A malformed list stays malformed.
      {200, R"({"connections": [}, "downloadTotal": 1})", {}, "syntax error"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body.substr(0, 60));
    Answer(k.status, k.body);
    auto t = c->GetTrafficTotals(Ctx());
    if (k.error.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().message();
      EXPECT_EQ(t->DownloadTotal, k.totals.DownloadTotal);
      EXPECT_EQ(t->UploadTotal, k.totals.UploadTotal);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_NE(t.error().message().find(k.error), std::string::npos)
          << t.error().message().substr(0, 300);
      EXPECT_LT(t.error().message().size(), 200u);  // never echoes the body
    }
  }
  EXPECT_EQ(seen_.Last().path, "/connections");
  EXPECT_EQ(seen_.Last().method, "GET");
}

// The skimmer keeps every member but the connection list, whatever the chunk boundaries: strings
// holding quotes, brackets and the word "connections" must not confuse it.
TEST(ConnectionsSkimmerTest, KeepsEverythingButTheListAtEverySplit) {
  struct Case {
    std::string answer;
    std::string kept;  // after removing blanks
  };
  // The first case hides ], \" and the word connections inside strings of the list. The second has
  // a string valued connections and a null list. The third nests a connections member, which is
  // kept. The fourth has a malformed list whose kept text still cannot parse.
  const Case cases[] = {
      {R"({"connections": [{"id": "a\"]}", "chains": ["x", "y"], "metadata": {"host": "connections"}},
                           {"id": "b", "rule": "{[\\"}], "downloadTotal": 10, "memory": 3,
          "uploadTotal": 20})",
       R"({"connections":null,"downloadTotal":10,"memory":3,"uploadTotal":20})"},
      {R"({"downloadTotal": 1, "note": "connections", "uploadTotal": 2, "connections": null})",
       R"({"downloadTotal":1,"note":"connections","uploadTotal":2,"connections":null})"},
      {R"({"connections": [], "other": {"connections": [1]}})",
       R"({"connections":null,"other":{"connections":[1]}})"},
      {R"({"connections": [}], "downloadTotal": 1})", R"({"connections":!],"downloadTotal":1})"},
  };
  // Drops spaces and newlines outside strings only, tracking escapes so that a \" inside a string
  // does not end it.
  auto strip = [](const std::string& s) {
    std::string out;
    bool in_string = false, escaped = false;
    for (char c : s) {
      if (in_string) {
        out.push_back(c);
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
        out.push_back(c);
      } else if (c != ' ' && c != '\n') {
        out.push_back(c);
      }
    }
    return out;
  };
  for (const Case& k : cases) {
    // Every split point from 0 to the full length is tried, so each byte, inside a string, an
    // escape or the word connections, falls on a chunk boundary once. Feeding an empty piece must
    // succeed too.
    for (size_t split = 0; split <= k.answer.size(); ++split) {
      SCOPED_TRACE(k.answer.substr(0, 40) + " split at " + std::to_string(split));
      internal::ConnectionsSkimmer skim(kConnectionsBodyLimit);
      ASSERT_TRUE(skim.Feed(std::string_view(k.answer).substr(0, split)));
      ASSERT_TRUE(skim.Feed(std::string_view(k.answer).substr(split)));
      EXPECT_EQ(strip(skim.Kept()), k.kept);
    }
  }
  // The limit applies to what is kept, never to the skipped list.
  internal::ConnectionsSkimmer small(40);
  // The 1000 skipped bytes count for nothing: the kept text is 27 bytes, under the limit of 40.
  EXPECT_TRUE(small.Feed(R"({"connections": [")" + std::string(1000, 'x') + R"("], "a": 1)"));
  EXPECT_EQ(small.Kept(), R"({"connections":null, "a": 1)");
  // 27 kept bytes plus 24 more would be 51, so Feed returns false and the kept text stops at
  // exactly 40 bytes.
  EXPECT_FALSE(small.Feed(R"(, "bbbbbbbbbbbbbbbb": 2})"));
  EXPECT_EQ(small.Kept().size(), 40u);
}

// An error answer is read to its end, so the next request reuses the same connection.
TEST_F(ClashClientTest, ErrorBodiesAreDrainedAndTheConnectionReused) {
  auto c = Client();
  // Error bodies of 100 to 200 KiB must be read in full. Otherwise their unread bytes would sit in
  // front of the next response on the reused connection.
  Answer(503, std::string(200 * 1024, 'e'));
  ASSERT_FALSE(c->ProbeDelay(Ctx(), "t", 1s).has_value());
  Answer(404, std::string(100 * 1024, 'e'));
  ASSERT_FALSE(c->SwitchGroup(Ctx(), "g", "t").has_value());
  Answer(500, std::string(100 * 1024, 'e'));
  ASSERT_FALSE(c->GetTrafficTotals(Ctx()).has_value());
  Answer(200, R"({"downloadTotal": 1, "uploadTotal": 2})");
  ASSERT_TRUE(c->GetTrafficTotals(Ctx()).has_value());
  std::vector<int> ports = seen_.Last().remote_ports;
  // The four requests are the probe, the refused PUT and two traffic reads. All of them coming
  // from one client port shows the connection survived every error.
  ASSERT_EQ(ports.size(), 4u);
  for (int p : ports) EXPECT_EQ(p, ports.front());
}

TEST_F(ClashClientTest, NothingListeningAndCancellation) {
  auto nobody =
      NewClashClient("http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()), "s");
  EXPECT_FALSE(nobody->SwitchGroup(Ctx(), "vpn-auto", "t").has_value());
  EXPECT_FALSE(nobody->ProbeDelay(Ctx(), "t", 1s).has_value());
  EXPECT_FALSE(nobody->GetTrafficTotals(Ctx()).has_value());

  auto c = Client();
  auto ctx = net::Context::WithCancel(net::Context::Background());
  // A context cancelled before the call fails with the cancelled kind, not with a timeout.
  ctx->Cancel();
  auto t = c->GetTrafficTotals(ctx);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().Is(Error::Kind::kCancelled));
}

TEST(ClashSecretTest, SixtyFourLowerHexAndFresh) {
  std::string a = RotateClashSecret();
  std::string b = RotateClashSecret();
  ASSERT_EQ(a.size(), 64u);
  // The secret must be 64 lowercase hex characters, and two calls must give different values.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace lodestel::proxycore
