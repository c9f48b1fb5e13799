// The connection engine end to end: a loopback mirror with a signed profile and a signed release
// manifest whose ZIP carries the core test double as bin/sing-box (bin/sing-box.exe on Windows),
// the real core manager, the system proxy in an isolated GSettings keyfile (the registry on
// Windows), and a loopback web server reached through the core's HTTP listener on 127.0.0.1:13808.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "../proxycore/core_test_util.h"
#include "backend/backend.h"
#include "backend/vpn_service.h"
#include "crypto/crypto.h"
#include "engine_rig.h"
#include "engine_test_util.h"
#include "proxycore/provisioning.h"
#include "settings/settings.h"
#include "testmirror/test_mirror.h"

namespace lodestel::backend {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;

// Per-tag delays the double answers; msk-bridge is the fastest.
constexpr const char* kDelays =
    "prg-reality=70,exit-hy2=60,exit-reality-max=50,exit-tuic=80,msk-bridge=12,"
    "yc-xhttp-max=90,yc-vision-ozon=95";

class Sandbox : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<TempDir>();
    session_ = std::make_unique<DesktopSession>(home_->path());
    delays_ = std::make_unique<ScopedEnv>("LODESTEL_FAKECORE_DELAYS", kDelays);
  }
  void TearDown() override {
    delays_.reset();
    session_.reset();
    home_.reset();
  }

 private:
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<DesktopSession> session_;
  std::unique_ptr<ScopedEnv> delays_;
};

[[maybe_unused]] ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new Sandbox);

TEST(EngineE2ETest, ConnectMoveBytesSwitchReprobeDisconnect) {
  // The web server whose bytes go through the core.
  const std::string blob(2 * 1024 * 1024, 'x');
  httplib::Server web;
  web.Get("/blob", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(blob, "application/octet-stream");
  });
  const int web_port = web.bind_to_any_port("127.0.0.1");
  std::jthread web_thread([&] { web.listen_after_bind(); });
  // The socket is bound: connections queue until the server thread accepts them.

  // The mirror: signed profile, signed manifest, the archive.
  testmirror::TestMirror mirror;
  ASSERT_TRUE(PublishProfileAndCore(mirror, testing::TestProfile()));

  TempDir root;
  const std::string runtime = (root.path() / "runtime").string();
  auto b = NormalModeBackend(runtime, mirror);
  VPNService& vpn = b->VPN();

  // Connect.
  EventWatcher w(b->Events());
  EXPECT_EQ(vpn.Connect().status, "connecting");
  auto connected = w.WaitFor(
      kEventState,
      [](const ordered_json& d) { return d["status"] == "connected" || d["status"] == "error"; },
      std::chrono::seconds(40));
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->data["status"], "connected") << connected->data["selectionReason"];
  EXPECT_EQ(connected->data["activeTag"], "prg-reality");
  EXPECT_EQ(connected->data["selectionReason"], "Подключено: Прага (38 мс)");
  int connect_steps = 0;
  for (const auto& e : w.Named(kEventProbeProgress)) {
    if (e.data["total"] == 3 && e.data["step"] == connect_steps + 1) ++connect_steps;
  }
  EXPECT_EQ(connect_steps, 3);
  EXPECT_TRUE(
      fs::exists(fs::path(runtime) / proxycore::kCoreBundle.bin_dir / proxycore::kCoreBundle.core));
  EXPECT_TRUE(fs::exists(fs::path(runtime) / "proxy_backup.json"));  // the proxy is ours
  EXPECT_EQ(settings::LoadSettings(runtime)->last_winner, "prg-reality");
  ASSERT_EQ(b->Core()->Children().size(), 1u);

  // Bytes through the proxy show up in the traffic events.
  ASSERT_TRUE(w.WaitFor(kEventTraffic));  // the loop's baseline reading
  httplib::Client client("127.0.0.1", web_port);
  client.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
  auto res = client.Get("/blob");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body.size(), blob.size());
  double rx_bytes = 0;
  for (int i = 0; i < 4 && rx_bytes < blob.size(); ++i) {
    auto t = w.WaitFor(kEventTraffic);
    ASSERT_TRUE(t);
    rx_bytes += t->data["rxBytesPerSec"].get<double>();
  }
  // Rates carry 2 decimals of Mbit/s: allow that rounding per event.
  EXPECT_GE(rx_bytes, blob.size() - 4 * 1250.0);

  // Switch twice and undo. The dial names a route once the core has taken it.
  auto shows = [&](const char* tag) {
    return vpn.GetState().activeTag == tag ||
           w.WaitFor(kEventState, [&](const ordered_json& d) { return d["activeTag"] == tag; })
               .has_value();
  };
  vpn.ForceSwitch();
  EXPECT_TRUE(shows("exit-hy2"));
  vpn.ForceSwitch();
  EXPECT_TRUE(shows("exit-reality-max"));
  vpn.UndoLastAutoSwitch();
  EXPECT_TRUE(shows("exit-hy2"));
  vpn.ForceSwitch();
  EXPECT_TRUE(shows("exit-tuic"));  // exit-reality-max cools down

  // Re-probe through the core picks the fastest tag.
  vpn.ReprobeAll();
  auto fin =
      w.WaitFor(kEventReprobeProgress, [](const ordered_json& d) { return d["finished"] == true; });
  ASSERT_TRUE(fin);
  EXPECT_TRUE(shows("msk-bridge"));
  AppState s = vpn.GetState();
  EXPECT_EQ(s.activeTag, "msk-bridge");
  EXPECT_EQ(s.selectionReason, "Быстрый замер: 12 мс");
  EXPECT_EQ(s.pingMs, 12);
  for (const auto& r : s.routes) {
    if (r.Tag == "prg-reality") {
      EXPECT_EQ(r.Ping, 70);  // measured through the core
    }
  }

  // Disconnect leaves no core and gives the proxy back.
  EXPECT_EQ(vpn.Disconnect().status, "disconnected");
  EXPECT_TRUE(b->Core()->Children().empty());
  EXPECT_FALSE(fs::exists(fs::path(runtime) / "proxy_backup.json"));
  b->Shutdown();
  web.stop();
}

// A desktop without a system proxy (XFCE): the connect still runs the core for programs pointed
// at it by hand, the state says there is no system proxy, and nothing of the user's is written.
TEST(EngineE2ETest, DesktopWithoutSystemProxyStillRunsTheCore) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows always has the WinInet proxy: there is no desktop without one";
#endif
  lodestel::testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", "XFCE");
  httplib::Server web;
  web.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  const int web_port = web.bind_to_any_port("127.0.0.1");
  std::jthread web_thread([&] { web.listen_after_bind(); });
  testmirror::TestMirror mirror;
  ASSERT_TRUE(PublishProfileAndCore(mirror, testing::TestProfile()));
  TempDir root;
  const std::string runtime = (root.path() / "runtime").string();
  const fs::path config_home = getenv("XDG_CONFIG_HOME");
  const fs::path keyfile = config_home / "glib-2.0/settings/keyfile";
  const bool had_keyfile = fs::exists(keyfile);
  const std::string keyfile_before = had_keyfile ? ReadTextFile(keyfile) : "";

  auto b = NormalModeBackend(runtime, mirror);
  EXPECT_EQ(b->snapshotState().proxyControl, "none");
  EventWatcher w(b->Events());
  b->VPN().Connect();
  auto connected = w.WaitFor(
      kEventState,
      [](const ordered_json& d) { return d["status"] == "connected" || d["status"] == "error"; },
      std::chrono::seconds(40));
  ASSERT_TRUE(connected);
  ASSERT_EQ(connected->data["status"], "connected") << connected->data["selectionReason"];
  EXPECT_EQ(connected->data["proxyControl"], "none");
  ASSERT_EQ(b->Core()->Children().size(), 1u);
  httplib::Client client("127.0.0.1", web_port);
  client.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
  auto res = client.Get("/hello");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");

  EXPECT_FALSE(fs::exists(fs::path(runtime) / "proxy_backup.json"));
  EXPECT_EQ(fs::exists(keyfile), had_keyfile);
  if (had_keyfile) EXPECT_EQ(ReadTextFile(keyfile), keyfile_before);
  EXPECT_FALSE(fs::exists(config_home / "kioslaverc"));

  EXPECT_EQ(b->VPN().Disconnect().status, "disconnected");
  EXPECT_TRUE(b->Core()->Children().empty());
  b->Shutdown();
  web.stop();
}

}  // namespace
}  // namespace lodestel::backend
