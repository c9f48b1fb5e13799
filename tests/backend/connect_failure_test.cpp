// The connect task in normal mode when something fails: the exact message under the dial, no
// core process left, the system proxy left alone (GSettings isolated in a keyfile of its own, the
// registry on Windows).
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/backend.h"
#include "backend/vpn_service.h"
#include "base/file_util.h"
#include "base/strings.h"
#include "desktop_sandbox.h"
#include "engine_rig.h"
#include "engine_test_util.h"
#include "fakecore_process.h"
#include "proxy_settings_util.h"
#include "proxycore/integrity.h"
#include "proxycore/provisioning.h"
#include "test_support.h"
#include "testmirror/test_mirror.h"

namespace lodestel::backend {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// A loopback address nothing listens on.
constexpr const char* kDeadMirror = "http://127.0.0.1:9";

[[maybe_unused]] ::testing::Environment* const kSandbox =
    ::testing::AddGlobalTestEnvironment(new DesktopSandbox);

class ConnectFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nested, so the core search's "parent of the runtime dir" is ours too.
    runtime_ = (root_.path() / "runtime").string();
    fs::create_directories(runtime_);
  }
  void TearDown() override {
    if (b_) b_->Shutdown();
  }
  // Profile and core downloads go to `mirror`, through `client` when one is given.
  void Start(const std::string& mirror = kDeadMirror,
             std::shared_ptr<net::HttpClient> client = nullptr) {
    BackendOptions o;
    o.provisioning.mirrors = {mirror};
    o.provisioning.client = client;
    b_ = Backend::NewBackend(runtime_, /*smoke_mode=*/false, std::move(o));
    b_->Profiles().Mirrors = {mirror};
    if (client) b_->Profiles().HTTPClient = client;
  }
  // A cached profile (the fetch fails) with the given route parts; by default one good route.
  void CacheProfile(const std::string& routes = kOneGoodRoute) {
    WriteTextFile(fs::path(runtime_) / "client_profile.json",
                  R"({"version": 3, "updated_at": "2026-01-01", )" + routes + "}");
  }
  static constexpr const char* kOneGoodRoute =
      R"("prg": {"host": "prg.example.net", "reality": {
           "uuid": "11111111-1111-4111-8111-111111111111",
           "public_key": "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ_SlU"}})";
  // Installs `script` as the bundle's core (bin/sing-box, bin/sing-box.exe on Windows) with a
  // manifest that matches it (or not).
  void InstallCore(const std::string& script, bool right_hash) {
    const fs::path bin = fs::path(runtime_) / proxycore::kCoreBundle.bin_dir;
    const fs::path core = bin / proxycore::kCoreBundle.core;
    WriteTextFile(core, script);
    fs::permissions(core, fs::perms(0755));
    std::string hash = right_hash ? proxycore::FileSHA256Hex(core).value() : std::string(64, '0');
    json manifest = {{std::string(proxycore::kCoreBundle.core), hash}};
    WriteTextFile(bin / proxycore::kCoreBundle.hash_manifest, manifest.dump());
  }
  // Connects and returns the final state event's data.
  ordered_json ConnectToEnd() {
    EventWatcher w(b_->Events());
    EXPECT_EQ(b_->VPN().Connect().status, "connecting");
    auto end = w.WaitFor(kEventState, [](const ordered_json& d) {
      return d["status"] == "error" || d["status"] == "connected";
    });
    EXPECT_TRUE(end);
    return end ? end->data : ordered_json();
  }
  void ExpectCleanedUp() {
    ASSERT_NE(b_->Core(), nullptr);
    EXPECT_TRUE(b_->Core()->Children().empty());
    EXPECT_FALSE(fs::exists(fs::path(runtime_) / "proxy_backup.json"));
  }

  TempDir root_;
  std::string runtime_;
  std::unique_ptr<Backend> b_;
};

TEST_F(ConnectFailureTest, NoProfileAnywhere) {
  Start();
  ordered_json s = ConnectToEnd();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["selectionReason"], "Не удалось загрузить профиль серверов — проверьте интернет");
  EXPECT_EQ(s["activeTag"], "prg-reality");
  ExpectCleanedUp();
}

// A system without a store of trusted certificates (the client's store named as a missing file,
// as on Debian without ca-certificates): whether the profile or the core download is the first
// HTTPS request, the connect says so and names the package, and nothing reaches the mirror.
TEST_F(ConnectFailureTest, NoSystemCertificateStore) {
  testmirror::TestMirror mirror({.tls = true});
  for (const bool cached_profile : {false, true}) {
    SCOPED_TRACE(cached_profile ? "core download" : "profile");
    if (cached_profile) CacheProfile();
    net::ClientOptions co;
    co.timeout = std::chrono::seconds(5);
    co.system_ca_file = PathToUtf8(root_.path() / "no-store" / "ca-certificates.crt");
    Start(mirror.BaseUrl(), std::make_shared<net::HttpClient>(co));
    ordered_json s = ConnectToEnd();
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["selectionReason"], std::string(kMsgNoCertStore));
    EXPECT_NE(s["selectionReason"].get<std::string>().find("ca-certificates"), std::string::npos);
    ExpectCleanedUp();
    b_->Shutdown();
    b_.reset();
  }
  EXPECT_TRUE(mirror.Requests().empty());
}

// Every route the profile describes carries a value the core would refuse: the connect fails
// with its own message before any core is started, and the system proxy is never touched.
TEST_F(ConnectFailureTest, EveryRouteIsBad) {
  CacheProfile(R"("prg": {"host": "prg.example.net", "reality": {"uuid": "u", "flow": "none",
                   "public_key": "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ_SlU"}},
                 "exit": {"ip": "198.51.100.7", "hy2": {"password": "p", "port": 70000},
                   "tuic": {"uuid": "not-a-uuid"}},
                 "yc_relay": {"caddy_httpupgrade": {"uuid": "u"}})");
  // A core that would answer: it must not even be started.
  InstallCore(ReadTextFile(fakecore::FakeCoreProcess::ExecutablePath()), /*right_hash=*/true);
  const std::string proxy_before = ProxyModeAndHost();
  Start();
  EventWatcher w(b_->Events());
  ordered_json s = ConnectToEnd();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["selectionReason"], std::string(kMsgNoUsableRoute));
  EXPECT_EQ(s["selectionReason"], "В профиле серверов нет ни одного исправного маршрута");
  ExpectCleanedUp();
  EXPECT_EQ(ProxyModeAndHost(), proxy_before);
  EXPECT_FALSE(fs::exists(fs::path(runtime_) / "sing-box.json"));
  w.Drain();
  EXPECT_EQ(w.Named(kEventProbeProgress).size(), 2u);  // never reached the core step
}

// The core refuses the switch to the chosen route: the connect moves on to the next route it
// carries, and reports that one; when it takes none, the connect fails.
TEST_F(ConnectFailureTest, SwitchRefusedFallsBackOrFails) {
  CacheProfile(std::string(kOneGoodRoute) +
               R"(, "exit": {"ip": "198.51.100.7", "hy2": {"password": "p"}})");
  InstallCore(ReadTextFile(fakecore::FakeCoreProcess::ExecutablePath()), /*right_hash=*/true);
  Start();
  {
    lodestel::testing::ScopedEnv refuse("LODESTEL_FAKECORE_REFUSE_SELECT", "prg-reality");
    ordered_json s = ConnectToEnd();
    ASSERT_EQ(s["status"], "connected") << s["selectionReason"];
    EXPECT_EQ(s["activeTag"], "exit-hy2");
    // The route chosen first was the refused one.
    json cfg = json::parse(ReadTextFile(fs::path(runtime_) / "sing-box.json"));
    EXPECT_EQ(cfg["outbounds"][0]["tag"], "vpn-auto");
    EXPECT_EQ(cfg["outbounds"][0]["default"], "prg-reality");
    b_->VPN().Disconnect();
  }
  {
    lodestel::testing::ScopedEnv refuse("LODESTEL_FAKECORE_REFUSE_SELECT", "*");
    ordered_json s = ConnectToEnd();
    EXPECT_EQ(s["status"], "error");
    EXPECT_EQ(s["selectionReason"], std::string(kMsgRouteSwitchFailed));
    ExpectCleanedUp();
    const std::string proxy = ProxyModeAndHost();
    EXPECT_EQ(proxy.find("127.0.0.1"), std::string::npos) << proxy;
  }
}

TEST_F(ConnectFailureTest, ConfigCannotBeWritten) {
  CacheProfile();  // the fetch fails; the cache carries on
  fs::create_directories(fs::path(runtime_) / "sing-box.json");
  Start();
  ordered_json s = ConnectToEnd();
  EXPECT_EQ(s["status"], "error");
  EXPECT_TRUE(StartsWith(s["selectionReason"].get<std::string>(),
                         "Не удалось сохранить конфигурацию ядра: "))
      << s["selectionReason"];
  ExpectCleanedUp();
}

TEST_F(ConnectFailureTest, CoreCannotBeProvisioned) {
  CacheProfile();
  Start();
  ordered_json s = ConnectToEnd();
  EXPECT_EQ(s["status"], "error");
  // The provisioning error reaches the user unchanged.
  EXPECT_TRUE(StartsWith(s["selectionReason"].get<std::string>(), "не удалось загрузить ядро VPN"))
      << s["selectionReason"];
  ExpectCleanedUp();
}

TEST_F(ConnectFailureTest, CoreFailsItsHash) {
  CacheProfile();
  InstallCore("#!/bin/sh\nexec sleep 30\n", /*right_hash=*/false);
  Start();
  ordered_json s = ConnectToEnd();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["selectionReason"],
            "Ошибка запуска ядра: winsys: binary SHA-256 integrity verification failed: " +
                std::string(proxycore::kCoreBundle.core) + " hash mismatch");
  ExpectCleanedUp();
  // The configuration was written with the product's ports before the start was refused.
  EXPECT_NE(ReadTextFile(fs::path(runtime_) / "sing-box.json").find("19091"), std::string::npos);
}

TEST_F(ConnectFailureTest, CoreNeverAnswersItsAPI) {
  CacheProfile();
  SilentCore silent;
  InstallCore(silent.bytes, /*right_hash=*/true);
  Start();
  EventWatcher w(b_->Events());
  ordered_json s = ConnectToEnd();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["selectionReason"], "Ядро не ответило на локальном контроллере");
  w.Drain();
  EXPECT_EQ(w.Named(kEventProbeProgress).size(), 3u);
  ExpectCleanedUp();
  // A later connect starts from "error" again.
  EXPECT_EQ(b_->VPN().Connect().status, "connecting");
  b_->VPN().Disconnect();
}

TEST_F(ConnectFailureTest, DisconnectDuringAPIWait) {
  CacheProfile();
  SilentCore silent;
  InstallCore(silent.bytes, /*right_hash=*/true);
  Start();
  EventWatcher w(b_->Events());
  b_->VPN().Connect();
  ASSERT_TRUE(w.WaitFor(kEventProbeProgress, [](const ordered_json& d) { return d["step"] == 3; }));
  EXPECT_EQ(b_->VPN().Disconnect().status, "disconnected");
  b_->Tasks().Shutdown();  // waits for the overtaken task to back out
  EXPECT_EQ(b_->VPN().GetState().status, "disconnected");
  EXPECT_EQ(b_->VPN().GetState().selectionReason, "");
  w.Drain();
  for (const auto& e : w.Named(kEventState)) EXPECT_NE(e.data["status"], "error");
  ExpectCleanedUp();
}

TEST_F(ConnectFailureTest, SystemProxyCannotBeEnabled) {
#ifdef _WIN32
  GTEST_SKIP() << "a backup path that cannot be looked at needs a symbolic link loop, which "
                  "Windows gives only to privileged users";
#endif
  CacheProfile();
  // A core that answers its API, so the task gets as far as the system proxy.
  InstallCore(ReadTextFile(fakecore::FakeCoreProcess::ExecutablePath()), /*right_hash=*/true);
  // A backup path that cannot even be looked at: the proxy manager refuses to change settings it
  // could not give back.
  const fs::path backup = fs::path(runtime_) / "proxy_backup.json";
  fs::create_symlink(backup.filename(), backup);
  Start();
  ordered_json s = ConnectToEnd();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["selectionReason"], std::string(kMsgProxyFailed) + "winsys: proxy backup " +
                                      backup.string() + ": Too many levels of symbolic links");
  ASSERT_NE(b_->Core(), nullptr);
  EXPECT_TRUE(b_->Core()->Children().empty());
  const std::string proxy = ProxyModeAndHost();
  EXPECT_TRUE(StartsWith(proxy, "none ")) << proxy;
  EXPECT_EQ(proxy.find("127.0.0.1"), std::string::npos) << proxy;
  EXPECT_TRUE(fs::is_symlink(backup));  // left as it was
}

}  // namespace
}  // namespace lodestel::backend
