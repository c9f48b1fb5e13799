// The connection engine with the real core, end to end, in a network namespace of its own: real
// sing-box servers for every route (server_rig.h), the loopback mirror publishing the pinned core
// as the core release, the product's provisioning, supervision and control API client, and the
// system proxy in an isolated GSettings keyfile. Every answer names the route that carried it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <future>

#include "../backend/engine_rig.h"
#include "../backend/engine_test_util.h"
#include "../proxycore/core_test_util.h"
#include "backend/vpn_service.h"
#include "net/context.h"
#include "proxycore/clash_client.h"
#include "server_rig.h"

namespace lodestel::realcore {
namespace {

using backend::EventWatcher;
using backend::kEventReprobeProgress;
using backend::kEventState;
using backend::kStatusConnected;
using backend::kStatusConnecting;
using testing::TempDir;
using namespace std::chrono_literals;


// Servers, mirror and session, made once for the suite: the servers' keys and the core's archive
// are the slow part.
class Lane : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("LODESTEL_IN_NETNS"), nullptr)
        << "run through scripts/netns-run.sh: the servers take fixed ports";
    home = std::make_unique<TempDir>();
    session = std::make_unique<backend::DesktopSession>(home->path());
    rig = std::make_unique<ServerRig>(home->path() / "servers");
    fs::create_directories(home->path() / "servers");
    ASSERT_TRUE(rig->Start()) << "server rig";
    // The client core verifies the HTTP-upgrade relay and the probe's origin against this.
    cert_env = std::make_unique<testing::ScopedEnv>("SSL_CERT_FILE", rig->CertBundle().string());
    mirror = std::make_unique<testmirror::TestMirror>();
    ASSERT_TRUE(backend::PublishProfileAndCore(*mirror, rig->Profile(), CorePath()));
  }
  void TearDown() override {
    mirror.reset();
    cert_env.reset();
    rig.reset();
    session.reset();
    home.reset();
  }

  std::unique_ptr<TempDir> home;
  std::unique_ptr<backend::DesktopSession> session;
  std::unique_ptr<ServerRig> rig;
  std::unique_ptr<testing::ScopedEnv> cert_env;
  std::unique_ptr<testmirror::TestMirror> mirror;
};

Lane* const kLane = static_cast<Lane*>(::testing::AddGlobalTestEnvironment(new Lane));

// The same through the SOCKS listener (curl-free: a SOCKS5 CONNECT by hand).
std::string WhoAnswersOverSocks() {
  testing::RawConn c(proxycore::kSOCKSInboundPort);
  if (!c.connected()) return "";
  const std::string host = "origin.test";
  if (!c.Send(std::string("\x05\x01\x00", 3)) || c.Read(2) != std::string("\x05\x00", 2)) {
    return "";
  }
  std::string req = std::string("\x05\x01\x00\x03", 4) + static_cast<char>(host.size()) + host +
                    std::string("\x00\x50", 2);
  if (!c.Send(req)) return "";
  std::string reply = c.Read(10);
  if (reply.size() != 10 || reply[1] != 0) return "";
  c.Send("GET /whoami HTTP/1.1\r\nHost: origin.test\r\nConnection: close\r\n\r\n");
  std::string answer = c.ReadAll();
  auto body = answer.find("\r\n\r\n");
  return body == std::string::npos ? "" : answer.substr(body + 4);
}

class RealCoreEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    b_ = backend::NormalModeBackend((root_.path() / "runtime").string(), *kLane->mirror);
  }
  void TearDown() override {
    if (b_) b_->Shutdown();
  }

  // Connects with `tag` pinned; fails the test unless "connected".
  void ConnectPinned(const std::string& tag) {
    b_->VPN().SetPinnedServer(tag);
    EventWatcher w(b_->Events());
    b_->VPN().Connect();
    auto end = w.WaitFor(
        kEventState,
        [](const ordered_json& d) { return IsStatus(d, "connected") || IsStatus(d, "error"); },
        60s);
    ASSERT_TRUE(end) << "no end of the connect";
    ASSERT_EQ(end->data["status"], "connected") << end->data["selectionReason"];
    ASSERT_EQ(end->data["activeTag"], tag);
    ASSERT_EQ(b_->Core()->Children().size(), 1u);
  }
  std::uint32_t CorePid() {
    auto c = b_->Core()->Children();
    return c.empty() ? 0 : c.back();
  }
  proxycore::ClashClient Clash() {
    const json doc = json::parse(testing::ReadTextFile(root_.path() / "runtime/sing-box.json"));
    return proxycore::ClashClient(
        "http://" + doc["experimental"]["clash_api"]["external_controller"].get<std::string>(),
        doc["experimental"]["clash_api"]["secret"].get<std::string>());
  }

  TempDir root_;
  std::unique_ptr<backend::Backend> b_;
};

// Connect with each route pinned: the answers come through that route's server, over both
// listeners, and the core's delay test through it reaches the probe's TLS origin.
TEST_F(RealCoreEngine, EveryRouteCarriesTrafficAndPassesItsProbe) {
  for (const auto& tag : RouteTags()) {
    SCOPED_TRACE(tag);
    ConnectPinned(tag);
    EXPECT_EQ(WhoAnswers(), tag);
    EXPECT_EQ(WhoAnswersOverSocks(), tag);
    auto delay = Clash().ProbeDelay(net::Context::Background(), tag, 1500ms);
    EXPECT_TRUE(delay && *delay > 0) << (delay ? "" : delay.error().message()) << "\n"
                                     << kLane->rig->ServerOutput(tag);
    EXPECT_EQ(b_->VPN().Disconnect().status, "disconnected");
    EXPECT_TRUE(b_->Core()->Children().empty());
  }
  EXPECT_GE(kLane->rig->ProbeOrigin().served(), static_cast<int>(RouteTags().size()));
}

// Re-probe measures every route through the core; a route whose server stopped fails its probe
// (the core answers 503 or 504) while the others still pass, and re-probe leaves it.
TEST_F(RealCoreEngine, StoppedServerFailsItsProbeAndReprobeLeavesIt) {
  ConnectPinned("exit-hy2");
  b_->VPN().SetPinnedServer("auto");  // a pinned server stays whatever its probe says
  kLane->rig->StopRoute("exit-hy2");
  auto dead = Clash().ProbeDelay(net::Context::Background(), "exit-hy2", 1500ms);
  ASSERT_FALSE(dead);
  const std::string why = dead.error().message();
  EXPECT_TRUE(why == "clash delay exit-hy2: HTTP 503" || why == "clash delay exit-hy2: HTTP 504")
      << why;
  auto alive = Clash().ProbeDelay(net::Context::Background(), "exit-tuic", 1500ms);
  EXPECT_TRUE(alive) << alive.error().message();

  EventWatcher w(b_->Events());
  b_->VPN().ReprobeAll();
  ASSERT_TRUE(w.WaitFor(kEventReprobeProgress,
                        [](const ordered_json& d) { return d["finished"] == true; }, 30s));
  // The dial moves once the core took the new route.
  auto moved = w.WaitFor(
      kEventState, [](const ordered_json& d) { return d.value("activeTag", "") != "exit-hy2"; },
      20s);
  ASSERT_TRUE(moved) << b_->VPN().GetState().selectionReason;
  const auto s = b_->VPN().GetState();
  EXPECT_EQ(s.status, "connected");
  EXPECT_EQ(WhoAnswers(), s.activeTag);
  ASSERT_TRUE(kLane->rig->StartRoute("exit-hy2"));
}

// A switch closes a download still open on the old route; the next request takes the new one.
TEST_F(RealCoreEngine, ForceSwitchCutsTheOpenDownload) {
  ConnectPinned("prg-reality");
  std::atomic<size_t> got{0};
  std::promise<void> started;
  auto download = std::async(std::launch::async, [&] {
    httplib::Client client("origin.test", 80);
    client.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
    client.set_read_timeout(90);
    bool first = true;
    auto res = client.Get("/stream", [&](const char*, size_t n) {
      got += n;
      if (first) started.set_value();
      first = false;
      return true;
    });
    return res ? res->status : -1;
  });
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  // The same through a CONNECT tunnel (what HTTPS takes).
  testing::RawConn tunnel(proxycore::kHTTPInboundPort);
  ASSERT_TRUE(tunnel.Send("CONNECT origin.test:80 HTTP/1.1\r\nHost: origin.test:80\r\n\r\n"));
  ASSERT_NE(tunnel.ReadHead().find(" 200 "), std::string::npos);
  ASSERT_TRUE(tunnel.Send("GET /stream HTTP/1.1\r\nHost: origin.test\r\n\r\n"));
  ASSERT_FALSE(tunnel.Read(4096).empty());
  // A pinned server is the only candidate a switch may take: release the pin first.
  b_->VPN().SetPinnedServer("auto");
  EventWatcher w(b_->Events());
  b_->VPN().ForceSwitch();
  // The stream would run for a minute; the switch must end it long before.
  if (download.wait_for(20s) != std::future_status::ready) {
    httplib::Client api("127.0.0.1", proxycore::kClashAPIPort);
    api.set_bearer_token_auth(Clash().Secret());
    auto group = api.Get("/proxies/vpn-auto");
    auto conns = api.Get("/connections");
    FAIL() << "download not cut; the dial says " << b_->VPN().GetState().activeTag << ": "
           << b_->VPN().GetState().selectionReason << "\nvpn-auto: " << (group ? group->body : "")
           << "\nconnections: " << (conns ? conns->body : "");
  }
  EXPECT_LT(got.load(), 3000u * 1024);
  EXPECT_LT(tunnel.ReadAll().size(), 3000u * 1024) << "tunnel not cut";
  // The dial names the route the core took once the core took it.
  ASSERT_TRUE(w.WaitFor(kEventState, [](const ordered_json& d) {
    return d.value("activeTag", "") != "prg-reality";
  }));
  const auto s = b_->VPN().GetState();
  EXPECT_EQ(s.status, "connected");
  EXPECT_EQ(WhoAnswers(), s.activeTag);
}

// SIGKILL of the core: recovery starts a new process and traffic flows again; SIGSTOP (a hung
// core): noticed, stopped and replaced.
TEST_F(RealCoreEngine, KilledOrHungCoreIsReplaced) {
  struct Case {
    const char* name;
    int sig;
  };
  for (const Case& c : {Case{"killed", SIGKILL}, Case{"hung", SIGSTOP}}) {
    SCOPED_TRACE(c.name);
    ConnectPinned("msk-bridge");
    const std::uint32_t first = CorePid();
    EventWatcher w(b_->Events());
    ASSERT_EQ(::kill(static_cast<pid_t>(first), c.sig), 0);
    ASSERT_TRUE(w.WaitForStatus(kStatusConnecting, 60s));
    auto back = w.WaitFor(
        kEventState,
        [](const ordered_json& d) { return IsStatus(d, "connected") || IsStatus(d, "error"); },
        60s);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->data["status"], "connected") << back->data["selectionReason"];
    EXPECT_NE(CorePid(), first);
    EXPECT_EQ(b_->Core()->Children().size(), 1u);
    EXPECT_EQ(WhoAnswers(), "msk-bridge");
    EXPECT_EQ(b_->VPN().Disconnect().status, "disconnected");
    EXPECT_TRUE(b_->Core()->Children().empty());
    // The stopped process went with the disconnect, not left behind.
    EXPECT_NE(::kill(static_cast<pid_t>(first), 0), 0);
  }
}

// With a few hundred connections open the core's /connections outgrows one write and arrives
// chunked; the traffic totals still decode and count what went through.
TEST_F(RealCoreEngine, TrafficTotalsWithHundredsOfOpenConnections) {
  ConnectPinned("exit-tuic");
  std::vector<std::unique_ptr<testing::RawConn>> open;
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<testing::RawConn>(proxycore::kHTTPInboundPort);
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send("CONNECT origin.test:9 HTTP/1.1\r\nHost: origin.test:9\r\n\r\n"));
    ASSERT_NE(c->ReadHead().find(" 200 "), std::string::npos) << "connection " << i;
    open.push_back(std::move(c));
  }
  auto clash = Clash();
  auto before = clash.GetTrafficTotals(net::Context::Background());
  ASSERT_TRUE(before) << before.error().message();

  // The raw answer really is chunked (what the client met for the first time here).
  httplib::Client api("127.0.0.1", proxycore::kClashAPIPort);
  api.set_bearer_token_auth(clash.Secret());
  auto raw = api.Get("/connections");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->get_header_value("Transfer-Encoding"), "chunked");
  EXPECT_GT(raw->body.size(), 2048u);

  httplib::Client client("origin.test", 80);
  client.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
  auto blob = client.Get("/blob?size=1048576");
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->body.size(), 1048576u);
  auto after = clash.GetTrafficTotals(net::Context::Background());
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_GE(after->DownloadTotal - before->DownloadTotal, 1048576);
}

}  // namespace
}  // namespace lodestel::realcore
