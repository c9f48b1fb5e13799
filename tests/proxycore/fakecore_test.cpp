// The core test double as a real child process: its control API, its proxies and its knobs.
// Later suites build on these behaviours, so they are pinned here.
#include <gtest/gtest.h>

#include <atomic>

#include <httplib.h>

#include "core_test_util.h"

namespace lodestel::testing {
namespace {

using namespace std::chrono_literals;

httplib::Headers Bearer(const std::string& secret) {
  return {{"Authorization", "Bearer " + secret}};
}

class FakecoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    origin_.server.Get("/data", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'd'), "application/octet-stream");
    });
    origin_.server.Get("/generate_204", [this](const httplib::Request&, httplib::Response& res) {
      ++checks_;
      res.status = 204;
    });
    origin_.Start();
  }

  void StartDouble(fakecore::LaunchOptions options = {}) {
    auto c = StartCore(options);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    core_ = std::move(*c);
    api_ = std::make_unique<httplib::Client>("127.0.0.1", core_.api_port);
    api_->set_read_timeout(10, 0);
  }

  json Connections() {
    auto res = api_->Get("/connections", Bearer(core_.secret));
    EXPECT_TRUE(res && res->status == 200);
    return res ? json::parse(res->body) : json();
  }

  std::atomic<int> checks_{0};  // requests the origin's check URL has seen
  LoopbackServer origin_;
  RunningCore core_;
  std::unique_ptr<httplib::Client> api_;
};

TEST_F(FakecoreTest, ControlAPIRequiresTheBearerSecret) {
  StartDouble();
  auto none = api_->Get("/version");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 401);
  auto wrong = api_->Get("/version", Bearer("other"));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 401);
  auto ok = api_->Get("/version", Bearer(core_.secret));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse(ok->body)["version"].get<std::string>().rfind("sing-box ", 0), 0u);
}

TEST_F(FakecoreTest, SelectorSwitching) {
  StartDouble();
  auto now = [&] {
    auto r = api_->Get("/proxies/vpn-auto", Bearer(core_.secret));
    return r && r->status == 200 ? json::parse(r->body)["now"].get<std::string>() : "";
  };
  EXPECT_EQ(now(), "prg-reality");  // the configured default

  struct Case {
    std::string path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/proxies/vpn-auto", R"({"name":"exit-hy2"})", 204},
      {"/proxies/no-such-group", R"({"name":"exit-hy2"})", 404},
      {"/proxies/direct", R"({"name":"exit-hy2"})", 400},     // not a selector
      {"/proxies/ai-auto", R"({"name":"msk-bridge"})", 400},  // not a member
      {"/proxies/vpn-auto", "not json", 400},
      {"/proxies/vpn-auto", "{}", 400},             // selects "": not a member
      {"/proxies/no-such-group", "not json", 404},  // the proxy is looked up first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = api_->Put(c.path, Bearer(core_.secret), c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  EXPECT_EQ(now(), "exit-hy2");
}

// As sing-box's delay handler (experimental/clashapi/proxies.go): the proxy is looked up (404)
// before the timeout is read as a signed 16-bit number (400); a timeout of zero or less answers
// 504; a plain-HTTP URL is thrown away for the built-in HTTPS one, so the origin never sees it.
TEST_F(FakecoreTest, DelayFromKnobsAndFromARealRequest) {
  StartDouble(
      {.env = {{"LODESTEL_FAKECORE_DELAYS", "prg-reality=38,exit-hy2=fail,exit-tuic=timeout"}}});
  std::string check = "https://127.0.0.1:" + std::to_string(origin_.port()) + "/generate_204";
  std::string plain = origin_.URL("/generate_204");
  struct Case {
    std::string tag;
    std::string url;
    std::string timeout;
    int status;
  };
  const Case cases[] = {
      {"prg-reality", check, "1000", 200},
      {"exit-hy2", check, "1000", 503},
      {"exit-tuic", check, "300", 504},
      {"msk-bridge", check, "1000", 200},  // a real connection to the origin
      {"msk-bridge", "https://192.0.2.1/generate_204", "1000", 503},  // never leaves loopback
      {"msk-bridge", "https://127.0.0.1:1/generate_204", "1000", 503},
      {"msk-bridge", plain, "1000", 503},  // replaced by the built-in URL, off loopback
      {"no-such-tag", check, "1000", 404},
      {"no-such-tag", check, "abc", 404},
      {"msk-bridge", check, "abc", 400},
      {"msk-bridge", check, "32767", 200},
      {"msk-bridge", check, "32768", 400},
      {"msk-bridge", check, "0", 504},
      {"msk-bridge", check, "-5", 504},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + " " + c.url);
    auto r = api_->Get(("/proxies/" + c.tag + "/delay?timeout=" + c.timeout +
                        "&url=" + httplib::detail::encode_query_param(c.url))
                           .c_str(),
                       Bearer(core_.secret));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    if (c.status == 200) {
      int delay = json::parse(r->body)["delay"];
      EXPECT_GT(delay, 0);
      if (c.tag == "prg-reality") {
        EXPECT_EQ(delay, 38);
      }
    }
  }
  EXPECT_EQ(checks_.load(), 0) << "a plain-HTTP check URL was fetched";
}

// Starts the double on the generated configuration with `interrupt_exist_connections` of
// "vpn-auto" set as given.
Result<RunningCore> StartWithInterruptFlag(bool interrupt) {
  auto core = StartCore();
  if (!core) return core;
  core->process.reset();
  std::string path = (core->dir->path() / "sing-box.json").string();
  json doc = json::parse(ReadTextFile(path));
  for (json& o : doc["outbounds"]) {
    if (o["tag"] == "vpn-auto") o["interrupt_exist_connections"] = interrupt;
  }
  WriteTextFile(path, doc.dump());
  auto p = fakecore::FakeCoreProcess::Start(path);
  if (!p) return Fail(p.error());
  core->process = std::move(*p);
  return core;
}

// A switch closes the connections still open on the old route, so the app reconnects and goes
// through the new one; selecting the current route, or a selector without the flag, leaves them.
TEST_F(FakecoreTest, SwitchInterruptsConnectionsOnTheOldRoute) {
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "interrupt_exist_connections" : "without the flag");
    auto c = StartWithInterruptFlag(flag);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    core_ = std::move(*c);
    api_ = std::make_unique<httplib::Client>("127.0.0.1", core_.api_port);
    api_->set_read_timeout(10, 0);
    auto open_tunnel = [&](RawConn& conn) {
      ASSERT_TRUE(conn.Send("CONNECT 127.0.0.1:" + std::to_string(origin_.port()) +
                            " HTTP/1.1\r\nHost: x\r\n\r\n"));
      ASSERT_EQ(conn.ReadHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
    };
    auto select = [&](const std::string& tag) {
      auto r = api_->Put("/proxies/vpn-auto", Bearer(core_.secret), json{{"name", tag}}.dump(),
                         "application/json");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 204);
    };
    const std::string request =
        "GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

    RawConn old_conn(core_.http_port);
    open_tunnel(old_conn);
    select("prg-reality");  // the current member: nothing happens
    ASSERT_EQ(Connections()["connections"].size(), 1u);

    select("exit-hy2");
    if (flag) {
      // Closed by the core: the client reads the end of the stream at once, and its request
      // goes nowhere.
      EXPECT_EQ(old_conn.ReadAll(), "");
    } else {
      json conns = Connections();
      ASSERT_EQ(conns["connections"].size(), 1u);
      EXPECT_EQ(conns["connections"][0]["chains"], json::array({"prg-reality", "vpn-auto"}));
      ASSERT_TRUE(old_conn.Send(request));
      EXPECT_EQ(old_conn.ReadHead().rfind("HTTP/1.1 200", 0), 0u);
    }

    // The app's next connection goes through the new route.
    RawConn new_conn(core_.http_port);
    open_tunnel(new_conn);
    bool through_new = false;
    json conns = Connections();
    for (const json& k : conns["connections"]) {
      through_new = through_new || k["chains"] == json::array({"exit-hy2", "vpn-auto"});
    }
    EXPECT_TRUE(through_new) << conns.dump();
    ASSERT_TRUE(new_conn.Send(request));
    EXPECT_EQ(new_conn.ReadHead().rfind("HTTP/1.1 200", 0), 0u);
  }
}

// A rule naming an outbound that does not exist loads; only its connections fail.
TEST_F(FakecoreTest, RuleToAMissingOutboundFailsPerConnection) {
  auto c = StartCore();
  ASSERT_TRUE(c.has_value()) << c.error().message();
  std::string path = (c->dir->path() / "sing-box.json").string();
  c->process.reset();
  json doc = json::parse(ReadTextFile(path));
  doc["route"]["rules"].push_back({{"port", json::array({origin_.port()})}, {"outbound", "ghost"}});
  WriteTextFile(path, doc.dump());
  auto p = fakecore::FakeCoreProcess::Start(path);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  RawConn conn(c->http_port);
  ASSERT_TRUE(
      conn.Send("CONNECT 127.0.0.1:" + std::to_string(origin_.port()) + " HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(conn.ReadHead().rfind("HTTP/1.1 502", 0), 0u);
}

TEST_F(FakecoreTest, HTTPProxyCountsPlainRequestBytes) {
  StartDouble();
  RawConn c(core_.http_port);
  ASSERT_TRUE(c.connected());
  std::string request = "GET " + origin_.URL("/data") +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: keep-alive\r\n\r\n";
  ASSERT_TRUE(c.Send(request));
  std::string response = c.ReadAll();
  EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response.substr(0, 200);
  EXPECT_NE(response.find(std::string(100000, 'd')), std::string::npos);

  json conns = Connections();
  EXPECT_EQ(conns["downloadTotal"].get<std::uint64_t>(), response.size());
  EXPECT_GT(conns["uploadTotal"].get<std::uint64_t>(), 0u);
}

TEST_F(FakecoreTest, HTTPConnectTunnelIsTrackedWhileOpen) {
  StartDouble();
  RawConn c(core_.http_port);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("CONNECT 127.0.0.1:" + std::to_string(origin_.port()) +
                     " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.ReadHead(), "HTTP/1.1 200 Connection established\r\n\r\n");

  json during = Connections();
  ASSERT_EQ(during["connections"].size(), 1u);
  EXPECT_EQ(during["connections"][0]["chains"], json::array({"prg-reality", "vpn-auto"}));
  EXPECT_EQ(during["connections"][0]["metadata"]["type"], "HTTP");

  std::string request = "GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(c.Send(request));
  std::string response = c.ReadAll();
  EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u);
  json after = Connections();
  EXPECT_EQ(after["uploadTotal"].get<std::uint64_t>(), request.size());
  EXPECT_EQ(after["downloadTotal"].get<std::uint64_t>(), response.size());
}

std::string SocksConnect(RawConn& c, const std::string& host, int port) {
  if (!c.Send(std::string("\x05\x01\x00", 3)) || c.Read(2) != std::string("\x05\x00", 2)) {
    return "greeting failed";
  }
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  c.Send(req);
  return c.Read(10);
}

TEST_F(FakecoreTest, SocksConnectRelaysAndCounts) {
  StartDouble();
  RawConn c(core_.socks_port);
  ASSERT_TRUE(c.connected());
  std::string reply = SocksConnect(c, "localhost", origin_.port());
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[1], 0);
  std::string request = "GET /data HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(c.Send(request));
  std::string response = c.ReadAll();
  EXPECT_NE(response.find(std::string(100000, 'd')), std::string::npos);
  json conns = Connections();
  EXPECT_EQ(conns["uploadTotal"].get<std::uint64_t>(), request.size());
  EXPECT_EQ(conns["downloadTotal"].get<std::uint64_t>(), response.size());
}

TEST_F(FakecoreTest, RefusalsFollowRulesAndStayOnLoopback) {
  StartDouble();
  {
    RawConn c(core_.http_port);
    c.Send("CONNECT 127.0.0.1:7 HTTP/1.1\r\n\r\n");  // the first rule rejects port 7
    EXPECT_EQ(c.ReadHead().rfind("HTTP/1.1 403", 0), 0u);
  }
  {
    RawConn c(core_.http_port);
    c.Send("CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.ReadHead().rfind("HTTP/1.1 403", 0), 0u);
  }
  {
    RawConn c(core_.http_port);
    c.Send("CONNECT 127.0.0.1:1 HTTP/1.1\r\n\r\n");  // nothing listens there
    EXPECT_EQ(c.ReadHead().rfind("HTTP/1.1 502", 0), 0u);
  }
  {
    RawConn c(core_.socks_port);
    std::string reply = SocksConnect(c, "127.0.0.1", 7);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(reply[1], 2);  // not allowed by ruleset
  }
  {
    RawConn c(core_.http_port);
    c.Send("GET /relative HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.ReadHead().rfind("HTTP/1.1 400", 0), 0u);
  }
  EXPECT_EQ(Connections()["connections"].size(), 0u);
}

TEST_F(FakecoreTest, RefusesABadConfigurationLikeRun) {
  TempDir dir;
  std::string path = (dir.path() / "sing-box.json").string();
  WriteTextFile(path, R"({"outbounds": [{"type": "direct", "tag": "a"},
                                        {"type": "direct", "tag": "a"}]})");
  auto p = fakecore::FakeCoreProcess::Start(path);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().message().find("status 1"), std::string::npos) << p.error().message();
  EXPECT_NE(p.error().message().find("duplicate outbound/endpoint tag: a"), std::string::npos);
}

TEST_F(FakecoreTest, StopRequestEndsTheRun) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine's GenerateConsoleCtrlEvent fails (invalid handle) for a program started "
                    "from a pipe, so no Ctrl+Break reaches the double";
  }
  StartDouble();
  auto code = core_.process->Terminate();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 0);
}

TEST_F(FakecoreTest, ExitAfterEndsTheRunWithFailure) {
  auto c = StartCore({.env = {{"LODESTEL_FAKECORE_EXIT_AFTER", "0.2"}}});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  auto exited = c->process->Wait(20s);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(*exited, 1);
}

TEST_F(FakecoreTest, IgnoreSigtermKeepsRunning) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine's GenerateConsoleCtrlEvent fails (invalid handle) for a program started "
                    "from a pipe, so no Ctrl+Break reaches the double";
  }
  StartDouble({.env = {{"LODESTEL_FAKECORE_IGNORE_SIGTERM", "1"}}});
  auto code = core_.process->Terminate(300ms);
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(code.error().Is(Error::Kind::kTimeout)) << code.error().message();
  EXPECT_EQ(api_->Get("/version", Bearer(core_.secret))->status, 200);
}

TEST_F(FakecoreTest, StartDelayAndNoAPI) {
  StartDouble({.env = {{"LODESTEL_FAKECORE_START_DELAY_MS", "3000"}}, .wait_ready = false});
  // The proxies are up at once; the control API only after the delay.
  ASSERT_TRUE(core_.process->WaitInboundsReady(20s).has_value());
  RawConn proxy_conn(core_.http_port);
  EXPECT_TRUE(proxy_conn.connected());
  EXPECT_FALSE(api_->Get("/version", Bearer(core_.secret)));
  ASSERT_TRUE(core_.process->WaitReady(20s).has_value());
  EXPECT_EQ(api_->Get("/version", Bearer(core_.secret))->status, 200);

  auto c = StartCore({.env = {{"LODESTEL_FAKECORE_NO_API", "1"}}});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  httplib::Client none("127.0.0.1", c->api_port);
  EXPECT_FALSE(none.Get("/version", Bearer(c->secret)));
  RawConn proxy(c->http_port);
  EXPECT_TRUE(proxy.connected());
}

TEST_F(FakecoreTest, WrongAnswerModes) {
  struct Case {
    const char* mode;
    std::string path;
    int status;
    bool json_body;
  };
  const Case cases[] = {
      {"garbage", "/connections", 200, false},
      {"status", "/version", 500, true},
      {"oversize", "/connections", 200, true},
      {"zero", "/proxies/prg-reality/delay?timeout=500&url=x", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto core = StartCore({.env = {{"LODESTEL_FAKECORE_WRONG_ANSWERS", c.mode}}});
    ASSERT_TRUE(core.has_value()) << core.error().message();
    httplib::Client cli("127.0.0.1", core->api_port);
    EXPECT_EQ(cli.Get("/version")->status, 401);  // the secret is still checked first
    auto r = cli.Get(c.path.c_str(), Bearer(core->secret));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    json body = ParseJsonLenient(r->body);
    EXPECT_EQ(!body.is_discarded(), c.json_body);
    if (std::string(c.mode) == "oversize") {
      EXPECT_GT(r->body.size(), 2u * 1024 * 1024);
    }
    if (std::string(c.mode) == "zero") {
      EXPECT_EQ(body["delay"], 0);
    }
  }
}

}  // namespace
}  // namespace lodestel::testing
