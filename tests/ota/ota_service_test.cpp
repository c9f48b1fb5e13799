// The update operations the pages call: simulation answers, the reply table, progress events,
// against a loopback mirror and a stand-in executable.
#include "backend/ota_service.h"

#include <gtest/gtest.h>

#include "backend/backend.h"
#include "backend/event_hub.h"
#include "crypto/crypto.h"
#include "ota/ota_names.h"
#include "test_support.h"
#include "testmirror/test_mirror.h"

namespace lodestel::backend {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteTextFile;
using testmirror::Reply;
using testmirror::SignatureMode;
using testmirror::TestMirror;

// Mirror path where Publish serves the build; its request count shows whether a download was
// attempted.
constexpr std::string_view kBuildPath = "/releases/lodestel-next";

// Reads the backend's event queue from position 0 and keeps only OTA progress events, so the
// counts asserted in tests ignore any other events.
std::vector<EventMessage> OtaEvents(Backend& b) {
  std::vector<EventMessage> out;
  for (auto& e : b.Events().Poll(0).second) {
    if (e.name == kEventOtaProgress) out.push_back(e);
  }
  return out;
}

// Member order matters because members are built in declaration order. mirror_ is declared before
// manager_, so the manager's initializer can read the mirror's base URL and public key. The
// environment guard comes first, so it is in effect before anything else is set up.
class OTAServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<Backend> NewBackend(bool smoke) {
    BackendOptions o;
    // A fixed ethernet answer keeps backend construction independent of the host's network.
    o.network_detector = [] { return std::pair<std::string, std::string>("ethernet", "LAN"); };
    return Backend::NewBackend(runtime_.str(), smoke, std::move(o));
  }

  // The hooks read fixture fields when they are called, not when the service is built, so a test
  // can change exe_path_ or replaceable_ after creating the service. path_asked_ counts path
  // lookups. The replaceable hook also asserts it is asked about the same path.
  OTAService Service(Backend& b) {
    OTAServiceOptions o;
    o.manager = manager_.get();
    o.executable_path = [this] {
      ++path_asked_;
      return exe_path_;
    };
    o.executable_replaceable = [this](const std::string& path) {
      EXPECT_EQ(path, exe_path_);
      return replaceable_;
    };
    return OTAService(b, std::move(o));
  }

  // Publishes `build` and a manifest for it; without `sha` the manifest has no digest key.
  void Publish(const std::string& version, const std::string& build,
               std::optional<std::string> sha) {
    Reply file;
    file.body = build;
    file.content_type = "application/octet-stream";
    // The build reply is served with no signature. The manifest reply keeps the default signature
    // mode.
    file.signature = SignatureMode::kMissing;
    mirror_.Set(std::string(kBuildPath), file);
    json m;
    m["version"] = version;
    m[std::string(ota::kManifestURLKey)] = mirror_.BaseUrl() + std::string(kBuildPath);
    if (sha) m[std::string(ota::kManifestSHA256Key)] = std::move(*sha);
    // The size is the byte count, for example 102409 for the 100 KiB filler plus "new build".
    m[std::string(ota::kManifestSizeKey)] = build.size();
    Reply manifest;
    manifest.body = m.dump();
    mirror_.Set(std::string(ota::kManifestPath), manifest);
  }

  // Clears ZELQ_RUNTIME_DIR for the whole test, so backends are not run as isolated unless a case
  // sets it again.
  ScopedEnv not_isolated_{"ZELQ_RUNTIME_DIR", std::nullopt};
  TempDir runtime_;
  TempDir install_;
  fs::path exe_ = install_.path() / "lodestel";
  std::string exe_path_ = exe_.string();
  int path_asked_ = 0;
  bool replaceable_ = true;
  TestMirror mirror_;
  // Immediately invoked lambda, so the manager is fully configured when the fixture is
  // constructed.
  std::unique_ptr<ota::OTAManager> manager_ = [this] {
    ota::OTAManagerOptions o;
    o.mirrors = {mirror_.BaseUrl()};
    o.public_key = mirror_.PublicKeySpkiB64();
    return std::make_unique<ota::OTAManager>(std::move(o));
  }();
};

// Smoke mode and an isolated runtime directory are two separate triggers for simulation, and each
// must give the same canned answers.
TEST_F(OTAServiceTest, SimulationAnswersWithoutTouchingAnything) {
  struct Case {
    std::string name;
    bool smoke;
    std::optional<std::string> runtime_env;
  };
  TempDir isolated;
  const Case cases[] = {{"ui-smoke", true, std::nullopt},
                        {"isolated runtime", false, isolated.str()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The smoke case passes nullopt, which keeps the variable unset, so smoke mode alone has to
    // cause simulation there.
    ScopedEnv env("ZELQ_RUNTIME_DIR", c.runtime_env);
    auto b = NewBackend(c.smoke);
    OTAService svc = Service(*b);
    EXPECT_EQ(ota::UpdateInfoToJson(svc.CheckUpdate()).dump(),
              R"({"ok":true,"currentVersion":"3.5.3","latestVersion":"3.5.3","hasUpdate":false,)"
              R"j("mirror":"ZEV-Izarer (TLS)","sizeMb":12.4,"sha256":"","canRollback":false})j");
    EXPECT_EQ(
        svc.DownloadAndApply().dump(),
        R"({"ok":true,"message":"Тестовый режим: обновление не применяется","version":"3.5.3"})");
    auto events = OtaEvents(*b);
    // Simulation emits exactly one progress event, already at 100 percent.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].data.dump(),
              R"({"percent":100,"speedMbps":50.0,"mirror":"ZEV-Izarer","stage":"Тестовый режим"})");
    EXPECT_EQ(svc.RollbackPrev().dump(),
              R"({"ok":true,"message":"Тестовый режим: откат пропущен","version":"3.5.3"})");
  }
  // Across both cases the executable path was never asked for, the mirror got no request, and no
  // executable file was created.
  EXPECT_EQ(path_asked_, 0);
  EXPECT_TRUE(mirror_.Requests().empty());
  EXPECT_FALSE(fs::exists(exe_));
}

TEST_F(OTAServiceTest, ApplyThenRollbackThroughTheService) {
  WriteTextFile(exe_, "old build");
  // 102400 filler bytes plus the marker text make 102409 bytes. The test requires at least three
  // progress events for this download, the last one at 100 percent.
  const std::string build = std::string(100 * 1024, 'n') + "new build";
  Publish("3.6.0", build, crypto::Sha256Hex(build));
  auto b = NewBackend(false);
  OTAService svc = Service(*b);

  EXPECT_EQ(svc.DownloadAndApply().dump(),
            R"({"ok":true,"message":"Обновление проверено по SHA-256","version":"3.6.0"})");
  EXPECT_EQ(ReadTextFile(exe_), build);
  auto events = OtaEvents(*b);
  ASSERT_GE(events.size(), 3u);
  const std::string url = mirror_.BaseUrl() + std::string(kBuildPath);
  // Every real progress event names the full build URL as its mirror, not the simulated mirror
  // label.
  for (const auto& e : events) EXPECT_EQ(e.data["mirror"], url);
  EXPECT_EQ(events.front().data["stage"], ota::kStageDownloading);
  EXPECT_EQ(events.back().data.dump(), R"({"percent":100,"speedMbps":0.0,"mirror":")" + url +
                                           R"(","stage":"Готово к перезапуску"})");

  // Once an apply has succeeded, the check reports that rollback is possible. Rollback restores
  // the old file content and reports the current version.
  EXPECT_TRUE(svc.CheckUpdate().CanRollback);
  EXPECT_EQ(svc.RollbackPrev().dump(),
            R"({"ok":true,"message":"Восстановлена предыдущая версия","version":"3.5.3"})");
  EXPECT_EQ(ReadTextFile(exe_), "old build");

  // A second rollback has no backup left. The error text comes through with its prefix, and the
  // reply carries no version key.
  ordered_json again = svc.RollbackPrev();
  EXPECT_EQ(again["ok"], false);
  EXPECT_TRUE(again["message"].get<std::string>().starts_with("ota rollback: backup not found: "))
      << again.dump();
  EXPECT_FALSE(again.contains("version"));
}

TEST_F(OTAServiceTest, NothingToApply) {
  const std::string build = "new build";
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // Three manifests that leave nothing to install must all give the same "no updates" reply.
  const Case cases[] = {
      {"same version", [&] { Publish("3.5.3", build, crypto::Sha256Hex(build)); }},
      {"no download address",
       [&] {
         Reply r;
         r.body = R"({"version":"3.6.0"})";
         mirror_.Set(std::string(ota::kManifestPath), r);
       }},
      {"check failed",
       [&] {
         Reply r;
         r.status = 503;
         mirror_.Set(std::string(ota::kManifestPath), r);
       }},
  };
  // One backend and service handle every case; each arrange step only replaces what the mirror
  // serves.
  auto b = NewBackend(false);
  OTAService svc = Service(*b);
  WriteTextFile(exe_, "old build");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_EQ(svc.DownloadAndApply().dump(), R"({"ok":false,"message":"Обновлений не найдено"})");
  }
  // No case requested the build, changed the executable or emitted progress, so the reply is
  // decided before any download starts.
  EXPECT_EQ(mirror_.Count(kBuildPath), 0);
  EXPECT_EQ(ReadTextFile(exe_), "old build");
  EXPECT_TRUE(OtaEvents(*b).empty());
}

// The body names 3.6.0, but with a bad signature the check fails. Only the current version is
// kept, and every other field is empty or zero.
TEST_F(OTAServiceTest, FailedCheckKeepsOnlyTheCurrentVersion) {
  Reply r;
  r.body = R"({"version":"3.6.0"})";
  r.signature = SignatureMode::kBad;
  mirror_.Set(std::string(ota::kManifestPath), r);
  auto b = NewBackend(false);
  EXPECT_EQ(ota::UpdateInfoToJson(Service(*b).CheckUpdate()).dump(),
            R"({"ok":false,"currentVersion":"3.5.3","latestVersion":"","hasUpdate":false,)"
            R"("mirror":"","sizeMb":0.0,"sha256":"","canRollback":false})");
}

TEST_F(OTAServiceTest, ApplyErrorsReachTheMessage) {
  WriteTextFile(exe_, "old build");
  auto b = NewBackend(false);
  OTAService svc = Service(*b);

  Publish("3.6.0", "new build", crypto::Sha256Hex("something else"));
  EXPECT_EQ(svc.DownloadAndApply().dump(),
            R"({"ok":false,"message":"winsys: binary SHA-256 integrity verification failed: )"
            R"(ota sha256 mismatch"})");

  // A manifest with no digest key fails with the same mismatch message as a wrong digest. Neither
  // case touches the executable.
  Publish("3.6.0", "new build", std::nullopt);
  EXPECT_EQ(svc.DownloadAndApply().dump(),
            R"({"ok":false,"message":"winsys: binary SHA-256 integrity verification failed: )"
            R"(ota sha256 mismatch"})");
  EXPECT_EQ(ReadTextFile(exe_), "old build");

  // The path hook now returns an empty string. Apply and rollback both answer with
  // kNoExecutableText.
  exe_path_.clear();  // the running executable cannot be found
  Publish("3.6.0", "new build", crypto::Sha256Hex("new build"));
  EXPECT_EQ(svc.DownloadAndApply().dump(),
            R"({"ok":false,"message":")" + std::string(ota::kNoExecutableText) + R"("})");
  EXPECT_EQ(svc.RollbackPrev().dump(),
            R"({"ok":false,"message":")" + std::string(ota::kNoExecutableText) + R"("})");
}

// Installed by the system's package manager: the check still tells about a new version, but
// nothing is downloaded or replaced.
TEST_F(OTAServiceTest, PackageManagedInstallIsNeverReplaced) {
  WriteTextFile(exe_, "packaged build");
  const std::string build = "new build";
  Publish("3.6.0", build, crypto::Sha256Hex(build));
  // The executable is reported as not replaceable. The check still shows 3.6.0 and adds
  // packageManaged, but apply refuses before fetching the build.
  replaceable_ = false;
  auto b = NewBackend(false);
  OTAService svc = Service(*b);

  ordered_json check = ota::UpdateInfoToJson(svc.CheckUpdate());
  EXPECT_EQ(check["hasUpdate"], true);
  EXPECT_EQ(check["latestVersion"], "3.6.0");
  EXPECT_EQ(check["packageManaged"], true);
  EXPECT_EQ(
      svc.DownloadAndApply().dump(),
      R"({"ok":false,"message":"Обновления устанавливаются через менеджер пакетов системы"})");
  EXPECT_EQ(mirror_.Count(kBuildPath), 0);
  EXPECT_EQ(ReadTextFile(exe_), "packaged build");
  EXPECT_TRUE(OtaEvents(*b).empty());

  // A failed check still says where updates come from; a replaceable build says nothing.
  Reply down;
  down.status = 503;
  mirror_.Set(std::string(ota::kManifestPath), down);
  EXPECT_EQ(ota::UpdateInfoToJson(svc.CheckUpdate()).dump(),
            R"({"ok":false,"currentVersion":"3.5.3","latestVersion":"","hasUpdate":false,)"
            R"("mirror":"","sizeMb":0.0,"sha256":"","canRollback":false,"packageManaged":true})");
  // With a replaceable executable, the key is left out entirely rather than set to false.
  replaceable_ = true;
  EXPECT_FALSE(ota::UpdateInfoToJson(svc.CheckUpdate()).contains("packageManaged"));
}

// The backend's OTA() gives its own service. In smoke mode the check succeeds and rollback answers
// with kOTASimulatedRollbackMessage.
TEST_F(OTAServiceTest, TheBackendOwnsTheService) {
  auto b = NewBackend(true);
  EXPECT_TRUE(b->OTA().CheckUpdate().OK);
  EXPECT_EQ(b->OTA().RollbackPrev()["message"], kOTASimulatedRollbackMessage);
}

}  // namespace
}  // namespace lodestel::backend
