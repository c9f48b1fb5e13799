// The core test double as a real child process: its control API, its proxies and its knobs.
// Later suites build on these behaviours, so they are pinned here.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include <httplib.h>

#include "core_test_util.h"
#include "proxycore/clash_client.h"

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

  void StartDouble(fakecore::LaunchOptions options = {},
                   const std::function<void(json&)>& edit = {}) {
    auto c = StartCore(options, "test-secret", "prg-reality", 0, 0, 0, edit);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    core_ = std::move(*c);
    ConnectAPI();
  }

  void ConnectAPI() {
    api_ = std::make_unique<httplib::Client>("127.0.0.1", core_.api_port);
    api_->set_read_timeout(10, 0);
  }

  // Points the outbound's server at a loopback port.
  static void ServeOutboundAt(json& doc, std::string_view tag, int port) {
    json* o = OutboundOf(doc, tag);
    ASSERT_NE(o, nullptr) << tag;
    (*o)["server"] = "127.0.0.1";
    (*o)["server_port"] = port;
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
// msk-bridge's server is the origin, so the double reaches it before measuring.
TEST_F(FakecoreTest, DelayFromKnobsAndFromARealRequest) {
  StartDouble(
      {.env = {{"LODESTEL_FAKECORE_DELAYS", "prg-reality=38,exit-hy2=fail,exit-tuic=timeout"}}},
      [this](json& doc) { ServeOutboundAt(doc, "msk-bridge", origin_.port()); });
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
  return StartCore({}, "test-secret", "prg-reality", 0, 0, 0, [interrupt](json& doc) {
    if (json* o = OutboundOf(doc, "vpn-auto")) (*o)["interrupt_exist_connections"] = interrupt;
  });
}

// A switch closes the connections still open on the old route, so the app reconnects and goes
// through the new one; selecting the current route, or a selector without the flag, leaves them.
// Like sing-box 1.12 and 1.13, a selector switch leaves the connections that came in through a
// listener on the old member, whatever interrupt_exist_connections says; the client's switch
// closes them itself, and only those.
TEST_F(FakecoreTest, SwitchLeavesOldConnectionsForTheClientToClose) {
  for (bool flag : {true, false}) {
    SCOPED_TRACE(flag ? "interrupt_exist_connections" : "without the flag");
    auto c = StartWithInterruptFlag(flag);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    core_ = std::move(*c);
    ConnectAPI();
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
    select("exit-hy2");
    json conns = Connections();
    ASSERT_EQ(conns["connections"].size(), 1u);
    EXPECT_EQ(conns["connections"][0]["chains"], json::array({"prg-reality", "vpn-auto"}));

    // The next connection goes through the new route.
    RawConn new_conn(core_.http_port);
    open_tunnel(new_conn);
    conns = Connections();
    ASSERT_EQ(conns["connections"].size(), 2u);

    // The client's switch to the member already selected closes only the old route's one.
    proxycore::ClashClient client(core_.BaseURL(), core_.secret);
    ASSERT_TRUE(client.SwitchGroup(net::Context::Background(), "vpn-auto", "exit-hy2"));
    EXPECT_EQ(old_conn.ReadAll(), "");
    // A closed connection leaves the list once its relay has ended, as in sing-box: a moment
    // after the close, not with it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      conns = Connections();
      if (conns["connections"].size() <= 1 || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(conns["connections"].size(), 1u) << conns.dump();
    EXPECT_EQ(conns["connections"][0]["chains"], json::array({"exit-hy2", "vpn-auto"}));
    ASSERT_TRUE(new_conn.Send(request));
    EXPECT_EQ(new_conn.ReadHead().rfind("HTTP/1.1 200", 0), 0u);
  }
}

// A rule naming an outbound that does not exist loads; only its connections fail.
TEST_F(FakecoreTest, RuleToAMissingOutboundFailsPerConnection) {
  StartDouble({}, [this](json& doc) {
    doc["route"]["rules"].push_back(
        {{"port", json::array({origin_.port()})}, {"outbound", "ghost"}});
  });
  RawConn conn(core_.http_port);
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
  core_.AdoptPorts();
  RawConn proxy_conn(core_.http_port);
  EXPECT_TRUE(proxy_conn.connected());
  EXPECT_EQ(core_.api_port, 0) << "the control API listened before the delay";
  ASSERT_TRUE(core_.process->WaitReady(20s).has_value());
  core_.AdoptPorts();
  ConnectAPI();
  EXPECT_EQ(api_->Get("/version", Bearer(core_.secret))->status, 200);

  auto c = StartCore({.env = {{"LODESTEL_FAKECORE_NO_API", "1"}}});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->api_port, 0) << "the control API listened";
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

// A UDP socket that takes datagrams and never answers, as a QUIC server does with one it cannot
// read.
class SilentUDPServer {
 public:
  SilentUDPServer() : fd_((StartSockets(), socket(AF_INET, SOCK_DGRAM, 0))) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    SockLen len = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentUDPServer() { CloseSocket(fd_); }
  SilentUDPServer(const SilentUDPServer&) = delete;
  SilentUDPServer& operator=(const SilentUDPServer&) = delete;
  int port() const { return port_; }

 private:
  TestSocket fd_;
  int port_ = 0;
};

// A TCP listener that never accepts, with a backlog of 0 already taken by one connection: the
// system drops every further SYN, so a connection attempt is never answered.
class UnansweredTCPServer {
 public:
  UnansweredTCPServer() : listener_((StartSockets(), socket(AF_INET, SOCK_STREAM, 0))) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    listen(listener_, 0);
    SockLen len = sizeof(a);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    filler_ = std::make_unique<RawConn>(port_);
  }
  ~UnansweredTCPServer() {
    filler_.reset();
    CloseSocket(listener_);
  }
  UnansweredTCPServer(const UnansweredTCPServer&) = delete;
  UnansweredTCPServer& operator=(const UnansweredTCPServer&) = delete;
  int port() const { return port_; }
  bool queue_full() const { return filler_->connected(); }

 private:
  TestSocket listener_;
  std::unique_ptr<RawConn> filler_;
  int port_ = 0;
};

// A delay test goes through the outbound, as the real core's does: through a group to its
// current member (followed down), `direct` straight to the check URL, a protocol outbound first
// to its server. A server that refuses (TCP), that answers a datagram with port unreachable
// (QUIC protocols), or that lies off loopback fails the probe (503); one that never answers a
// connection attempt times it out (504). The knob's answers still come first.
TEST_F(FakecoreTest, DelayTestGoesThroughTheOutbound) {
  if (testing::RunningUnderWine()) {
    GTEST_SKIP() << "under Wine a request to the double's API times out in one of these rows; "
                    "not yet told apart (Linux runs them all)";
  }
  SilentUDPServer quic;
  UnansweredTCPServer unanswered;
  ASSERT_TRUE(unanswered.queue_full());
  constexpr int kClosedPort = 1;  // nothing listens there, TCP or UDP
  const std::string check =
      "https://127.0.0.1:" + std::to_string(origin_.port()) + "/generate_204";
  StartDouble({.env = {{"LODESTEL_FAKECORE_DELAYS", "yc-vision-ozon=38"},
                       {"LODESTEL_FAKECORE_CHECK_URL", check}}},
              [&](json& doc) {
                ServeOutboundAt(doc, "prg-reality", origin_.port());
                ServeOutboundAt(doc, "yc-xhttp-max", kClosedPort);
                ServeOutboundAt(doc, "exit-reality-max", unanswered.port());
                ServeOutboundAt(doc, "exit-hy2", quic.port());
                ServeOutboundAt(doc, "exit-tuic", kClosedPort);
                json distant = *OutboundOf(doc, "prg-reality");
                distant["tag"] = "far-exit";
                distant["server"] = "198.51.100.7";
                doc["outbounds"].push_back(distant);
                doc["outbounds"].push_back({{"type", "selector"},
                                            {"tag", "nested"},
                                            {"outbounds", json::array({"vpn-auto", "direct"})}});
              });
  struct Case {
    std::string tag;
    std::string vpn_auto_now;  // what vpn-auto selects first ("" leaves it)
    std::string timeout;
    int status;
  };
  const Case cases[] = {
      {"prg-reality", "", "2000", 200},
      {"direct", "", "2000", 200},
      {"exit-hy2", "", "2000", 200},           // the datagram met silence, not a refusal
      {"yc-xhttp-max", "", "2000", 503},       // TCP refused
      {"exit-tuic", "", "2000", 503},          // UDP port unreachable
      {"msk-bridge", "", "2000", 503},         // msk.example.net: off loopback
      {"far-exit", "", "2000", 503},           // 198.51.100.7: off loopback
      {"exit-reality-max", "", "300", 504},    // never answered
      {"yc-vision-ozon", "", "2000", 200},     // the knob, for a server off loopback
      {"vpn-auto", "prg-reality", "2000", 200},
      {"vpn-auto", "yc-xhttp-max", "2000", 503},
      {"nested", "exit-tuic", "2000", 503},    // nested -> vpn-auto -> exit-tuic
      {"nested", "exit-hy2", "2000", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag + (c.vpn_auto_now.empty() ? "" : " via " + c.vpn_auto_now));
    if (!c.vpn_auto_now.empty()) {
      auto sel = api_->Put("/proxies/vpn-auto", Bearer(core_.secret),
                           json{{"name", c.vpn_auto_now}}.dump(), "application/json");
      ASSERT_TRUE(sel);
      ASSERT_EQ(sel->status, 204);
    }
    auto r = api_->Get(("/proxies/" + c.tag + "/delay?timeout=" + c.timeout +
                        "&url=" + httplib::detail::encode_query_param(check))
                           .c_str(),
                       Bearer(core_.secret));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body << core_.process->Stderr();
    if (c.status == 200) {
      int delay = json::parse(r->body)["delay"];
      EXPECT_EQ(delay == 38, c.tag == "yc-vision-ozon") << delay;
      EXPECT_GT(delay, 0);
    }
  }
}

// sing-box's check builds every object but starts none: a selector default that is not a
// member, a member that does not exist and an unknown route.final pass it, and only run fails,
// with the real core's words.
TEST_F(FakecoreTest, StartTimeRefusalsComeFromRunNotCheck) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string refusal;  // "" when run serves
  };
  const Case cases[] = {
      {"generated", {}, ""},
      {"default not a member",
       [](json& d) { (*OutboundOf(d, "vpn-auto"))["default"] = "ghost"; },
       "start service: start outbound/selector[vpn-auto]: default outbound not found: ghost"},
      {"missing member",
       [](json& d) { (*OutboundOf(d, "ai-auto"))["outbounds"].push_back("ghost"); },
       "start service: dependency[ghost] not found for outbound[ai-auto]"},
      {"unknown final", [](json& d) { d["route"]["final"] = "ghost"; },
       "start service: default outbound not found: ghost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = StartCore({.command = "check", .env = {}, .wait_ready = false}, "test-secret",
                             "prg-reality", 0, 0, 0, c.edit);
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    auto code = checked->process->Wait(20s);
    ASSERT_TRUE(code.has_value()) << code.error().message();
    EXPECT_EQ(*code, 0) << checked->process->Stderr();

    auto ran = fakecore::FakeCoreProcess::Start(checked->ConfigPath());
    if (c.refusal.empty()) {
      EXPECT_TRUE(ran.has_value()) << ran.error().message();
      continue;
    }
    ASSERT_FALSE(ran.has_value());
    EXPECT_NE(ran.error().message().find("status 1"), std::string::npos) << ran.error().message();
    // The whole line: "\n", or "\r\n" from a Windows console stream.
    const std::string& said = ran.error().message();
    const size_t at = said.find("FATAL[0000] " + c.refusal);
    ASSERT_NE(at, std::string::npos) << said;
    const size_t end = at + 12 + c.refusal.size();
    EXPECT_TRUE(end < said.size() && (said[end] == '\n' || said[end] == '\r')) << said;
  }
}

// The real core's router answers a path it does not know 404 before any authentication (which
// wraps only its known routes), and another method on a plain route 405. JSON answers are
// application/json with json.Encoder's newline; the proxy lists are written raw and sniffed as
// text.
TEST_F(FakecoreTest, RoutingAndFramingFollowTheRealRouter) {
  StartDouble();
  const std::string not_found = "404 page not found\n";
  const std::string text = "text/plain; charset=utf-8";
  const std::string unauthorized = "{\"message\":\"Unauthorized\"}\n";
  struct Case {
    std::string method;
    std::string path;
    bool auth;
    int status;
    std::string content_type;
    std::string body;  // compared whole unless empty
  };
  const Case cases[] = {
      {"GET", "/nope", false, 404, text, not_found},
      {"GET", "/nope", true, 404, text, not_found},
      {"GET", "/proxiesX", false, 404, text, not_found},
      {"GET", "/proxies/prg-reality/a/b", false, 401, "application/json", unauthorized},
      {"GET", "/proxies/prg-reality/a/b", true, 404, text, not_found},
      {"GET", "/configs", false, 401, "application/json", unauthorized},  // real, not served
      {"GET", "/configs", true, 404, text, not_found},
      {"PUT", "/version", false, 405, "", ""},
      {"GET", "/version", false, 401, "application/json", unauthorized},
      {"GET", "/version", true, 200, "application/json", ""},
      {"GET", "/connections", true, 200, "application/json", ""},
      {"GET", "/proxies", true, 200, text, ""},
      {"GET", "/proxies/prg-reality", true, 200, text, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + (c.auth ? " with the secret" : ""));
    httplib::Headers h = c.auth ? Bearer(core_.secret) : httplib::Headers{};
    auto r =
        c.method == "GET" ? api_->Get(c.path.c_str(), h) : api_->Put(c.path.c_str(), h, "", "");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->get_header_value("Content-Type"), c.content_type);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    if (c.status == 200) {
      EXPECT_EQ(!r->body.empty() && r->body.back() == '\n', c.content_type == "application/json")
          << r->body;
      EXPECT_FALSE(json::parse(r->body).is_discarded());
    }
  }
}

// Go's net/http sends a body that outgrows its 2 KiB buffer chunked, without Content-Length; the
// product's client reads the totals from such a /connections answer as from a short one.
TEST_F(FakecoreTest, LargeAnswersArriveChunked) {
  StartDouble();
  auto head_of = [&](const std::string& path) {
    RawConn c(core_.api_port);
    c.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
           core_.secret + "\r\nConnection: close\r\n\r\n");
    return c.ReadHead();
  };
  std::string small = head_of("/connections");
  EXPECT_NE(small.find("Content-Length: "), std::string::npos) << small;
  EXPECT_EQ(small.find("Transfer-Encoding"), std::string::npos) << small;

  // Open tunnels (and move some bytes) until the list outgrows the buffer.
  std::vector<std::unique_ptr<RawConn>> tunnels;
  while (Connections().dump().size() <= 2048 && tunnels.size() < 64) {
    auto t = std::make_unique<RawConn>(core_.http_port);
    ASSERT_TRUE(t->Send("CONNECT 127.0.0.1:" + std::to_string(origin_.port()) +
                        " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(t->ReadHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
    ASSERT_TRUE(t->Send("GET /generate_204 HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(t->ReadHead().rfind("HTTP/1.1 204", 0), 0u);
    tunnels.push_back(std::move(t));
  }
  json expected = Connections();
  ASSERT_GT(expected.dump().size(), 2048u);
  std::string large = head_of("/connections");
  EXPECT_NE(large.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << large;
  EXPECT_EQ(large.find("Content-Length"), std::string::npos) << large;

  auto clash = proxycore::NewClashClient(core_.BaseURL(), core_.secret);
  auto totals = clash->GetTrafficTotals(net::Context::WithTimeout(net::Context::Background(), 10s));
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_GT(totals->DownloadTotal, 0);
  EXPECT_EQ(totals->DownloadTotal, expected["downloadTotal"].get<std::int64_t>());
  EXPECT_EQ(totals->UploadTotal, expected["uploadTotal"].get<std::int64_t>());
}

// /traffic streams one line a second with the bytes moved since the line before.
TEST_F(FakecoreTest, TrafficStreamsTheBytesOfEachSecond) {
  StartDouble();
  httplib::Client cli("127.0.0.1", core_.api_port);
  cli.set_read_timeout(10, 0);
  const std::regex line_shape(R"(\{"up":\d+,"down":\d+\})");
  std::string pending;
  int lines = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  size_t request_size = 0;
  size_t response_size = 0;
  cli.Get("/traffic", Bearer(core_.secret), [&](const char* data, size_t n) {
    pending.append(data, n);
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      std::string line = pending.substr(0, nl);
      EXPECT_TRUE(std::regex_match(line, line_shape)) << line;
      json j = json::parse(line);
      up += j["up"].get<std::uint64_t>();
      down += j["down"].get<std::uint64_t>();
      ++lines;
    }
    // After the first line (the stream is open and counting), move bytes through a tunnel, where
    // both directions are counted byte for byte.
    if (lines > 0 && response_size == 0) {
      RawConn c(core_.http_port);
      c.Send("CONNECT 127.0.0.1:" + std::to_string(origin_.port()) + " HTTP/1.1\r\n\r\n");
      EXPECT_EQ(c.ReadHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
      std::string request = "GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
      EXPECT_TRUE(c.Send(request));
      request_size = request.size();
      response_size = c.ReadAll().size();
    }
    return lines < 8 && (response_size == 0 || down < response_size);
  });
  EXPECT_GT(response_size, 100000u);
  EXPECT_EQ(down, response_size);
  EXPECT_EQ(up, request_size);
}

}  // namespace
}  // namespace lodestel::testing
