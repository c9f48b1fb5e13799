// ClashClient against the core test double running the generated configuration: the path the
// connect sequence, channel switches, re-probes and the traffic loop take.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core_test_util.h"
#include "proxycore/clash_client.h"

namespace lodestel::proxycore {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::RawConn;
using testing::RunningCore;
using testing::StartCore;

// Builds a fresh deadline for each call, so one slow call cannot eat into another's time. Tests
// pass a shorter one where a refusal is expected to come quickly.
net::ContextPtr Ctx(std::chrono::milliseconds d = 10s) {
  return net::Context::WithTimeout(net::Context::Background(), d);
}

// Reads the group's current member straight from the core's control API, apart from ClashClient,
// so a switch is judged by what the core itself reports. A failed request or a non-200 status
// gives the empty string, which matches no expected member.
std::string Now(const RunningCore& core, const std::string& group) {
  httplib::Client cli("127.0.0.1", core.api_port);
  auto r = cli.Get(("/proxies/" + group).c_str(), {{"Authorization", "Bearer " + core.secret}});
  return r && r->status == 200 ? json::parse(r->body)["now"].get<std::string>() : "";
}

class ClashClientCoreTest : public ::testing::Test {
 protected:
  // The origin answers a 204 check path and a 50000-byte body. The traffic check pulls that body
  // through the core, so the download count is large and exact.
  void SetUp() override {
    origin_.server.Get("/generate_204",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    origin_.server.Get("/data", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(50000, 'd'), "application/octet-stream");
    });
    origin_.Start();
  }

  LoopbackServer origin_;
};

// The fixed ports of the product, as the connect sequence uses them.
TEST_F(ClashClientCoreTest, ConnectFlowOnTheFixedPorts) {
  // The three ports are the product constants, which is why the client's base URL below can be
  // written out by hand. The secret is a fresh one from RotateClashSecret.
  auto core = StartCore({}, RotateClashSecret(), "exit-hy2", kClashAPIPort, kHTTPInboundPort,
                        kSOCKSInboundPort);
  ASSERT_TRUE(core.has_value()) << core.error().message();
  auto clash = NewClashClient("http://127.0.0.1:19091/", core->secret);
  // The trailing slash given to NewClashClient is trimmed from the base URL.
  EXPECT_EQ(clash->BaseURL(), "http://127.0.0.1:19091");

  // Deadlines here are generous: the point is the flow, not the timing.
  EXPECT_TRUE(clash->IsReady(Ctx()));
  EXPECT_EQ(Now(*core, "vpn-auto"), "exit-hy2");  // the configuration's default
  ASSERT_TRUE(clash->SwitchGroup(Ctx(), kVPNGroupTag, "msk-bridge").has_value());
  EXPECT_EQ(Now(*core, "vpn-auto"), "msk-bridge");

  auto before = clash->GetTrafficTotals(Ctx());
  ASSERT_TRUE(before.has_value()) << before.error().message();
  // Totals start at zero because no traffic has passed through this freshly started core.
  EXPECT_EQ(before->DownloadTotal, 0);
  EXPECT_EQ(before->UploadTotal, 0);

  // Traffic through the HTTP listener shows up in the totals, byte for byte.
  RawConn c(kHTTPInboundPort);
  // A CONNECT to the loopback origin opens a tunnel through the HTTP inbound. Only the bytes sent
  // and read after it are expected in the totals.
  ASSERT_TRUE(c.Send("CONNECT 127.0.0.1:" + std::to_string(origin_.port()) + " HTTP/1.1\r\n\r\n"));
  ASSERT_EQ(c.ReadHead(), "HTTP/1.1 200 Connection established\r\n\r\n");
  std::string request = "GET /data HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(c.Send(request));
  // Connection: close makes the origin end the stream, so ReadAll returns the whole response,
  // headers and body.
  std::string response = c.ReadAll();
  ASSERT_NE(response.find(std::string(50000, 'd')), std::string::npos);

  auto after = clash->GetTrafficTotals(Ctx());
  ASSERT_TRUE(after.has_value()) << after.error().message();
  // Upload equals exactly the GET request and download exactly the bytes read back, so the CONNECT
  // exchange itself is not counted.
  EXPECT_EQ(after->UploadTotal, static_cast<std::int64_t>(request.size()));
  EXPECT_EQ(after->DownloadTotal, static_cast<std::int64_t>(response.size()));
}

TEST_F(ClashClientCoreTest, WrongSecretIsRefused) {
  auto core = StartCore();
  ASSERT_TRUE(core.has_value()) << core.error().message();
  // The core accepts only its own secret. IsReady folds the 401 into false, while the other calls
  // report it with the route in the message.
  auto clash = NewClashClient(core->BaseURL(), "not-the-secret");
  EXPECT_FALSE(clash->IsReady(Ctx()));
  auto sw = clash->SwitchGroup(Ctx(), "vpn-auto", "exit-hy2");
  ASSERT_FALSE(sw.has_value());
  EXPECT_EQ(sw.error().message(), "clash switch vpn-auto->exit-hy2: HTTP 401");
  auto t = clash->GetTrafficTotals(Ctx());
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "clash /connections: HTTP 401");
}

TEST_F(ClashClientCoreTest, SwitchRefusals) {
  auto core = StartCore();
  ASSERT_TRUE(core.has_value()) << core.error().message();
  auto clash = NewClashClient(core->BaseURL(), core->secret);
  // Each row holds a group, a target member and the exact error. An unknown member, a member of
  // another group, and the group named direct get 400, while a group that does not exist gets 404.
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"vpn-auto", "ghost", "clash switch vpn-auto->ghost: HTTP 400"},
      {"ai-auto", "msk-bridge", "clash switch ai-auto->msk-bridge: HTTP 400"},
      {"direct", "exit-hy2", "clash switch direct->exit-hy2: HTTP 400"},
      {"no-group", "exit-hy2", "clash switch no-group->exit-hy2: HTTP 404"},
  };
  for (const auto& [group, tag, error] : cases) {
    auto st = clash->SwitchGroup(Ctx(), group, tag);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), error);
  }
  // None of the refused switches changed anything: vpn-auto is still on prg-reality, the member it
  // started with.
  EXPECT_EQ(Now(*core, "vpn-auto"), "prg-reality");
}

TEST_F(ClashClientCoreTest, ProbeDelayThroughTheCore) {
  // The double fetches the loopback origin in place of the public check URL, through an outbound
  // whose server is the origin (msk-bridge) or a closed port (yc-xhttp-max).
  auto core = StartCore(
      {.env = {{"LODESTEL_FAKECORE_DELAYS", "prg-reality=38,exit-hy2=fail,exit-tuic=timeout"},
               {"LODESTEL_FAKECORE_CHECK_URL", origin_.URL("/generate_204")}}},
      "test-secret", "prg-reality", 0, 0, 0, [this](json& doc) {
        // The callback edits two outbounds of the generated configuration before the core starts.
        // msk-bridge points at the loopback origin, so its probe really fetches something, and
        // yc-xhttp-max points at port 1, where the test expects nothing to answer.
        for (auto [tag, port] : {std::pair{"msk-bridge", origin_.port()},
                                 std::pair{"yc-xhttp-max", 1}}) {
          json* o = testing::OutboundOf(doc, tag);
          // ASSERT inside the lambda only returns from the lambda, so a missing outbound fails the
          // test while the loop goes on to the next tag.
          ASSERT_NE(o, nullptr) << tag;
          (*o)["server"] = "127.0.0.1";
          (*o)["server_port"] = port;
        }
      });
  ASSERT_TRUE(core.has_value()) << core.error().message();
  auto clash = NewClashClient(core->BaseURL(), core->secret);

  auto prg = clash->ProbeDelay(Ctx(), "prg-reality", 1500ms);
  ASSERT_TRUE(prg.has_value()) << prg.error().message();
  // prg-reality's delay comes from the LODESTEL_FAKECORE_DELAYS setting, so the client must report
  // exactly 38.
  EXPECT_EQ(*prg, 38);

  auto real = clash->ProbeDelay(Ctx(), "msk-bridge", 1500ms);
  ASSERT_TRUE(real.has_value()) << real.error().message();
  // A real fetch through the core can only be checked as positive, not for an exact value.
  EXPECT_GT(*real, 0);

  for (const char* tag : {"exit-hy2", "yc-xhttp-max"}) {  // the knob's failure, a dead server
    auto failed = clash->ProbeDelay(Ctx(), tag, 1500ms);
    ASSERT_FALSE(failed.has_value());
    // The setting's forced failure and the dead server both come back as 503, which the client
    // reports together with the tag.
    EXPECT_EQ(failed.error().message(), "clash delay " + std::string(tag) + ": HTTP 503");
  }

  auto unknown = clash->ProbeDelay(Ctx(), "ghost", 1500ms);
  ASSERT_FALSE(unknown.has_value());
  // The core answers 404 for a tag it does not know.
  EXPECT_EQ(unknown.error().message(), "clash delay ghost: HTTP 404");

  // The core would wait 300 ms before its 504; the client gives up at 200 ms.
  auto slow = clash->ProbeDelay(Ctx(), "exit-tuic", 200ms);
  ASSERT_FALSE(slow.has_value());
  // The client's own deadline fires first, so the error has the timeout kind rather than carrying
  // an HTTP status.
  EXPECT_TRUE(slow.error().Is(Error::Kind::kTimeout)) << slow.error().message();
}

TEST_F(ClashClientCoreTest, WrongAnswersGiveTheExactErrors) {
  struct Case {
    const char* mode;
    bool ready;
    std::string switch_error;  // "" for success
    std::string delay_error;
    std::string traffic_error;  // "" for success with zero totals
  };
  // In each mode the double answers every route the same wrong way. A switch fails only on the
  // status of its PUT, so garbage, oversize and zero all let it succeed. Delay and traffic fail on
  // decoding, except in zero, where only a delay of 0 is refused and totals of 0 are accepted.
  const Case cases[] = {
      {"garbage", true, "", "json: syntax error at byte 1", "json: syntax error at byte 1"},
      {"status", false, "clash switch vpn-auto->exit-hy2: HTTP 500",
       "clash delay prg-reality: HTTP 500", "clash /connections: HTTP 500"},
      {"oversize", true, "", "json: unexpected end of input", "json: unexpected end of input"},
      {"zero", true, "", "clash delay prg-reality: invalid delay 0", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    // The mode is fixed by the environment at start, so each case needs its own core.
    auto core = StartCore({.env = {{"LODESTEL_FAKECORE_WRONG_ANSWERS", k.mode}}});
    ASSERT_TRUE(core.has_value()) << core.error().message();
    auto clash = NewClashClient(core->BaseURL(), core->secret);
    EXPECT_EQ(clash->IsReady(Ctx()), k.ready);
    auto sw = clash->SwitchGroup(Ctx(), "vpn-auto", "exit-hy2");
    EXPECT_EQ(sw.has_value() ? "" : sw.error().message(), k.switch_error);
    auto d = clash->ProbeDelay(Ctx(), "prg-reality", 1s);
    // No mode yields a usable delay, not even zero, which is refused as invalid.
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), k.delay_error);
    auto t = clash->GetTrafficTotals(Ctx());
    if (k.traffic_error.empty()) {
      ASSERT_TRUE(t.has_value()) << t.error().message();
      EXPECT_EQ(t->DownloadTotal, 0);
      EXPECT_EQ(t->UploadTotal, 0);
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message(), k.traffic_error);
    }
  }
}

// The control API on the product's fixed port (known before the double listens there), the
// inbounds on ports the double chooses.
TEST_F(ClashClientCoreTest, ReadinessFollowsTheCoreLifetime) {
  // With wait_ready off, StartCore returns once the process runs. The 3000 ms start delay keeps
  // the API closed long enough to see IsReady fail.
  auto core =
      StartCore({.env = {{"LODESTEL_FAKECORE_START_DELAY_MS", "3000"}}, .wait_ready = false},
                "test-secret", "prg-reality", kClashAPIPort);
  ASSERT_TRUE(core.has_value()) << core.error().message();
  // api_port is set by hand to the fixed port, so BaseURL points where the double will listen
  // later.
  core->api_port = kClashAPIPort;
  auto clash = NewClashClient(core->BaseURL(), core->secret);
  // The inbounds come up first and the API only after the start delay. That gap is where IsReady
  // must say false.
  ASSERT_TRUE(core->process->WaitInboundsReady(20s).has_value());
  // A 200 ms context makes the refused readiness check return quickly.
  EXPECT_FALSE(clash->IsReady(Ctx(200ms)));  // started, API not yet listening
  ASSERT_TRUE(core->process->WaitReady(20s).has_value());
  EXPECT_TRUE(clash->IsReady(Ctx()));
  // After Kill nothing listens on the API port, so readiness turns false and traffic reads fail.
  ASSERT_TRUE(core->process->Kill().has_value());  // the core is gone
  EXPECT_FALSE(clash->IsReady(Ctx(200ms)));
  EXPECT_FALSE(clash->GetTrafficTotals(Ctx()).has_value());
}

// One client serves the traffic loop, switches and probes at the same time.
TEST_F(ClashClientCoreTest, ConcurrentUseOfOneClient) {
  // Both tags used by the probe worker have delays set, so every probe should succeed.
  auto core = StartCore({.env = {{"LODESTEL_FAKECORE_DELAYS", "prg-reality=10,exit-hy2=20"}}});
  ASSERT_TRUE(core.has_value()) << core.error().message();
  auto clash = NewClashClient(core->BaseURL(), core->secret);
  std::atomic<int> failures{0};
  {
    // The jthreads join when the vector leaves this block, so every worker has finished before
    // failures is read.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          if (!clash->GetTrafficTotals(Ctx()).has_value()) ++failures;
        }
      });
    }
    // The worker alternates between two tags over twenty rounds. Round 19 is odd and picks
    // prg-reality, which the final check expects.
    workers.emplace_back([&] {
      const char* tags[] = {"exit-hy2", "prg-reality"};
      for (int i = 0; i < 20; ++i) {
        if (!clash->SwitchGroup(Ctx(), "vpn-auto", tags[i % 2]).has_value()) ++failures;
      }
    });
    workers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        // Odd rounds probe exit-hy2 and even rounds prg-reality, both with delays set, so any
        // failure comes from sharing the client.
        if (!clash->ProbeDelay(Ctx(), i % 2 ? "exit-hy2" : "prg-reality", 1s).has_value()) {
          ++failures;
        }
      }
    });
  }
  // The double's stderr is printed on failure to show what the core saw.
  EXPECT_EQ(failures.load(), 0) << core->process->Stderr();
  EXPECT_EQ(Now(*core, "vpn-auto"), "prg-reality");
}

}  // namespace
}  // namespace lodestel::proxycore
