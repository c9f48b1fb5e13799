// The update manager against loopback mirrors and a stand-in "executable" in a temporary
// directory: the manifest walk, the verified download and swap, rollback, and every failure
// leaving the executable whole.
#include "ota/ota_manager.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "base/file_util.h"
#include "crypto/crypto.h"
#include "ota/ota_names.h"
#include "platform/executable.h"
#include "platform/supervised_process.h"
#include "proxycore/integrity.h"
#include "test_support.h"
#include "testmirror/test_mirror.h"

namespace lodestel::ota {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::TempDir;
using testing::WriteTextFile;
using testmirror::Reply;
using testmirror::SignatureMode;
using testmirror::TestMirror;

// Every build Publish serves lives at this path on mirror_; the empty-path test counts hits here.
constexpr std::string_view kBuildPath = "/releases/lodestel-next";

// The seeded generator makes each test's build reproducible, and different seeds give different
// builds. Taking the low 8 bits of each draw lets any byte value appear, so the build is binary
// data, not text.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// Builds a manifest with the keys from ota_names. By default the url and sha are empty and the
// size is 0, so check tests need only a version. The extra windows_zip_name key appears in every
// manifest that checks accept, so an unknown key does not make a check fail.
std::string ManifestBody(const std::string& version, const std::string& url = "",
                         const std::string& sha = "", std::int64_t size = 0) {
  json j;
  j["version"] = version;
  j[std::string(kManifestURLKey)] = url;
  j[std::string(kManifestSHA256Key)] = sha;
  j[std::string(kManifestSizeKey)] = size;
  j["windows_zip_name"] = "ignored.zip";
  return j.dump();
}

// Leaves the signature at Reply's default, which the checks in these tests accept. Cases that need
// an unsigned or badly signed manifest set signature themselves.
Reply Manifest(std::string body) {
  Reply r;
  r.body = std::move(body);
  return r;
}

// A build carries no signature. Apply trusts it only through the SHA-256 digest passed in.
Reply Build(std::string body) {
  Reply r;
  r.body = std::move(body);
  r.content_type = "application/octet-stream";
  r.signature = SignatureMode::kMissing;
  return r;
}

// Files with kTempPrefix are downloads the manager has left in the executable's folder. Because
// the iterator takes an error_code, a missing folder gives an empty list instead of throwing.
std::vector<fs::path> TempFilesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(kTempPrefix)) out.push_back(e.path());
  }
  return out;
}

struct ProgressReport {
  int percent;
  std::string url;
  std::string stage;
  double speed;
};

class OTAManagerTest : public ::testing::Test {
 protected:
  // The key comes from mirror_, so manifests from mirror_ and from SameKey mirrors verify. Without
  // an explicit client, all managers in a test share client_. An empty rename leaves the rename
  // hook unset.
  std::unique_ptr<OTAManager> Manager(std::vector<std::string> mirrors, RenameFunc rename = {},
                                      std::shared_ptr<net::HttpClient> client = nullptr) {
    OTAManagerOptions o;
    o.mirrors = std::move(mirrors);
    o.public_key = mirror_.PublicKeySpkiB64();
    o.client = client ? std::move(client) : client_;
    o.rename = std::move(rename);
    return std::make_unique<OTAManager>(std::move(o));
  }
  std::unique_ptr<OTAManager> Manager() { return Manager({mirror_.BaseUrl()}); }

  // Options of another mirror signing with the same key.
  testmirror::MirrorOptions SameKey() const {
    testmirror::MirrorOptions o;
    // Reusing the key lets a second mirror's signed manifest pass the same public key.
    o.key = mirror_.Key();
    return o;
  }

  // Publishes `body` as the next build and returns its address.
  std::string Publish(Reply reply) {
    // Set again for each call, so a later Publish replaces the earlier build at the same address.
    mirror_.Set(std::string(kBuildPath), std::move(reply));
    return mirror_.BaseUrl() + std::string(kBuildPath);
  }

  Status Apply(OTAManager& m, const std::string& url, const std::string& sha,
               net::ContextPtr ctx = net::Context::Background()) {
    // Every progress report is appended to reports_ in the order it arrives.
    return m.DownloadAndApply(
        ctx, url, sha, exe_.string(),
        [this](int percent, const std::string& url, std::string_view stage, double speed) {
          reports_.push_back({percent, url, std::string(stage), speed});
        });
  }

  // The executable holds its old bytes, nothing was set aside and no download is left.
  void ExpectUntouched() {
    // Checks the old bytes, that no backup exists and that no temp file is left.
    EXPECT_EQ(ReadTextFile(exe_), kOldBuild);
    EXPECT_FALSE(fs::exists(BackupPath(exe_)));
    EXPECT_TRUE(TempFilesIn(exe_.parent_path()).empty());
  }

  std::vector<ProgressReport> DownloadReports() const {
    std::vector<ProgressReport> out;
    for (const auto& r : reports_) {
      if (r.stage == kStageDownloading) out.push_back(r);
    }
    return out;
  }

  // A small shell script, so an untouched executable is easy to recognise.
  static constexpr std::string_view kOldBuild = "#!/bin/sh\necho old build\n";

  // tmp_ comes first because exe_ is built from its path. exe_ sits in an "app" subfolder that
  // exists only once something is written there.
  TempDir tmp_;
  fs::path exe_ = tmp_.path() / "app" / "lodestel";
  TestMirror mirror_;
  // client_ is declared after mirror_ and before the reports; Manager hands it to each manager it
  // builds.
  std::shared_ptr<net::HttpClient> client_ = std::make_shared<net::HttpClient>(OTAClientOptions());
  std::vector<ProgressReport> reports_;
};

// --- check -------------------------------------------------------------------------------------

TEST_F(OTAManagerTest, CheckComparesVersionsExactly) {
  struct Case {
    std::string version;
    bool has_update;
  };
  // Versions are compared as exact strings. A lower "3.5.2" still counts as an update. An empty
  // version does not. kCurrentVersion with a trailing space does, because the value is not
  // trimmed.
  const Case cases[] = {
      {std::string(kCurrentVersion), false},
      {"3.5.2", true},  // lower versions are offered too
      {"3.6.0", true},
      {"", false},
      {std::string(kCurrentVersion) + " ", true},  // no trimming
  };
  auto m = Manager();
  for (const auto& c : cases) {
    mirror_.Set(std::string(kManifestPath), Manifest(ManifestBody(c.version)));
    // An empty executable path is enough for a check; it only affects CanRollback.
    auto info = m->CheckUpdate(net::Context::Background(), "");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_TRUE(info->OK);
    EXPECT_EQ(info->HasUpdate, c.has_update) << "version '" << c.version << "'";
    EXPECT_EQ(info->LatestVersion, c.version);
    EXPECT_EQ(info->CurrentVersion, "3.5.3");
  }
}

TEST_F(OTAManagerTest, CheckReportsTheManifestAndTheMirrorAsListed) {
  // The trailing "//" must come back in Mirror exactly as listed, unnormalised.
  const std::string listed = mirror_.BaseUrl() + "//";
  mirror_.Set(std::string(kManifestPath),
              Manifest(ManifestBody("3.6.0", "https://example.invalid/app", "ABCDEF\n", 13107200)));
  auto m = Manager({listed});
  auto info = m->CheckUpdate(net::Context::Background(), exe_.string());
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Mirror, listed);
  EXPECT_EQ(info->DownloadURL, "https://example.invalid/app");
  // 13107200 / 1048576 = 12.5, so SizeMB is the byte size in mebibytes. The digest is also passed
  // through as given, newline included.
  EXPECT_DOUBLE_EQ(info->SizeMB, 12.5);
  EXPECT_EQ(info->SHA256, "ABCDEF\n");
  EXPECT_FALSE(info->CanRollback);
  // One check makes exactly one manifest fetch.
  ASSERT_EQ(mirror_.Count(kManifestPath), 1);

  WriteTextFile(BackupPath(exe_), "previous");
  // CanRollback turns true once a backup sits next to the given executable. With an empty path it
  // stays false.
  EXPECT_TRUE(m->CheckUpdate(net::Context::Background(), exe_.string())->CanRollback);
  EXPECT_FALSE(m->CheckUpdate(net::Context::Background(), "")->CanRollback);
}

TEST_F(OTAManagerTest, UpdateInfoJsonLeavesOutAnEmptyDownloadURL) {
  UpdateInfo info;
  info.CurrentVersion = "3.5.3";
  // An empty DownloadURL leaves downloadUrl out of the JSON; the other fields always appear, in
  // this order.
  EXPECT_EQ(UpdateInfoToJson(info).dump(),
            R"({"ok":false,"currentVersion":"3.5.3","latestVersion":"","hasUpdate":false,)"
            R"("mirror":"","sizeMb":0.0,"sha256":"","canRollback":false})");
  info.DownloadURL = "https://x/y";
  EXPECT_EQ(UpdateInfoToJson(info)["downloadUrl"], "https://x/y");
  // The fields {95, 0, url, stage} map to percent, speedMbps, mirror and stage.
  EXPECT_EQ(OTAProgressToJson({95, 0, "https://x/y", std::string(kStageVerifying)}).dump(),
            R"({"percent":95,"speedMbps":0.0,"mirror":"https://x/y","stage":"Проверка SHA-256…"})");
}

TEST_F(OTAManagerTest, CheckSkipsAFailingMirrorForTheNext) {
  TestMirror good(SameKey());
  good.Set(std::string(kManifestPath), Manifest(ManifestBody("3.6.0")));
  std::string closed_base;
  {
    TestMirror gone;
    closed_base = gone.BaseUrl();
  }

  // The evil URL and the 9.9.9 version must never surface; each broken first mirror must fall
  // through to good's 3.6.0.
  Reply unsigned_reply = Manifest(ManifestBody("9.9.9", "https://evil.invalid/x"));
  unsigned_reply.signature = SignatureMode::kMissing;
  Reply bad_sig = Manifest(ManifestBody("9.9.9", "https://evil.invalid/x"));
  bad_sig.signature = SignatureMode::kBad;
  Reply status503 = Manifest(ManifestBody("9.9.9"));
  status503.status = 503;
  // Signed as a whole but cut at the read limit: the signature no longer matches.
  json big = json::parse(ManifestBody("9.9.9"));
  // Padding of kMaxManifestBytes characters pushes the body past the read limit.
  big["padding"] = std::string(kMaxManifestBytes, 'x');

  struct Case {
    std::string name;
    std::optional<Reply> first;  // nullopt: nothing listening
  };
  const Case cases[] = {
      {"503", status503},
      {"unsigned", unsigned_reply},
      {"bad signature", bad_sig},
      {"not JSON", Manifest("{not json")},
      {"not an object", Manifest("[1,2]")},
      {"version of another type", Manifest(R"({"version":360})")},
      {"fractional size",
       Manifest(R"({"version":"3.6.0",")" + std::string(kManifestSizeKey) + R"(":1.5})")},
      {"over the read limit", Manifest(big.dump())},
      {"connection refused", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first = closed_base;
    if (c.first) {
      mirror_.Set(std::string(kManifestPath), *c.first);
      first = mirror_.BaseUrl();
    }
    auto m = Manager({first, good.BaseUrl()});
    auto info = m->CheckUpdate(net::Context::Background(), "");
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->Mirror, good.BaseUrl());
    EXPECT_EQ(info->LatestVersion, "3.6.0");
  }
  // good is asked once per case, so every case fell through exactly once.
  EXPECT_EQ(good.Count(kManifestPath), static_cast<int>(std::size(cases)));
}

TEST_F(OTAManagerTest, CheckFailsWithTheLastMirrorsError) {
  // When every mirror fails, the error comes from the last one: the 404 from second, not the 503
  // from mirror_.
  Reply r503 = Manifest("");
  r503.status = 503;
  mirror_.Set(std::string(kManifestPath), r503);
  TestMirror second(SameKey());
  Reply r404 = Manifest("");
  r404.status = 404;
  second.Set(std::string(kManifestPath), r404);

  auto info =
      Manager({mirror_.BaseUrl(), second.BaseUrl()})->CheckUpdate(net::Context::Background(), "");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "ota " + second.BaseUrl() + " status=404");

  // An empty mirror list fails at once with kNoMirrorsText.
  auto none = Manager({})->CheckUpdate(net::Context::Background(), "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), kNoMirrorsText);
}

// --- download and apply ------------------------------------------------------------------------

TEST_F(OTAManagerTest, ApplyStreamsVerifiesAndKeepsTheOldBuildAsBackup) {
  WriteTextFile(exe_, std::string(kOldBuild));
  // 200 KiB plus 17 bytes leaves a partial last chunk.
  const std::string build = RandomBytes(200 * 1024 + 17, 1);
  const std::string url = Publish(Build(build));

  auto m = Manager();
  ASSERT_TRUE(Apply(*m, url, crypto::Sha256Hex(build))) << "apply failed";

  EXPECT_EQ(ReadTextFile(exe_), build);
  EXPECT_EQ(ReadTextFile(BackupPath(exe_)), kOldBuild);
  EXPECT_TRUE(TempFilesIn(exe_.parent_path()).empty());
#ifndef _WIN32  // no permission bits on Windows
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::all, kPermExecutable);
#endif

  auto downloads = DownloadReports();
  // One report per chunk of at most 32 KiB.
  ASSERT_GE(downloads.size(), (build.size() + kDownloadChunkBytes - 1) / kDownloadChunkBytes);
  // Percent never goes down, every report names the build URL and speed is positive while
  // downloading.
  int last = 0;
  for (const auto& r : downloads) {
    EXPECT_GE(r.percent, last);
    last = r.percent;
    EXPECT_EQ(r.url, url);
    EXPECT_GT(r.speed, 0);
  }
  // Downloading ends at 90. Exactly two reports follow: verifying at 95, then ready at 100, both
  // with speed 0.
  EXPECT_EQ(downloads.back().percent, 90);
  ASSERT_EQ(reports_.size(), downloads.size() + 2);
  const auto& verify = reports_[reports_.size() - 2];
  const auto& ready = reports_.back();
  EXPECT_EQ(verify.percent, 95);
  EXPECT_EQ(verify.stage, kStageVerifying);
  EXPECT_EQ(verify.speed, 0);
  EXPECT_EQ(ready.percent, 100);
  EXPECT_EQ(ready.stage, kStageReady);
  EXPECT_EQ(ready.speed, 0);
}

TEST_F(OTAManagerTest, ApplyWithoutContentLengthReportsHalfway) {
  WriteTextFile(exe_, std::string(kOldBuild));
  const std::string build = RandomBytes(100 * 1024, 2);
  Reply r = Build(build);
  // A chunked reply sends no Content-Length, so no percentage can be worked out and every download
  // report says 50.
  r.chunked = true;
  auto m = Manager();
  ASSERT_TRUE(Apply(*m, Publish(r), crypto::Sha256Hex(build)));
  auto downloads = DownloadReports();
  ASSERT_FALSE(downloads.empty());
  for (const auto& d : downloads) EXPECT_EQ(d.percent, 50);
  EXPECT_EQ(ReadTextFile(exe_), build);
}

TEST_F(OTAManagerTest, ApplyAcceptsAnUpperCaseDigestWithBlanks) {
  WriteTextFile(exe_, std::string(kOldBuild));
  const std::string build = RandomBytes(5000, 3);
  // The digest gets a leading blank, a trailing newline and upper case, and it is still accepted.
  std::string digest = " " + crypto::Sha256Hex(build) + "\n";
  for (auto& ch : digest) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto m = Manager();
  ASSERT_TRUE(Apply(*m, Publish(Build(build)), digest));
  EXPECT_EQ(ReadTextFile(exe_), build);
}

TEST_F(OTAManagerTest, ApplyInstallsIntoAMissingDirectory) {
  const std::string build = RandomBytes(1000, 4);
  auto m = Manager();
  ASSERT_TRUE(Apply(*m, Publish(Build(build)), crypto::Sha256Hex(build)));
  EXPECT_EQ(ReadTextFile(exe_), build);
  EXPECT_FALSE(fs::exists(BackupPath(exe_)));
#ifndef _WIN32  // no permission bits on Windows
  // No backup is made because nothing was there. The folder is created with mode 0700.
  EXPECT_EQ(fs::status(exe_.parent_path()).permissions() & fs::perms::all, fs::perms(0700));
#endif
}

// The update and the rollback rename the program's own file while it runs, as a program that
// updates itself does: Windows will neither delete nor overwrite a running executable, but it
// lets one be renamed. The folder's name is not ASCII, so every path on the way must be wide.
TEST_F(OTAManagerTest, ARunningExecutableIsReplacedAndRolledBack) {
  // A real runnable program next to the test binary is copied into a folder with a non-ASCII name.
  const fs::path stand_in =
      PathFromUtf8(platform::ExecutablePath()).parent_path() / LODESTEL_RUNNING_BUILD;
  const std::string old_build = ReadTextFile(stand_in);
  ASSERT_FALSE(old_build.empty()) << PathToUtf8(stand_in);
  const fs::path exe = tmp_.path() / PathFromUtf8("Программа") / LODESTEL_RUNNING_BUILD;
  const std::string exe_text = PathToUtf8(exe);
  WriteTextFile(exe, old_build);
  fs::permissions(exe, kPermExecutable);

  auto job = platform::ProcessJob::Create();
  ASSERT_TRUE(job) << job.error().message();
  std::atomic<int> exits{0};
  (*job)->SetExitHandler([&](const platform::ChildExit&) { ++exits; });
  auto started = (*job)->Start(exe_text, {});
  ASSERT_TRUE(started) << started.error().message();

  // The next build runs as well: the same program with bytes after its end.
  const std::string new_build = old_build + "lodestel next build";
  auto m = Manager();
  // An empty progress callback is accepted.
  Status applied = m->DownloadAndApply(net::Context::Background(), Publish(Build(new_build)),
                                       crypto::Sha256Hex(new_build), exe_text, {});
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(ReadTextFile(exe), new_build);
  EXPECT_EQ(ReadTextFile(BackupPath(exe)), old_build);
  EXPECT_TRUE(TempFilesIn(exe.parent_path()).empty());

  // The new build starts from the program's name and is rolled back while it runs.
  (*job)->StopAll();
  // The program is started again from the same name, now running the new build, and rolled back
  // while it runs.
  started = (*job)->Start(exe_text, {});
  ASSERT_TRUE(started) << started.error().message();
  Status rolled_back = m->RollbackPrev(exe_text);
  ASSERT_TRUE(rolled_back) << rolled_back.error().message();
  EXPECT_EQ(ReadTextFile(exe), old_build);
  EXPECT_FALSE(fs::exists(BackupPath(exe)));
  // A running image may stay set aside until it ends; it is never the one installed.
  if (fs::exists(SetAsidePath(exe))) {
    EXPECT_EQ(ReadTextFile(SetAsidePath(exe)), new_build);
  }

  // The restored build starts again, and nobody ended on their own meanwhile.
  (*job)->StopAll();
  started = (*job)->Start(exe_text, {});
  ASSERT_TRUE(started) << started.error().message();
  (*job)->StopAll();
  EXPECT_EQ(exits.load(), 0);
}

TEST_F(OTAManagerTest, FailedApplyLeavesTheExecutableWhole) {
  const std::string build = RandomBytes(70 * 1024, 5);
  const std::string good_sha = crypto::Sha256Hex(build);
  const std::string integrity =
      std::string(proxycore::kIntegrityErrorText) + ": " + std::string(kMismatchText);
  Reply not_found = Build("");
  not_found.status = 404;
  // Fails the rename of the downloaded file onto the executable, after the old one moved aside.
  RenameFunc fail_second = [](const fs::path& from, const fs::path& to) {
    if (from.filename().string().starts_with(kTempPrefix)) {
      return std::make_error_code(std::errc::io_error);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  // Every rename fails, starting with the one that moves the executable aside.
  RenameFunc fail_first = [](const fs::path&, const fs::path&) {
    return std::make_error_code(std::errc::permission_denied);
  };

  struct Case {
    std::string name;
    Reply reply;
    std::string sha;
    RenameFunc rename;
    std::function<void()> arrange;
    std::string message_prefix;
    bool integrity;
  };
  const fs::path backup = BackupPath(exe_);
  // An empty or blank digest counts as an integrity failure, not as skipped verification. In
  // "backup in the way", the backup path is a folder that is not empty, so moving the executable
  // onto it fails.
  const Case cases[] = {
      {"wrong digest", Build(build), crypto::Sha256Hex("other"), {}, {}, integrity, true},
      {"no digest", Build(build), "", {}, {}, integrity, true},
      {"blank digest", Build(build), " \n", {}, {}, integrity, true},
      {"404", not_found, good_sha, {}, {}, "ota download HTTP 404", false},
      {"backup in the way",
       Build(build),
       good_sha,
       {},
       [&] { WriteTextFile(backup / "occupied", "x"); },
       "rename " + exe_.string() + " " + backup.string() + ": ",
       false},
      {"first rename fails",
       Build(build),
       good_sha,
       fail_first,
       {},
       "rename " + exe_.string() + " " + backup.string() + ": permission denied",
       false},
      {"second rename fails",
       Build(build),
       good_sha,
       fail_second,
       {},
       "rename " + PathToUtf8(exe_.parent_path() / std::string(kTempPrefix)),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is wiped before each case so that the folder backup from one case cannot leak
    // into the next.
    fs::remove_all(exe_.parent_path());
    WriteTextFile(exe_, std::string(kOldBuild));
    if (c.arrange) c.arrange();
    auto m = Manager({mirror_.BaseUrl()}, c.rename);
    Status st = Apply(*m, Publish(c.reply), c.sha);
    ASSERT_FALSE(st);
    // Only the start of each message is compared; the text after the prefix is not checked.
    EXPECT_TRUE(st.error().message().starts_with(c.message_prefix)) << st.error().message();
    EXPECT_EQ(proxycore::IsIntegrityError(st.error()), c.integrity);
    EXPECT_EQ(ReadTextFile(exe_), kOldBuild);
    EXPECT_TRUE(TempFilesIn(exe_.parent_path()).empty());
  }
}

// Whoever can write the folder may swap the download for another file after it was hashed;
// what gets installed must be the file that was hashed, or nothing.
TEST_F(OTAManagerTest, ADownloadSwappedAfterItsHashIsNotInstalled) {
  WriteTextFile(exe_, std::string(kOldBuild));
  const std::string build = RandomBytes(64 * 1024, 3);
  const std::string url = Publish(Build(build));
  const std::string evil = "#!/bin/sh\necho not the verified build\n";
  bool swapped = false;
  auto m = Manager();
  Status st =
      m->DownloadAndApply(net::Context::Background(), url, crypto::Sha256Hex(build), exe_.string(),
                          [&](int, const std::string&, std::string_view stage, double) {
                            // Only at the verifying stage is the download replaced by renaming
                            // another file over it, so the hashed file and the installed one could
                            // differ.
                            if (stage != kStageVerifying) return;
                            auto temps = TempFilesIn(exe_.parent_path());
                            // Exactly one temp file must exist at that moment: the download.
                            ASSERT_EQ(temps.size(), 1u);
                            const fs::path side = exe_.parent_path() / "swap";
                            WriteTextFile(side, evil);
                            std::error_code ec;
                            fs::rename(side, temps[0], ec);
                            swapped = !ec;
                            if (ec) fs::remove(side);
                          });
#ifndef _WIN32
  ASSERT_TRUE(swapped);
#endif
  if (swapped) {
    ASSERT_FALSE(st);
    EXPECT_TRUE(proxycore::IsIntegrityError(st.error())) << st.error().message();
    EXPECT_EQ(ReadTextFile(exe_), kOldBuild);
  } else {
    // Windows may refuse to replace the open download at all: then the verified build goes in.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ReadTextFile(exe_), build);
  }
  // The swapped content must end up nowhere, not as the backup and not in any regular file in the
  // folder.
  EXPECT_FALSE(fs::exists(BackupPath(exe_)) && ReadTextFile(BackupPath(exe_)) == evil);
  for (const auto& e : fs::directory_iterator(exe_.parent_path())) {
    if (fs::is_regular_file(e.path())) {
      EXPECT_NE(ReadTextFile(e.path()), evil) << e.path();
    }
  }
}

TEST_F(OTAManagerTest, ApplyFailsCleanlyWhenTheDirectoryCannotBeWritten) {
  const std::string build = RandomBytes(1000, 6);
  const std::string url = Publish(Build(build));
  const std::string sha = crypto::Sha256Hex(build);

  // A directory that cannot be created: its parent is a file.
  WriteTextFile(tmp_.path() / "plain-file", "x");
  // The folder cannot be created because its parent is a file, and the error must name that file.
  Status st = Manager()->DownloadAndApply(net::Context::Background(), url, sha,
                                          (tmp_.path() / "plain-file" / "lodestel").string(), {});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("plain-file"), std::string::npos) << st.error().message();

#ifndef _WIN32  // a read-only attribute does not keep new files out of a Windows folder
  if (geteuid() == 0) {
    // Root writes through directory permissions; a kernel directory refuses it new files.
    st = Manager()->DownloadAndApply(net::Context::Background(), url, sha, "/proc/self/lodestel",
                                     {});
    // The error starts with open /proc/self/.ota-, so the manager fails while creating the temp
    // file there.
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("open /proc/self/.ota-")) << st.error().message();
    return;
  }
  // A read-only directory holding the executable.
  WriteTextFile(exe_, std::string(kOldBuild));
  // Mode 0500 is undone before any ASSERT can return, so TempDir can still clean up.
  fs::permissions(exe_.parent_path(), fs::perms(0500));
  st = Apply(*Manager(), url, sha);
  fs::permissions(exe_.parent_path(), fs::perms(0700));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("permission denied"), std::string::npos)
      << st.error().message();
  ExpectUntouched();
#endif
}

TEST_F(OTAManagerTest, ABodyCutShortFailsTheApply) {
  WriteTextFile(exe_, std::string(kOldBuild));
  TestMirror dying(SameKey());
  const std::string build = RandomBytes(200 * 1024, 7);
  Reply r = Build(build);
  // The mirror sends 64 KiB of the build and then stops.
  r.stall_after = 64 * 1024;
  dying.Set(std::string(kBuildPath), r);

  bool signalled = false;
  // killer is declared after dying, so it is joined before dying is destroyed; its thread still
  // refers to dying.
  std::jthread killer;
  auto m = Manager();
  Status st =
      m->DownloadAndApply(net::Context::Background(), dying.BaseUrl() + std::string(kBuildPath),
                          crypto::Sha256Hex(build), exe_.string(),
                          [&](int, const std::string&, std::string_view, double) {
                            if (signalled) return;
                            // Only the first progress report stops the mirror. Later reports
                            // return early.
                            signalled = true;
                            // The mirror drops the connection in the middle of the body.
                            killer = std::jthread([&dying] { dying.Stop(); });
                          });
  ASSERT_FALSE(st);
  EXPECT_TRUE(signalled);
  EXPECT_TRUE(st.error().message().starts_with("Get \"" + dying.BaseUrl())) << st.error().message();
  ExpectUntouched();
}

TEST_F(OTAManagerTest, ADownloadSlowerThanTheClientLimitTimesOut) {
  WriteTextFile(exe_, std::string(kOldBuild));
  const std::string build = RandomBytes(64 * 1024, 8);
  Reply r = Build(build);
  r.chunk_bytes = 4096;
  // 64 KiB in 4096-byte pieces is 16 pieces. At 100 ms each that takes 1.6 s, longer than the
  // client's 1 s timeout.
  r.chunk_delay = std::chrono::milliseconds(100);  // 1.6 s in all
  net::ClientOptions o = OTAClientOptions();
  o.timeout = std::chrono::seconds(1);
  auto m = Manager({mirror_.BaseUrl()}, {}, std::make_shared<net::HttpClient>(o));

  // The caller's deadline is far away: the client's own limit ends the transfer.
  Status st =
      Apply(*m, Publish(r), crypto::Sha256Hex(build),
            net::Context::WithTimeout(net::Context::Background(), std::chrono::seconds(120)));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Error::Kind::kTimeout)) << st.error().message();
  // Some progress was reported before the timeout, so the transfer was cut while under way.
  EXPECT_FALSE(DownloadReports().empty());
  ExpectUntouched();
}

TEST_F(OTAManagerTest, ASecondApplyOrRollbackIsRefusedWhileOneRuns) {
  WriteTextFile(exe_, std::string(kOldBuild));
  WriteTextFile(BackupPath(exe_), "older build");
  const std::string build = RandomBytes(200 * 1024, 9);
  Reply r = Build(build);
  // Stalling after 64 KiB keeps the first apply running until it is cancelled.
  r.stall_after = 64 * 1024;
  const std::string url = Publish(r);
  auto m = Manager();

  auto ctx = net::Context::WithCancel(net::Context::Background());
  std::promise<void> downloading;
  std::atomic<bool> signalled{false};
  std::promise<Status> first_result;
  std::jthread first([&] {
    first_result.set_value(
        m->DownloadAndApply(ctx, url, crypto::Sha256Hex(build), exe_.string(),
                            [&](int, const std::string&, std::string_view, double) {
                              // The progress callback runs on the worker thread. exchange makes
                              // set_value run only once.
                              if (!signalled.exchange(true)) downloading.set_value();
                            }));
  });
  // From here on the first apply is known to be downloading.
  downloading.get_future().wait();

  Status second = m->DownloadAndApply(net::Context::Background(), url, crypto::Sha256Hex(build),
                                      exe_.string(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kBusyText);
  Status rollback = m->RollbackPrev(exe_.string());
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().message(), kBusyText);
  // A check moves no files and is not held up.
  mirror_.Set(std::string(kManifestPath), Manifest(ManifestBody("3.6.0")));
  // A check is still served while the apply is running.
  EXPECT_TRUE(m->CheckUpdate(net::Context::Background(), exe_.string()));

  ctx->Cancel();
  // After the cancel, the first apply must end as kCancelled, with the executable unchanged and no
  // temp file left.
  Status st = first_result.get_future().get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Error::Kind::kCancelled)) << st.error().message();
  EXPECT_EQ(ReadTextFile(exe_), kOldBuild);
  EXPECT_TRUE(TempFilesIn(exe_.parent_path()).empty());

  // Free again once the first has ended.
  ASSERT_TRUE(m->RollbackPrev(exe_.string()));
  EXPECT_EQ(ReadTextFile(exe_), "older build");
}

// --- rollback ----------------------------------------------------------------------------------

TEST_F(OTAManagerTest, RollbackRestoresTheBackupOnceThenFindsNone) {
  WriteTextFile(exe_, "v1");
  auto m = Manager();
  const std::string v2 = RandomBytes(3000, 10), v3 = RandomBytes(3000, 11);
  ASSERT_TRUE(Apply(*m, Publish(Build(v2)), crypto::Sha256Hex(v2)));
  // Each apply moves the build it replaces to the backup, so after v2 then v3 the backup holds v2
  // and v1 is gone.
  ASSERT_TRUE(Apply(*m, Publish(Build(v3)), crypto::Sha256Hex(v3)));
  // Only the build before the last update is kept.
  EXPECT_EQ(ReadTextFile(BackupPath(exe_)), v2);

  // A stale set-aside file must also be gone after rollback.
  WriteTextFile(SetAsidePath(exe_), "stale");
  ASSERT_TRUE(m->RollbackPrev(exe_.string()));
  EXPECT_EQ(ReadTextFile(exe_), v2);
  EXPECT_FALSE(fs::exists(BackupPath(exe_)));
  EXPECT_FALSE(fs::exists(SetAsidePath(exe_)));

  Status again = m->RollbackPrev(exe_.string());
  ASSERT_FALSE(again);
  // The second rollback finds no backup and fails as kNotFound. Its message wraps the stat error,
  // and the executable is left as it was.
  EXPECT_EQ(again.error().message(), "ota rollback: backup not found: stat " +
                                         BackupPath(exe_).string() + ": no such file or directory");
  EXPECT_TRUE(again.error().Is(Error::Kind::kNotFound));
  EXPECT_EQ(ReadTextFile(exe_), v2);
}

TEST_F(OTAManagerTest, RollbackWithoutAnExecutablePutsTheBackupInPlace) {
  WriteTextFile(BackupPath(exe_), "previous");
  // With no executable present, the backup is simply moved into place.
  ASSERT_TRUE(Manager()->RollbackPrev(exe_.string()));
  EXPECT_EQ(ReadTextFile(exe_), "previous");
  EXPECT_FALSE(fs::exists(BackupPath(exe_)));
}

TEST_F(OTAManagerTest, FailedRollbackPutsTheExecutableBack) {
  WriteTextFile(exe_, "current");
  WriteTextFile(BackupPath(exe_), "previous");
  // Only the rename from the backup onto the executable fails. The executable was moved aside
  // first, so the manager must return it.
  auto m = Manager({mirror_.BaseUrl()}, [this](const fs::path& from, const fs::path& to) {
    if (from == BackupPath(exe_)) return std::make_error_code(std::errc::io_error);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  });
  Status st = m->RollbackPrev(exe_.string());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("rename " + BackupPath(exe_).string() + " " +
                                               exe_.string() + ": "))
      << st.error().message();
  EXPECT_EQ(ReadTextFile(exe_), "current");
  EXPECT_EQ(ReadTextFile(BackupPath(exe_)), "previous");
}

TEST_F(OTAManagerTest, AnEmptyExecutablePathIsRefused) {
  auto m = Manager();
  // An empty path is refused before anything is fetched, which Count 0 confirms.
  Status apply = m->DownloadAndApply(net::Context::Background(), Publish(Build("x")),
                                     crypto::Sha256Hex("x"), "", {});
  ASSERT_FALSE(apply);
  EXPECT_EQ(apply.error().message(), kNoExecutableText);
  EXPECT_EQ(mirror_.Count(kBuildPath), 0);
  Status rollback = m->RollbackPrev("");
  ASSERT_FALSE(rollback);
  EXPECT_EQ(rollback.error().message(), kNoExecutableText);
}

}  // namespace
}  // namespace lodestel::ota
