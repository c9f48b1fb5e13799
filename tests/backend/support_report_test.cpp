// The support report: what it carries, as a table of sections, with every secret the log knows
// and every secret-named setting masked; saved as one owner-only file, or only handed back to be
// copied when saving fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/app_state.h"
#include "backend/backend.h"
#include "backend/diag_service.h"
#include "base/file_util.h"
#include "platform/system_info.h"
#include "test_support.h"

namespace lodestel::backend {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::TempDir;

// Two values that must never appear in the report: one registered with the log, and one stored
// under a setting named token.
constexpr const char* kLogSecret = "Sup3rSecretClashKey";
constexpr const char* kSettingsToken = "settingsTokenValue77";

class SupportReportTest : public ::testing::Test {
 protected:
  // Written before the backend is created, so the backend finds it in its runtime directory.
  void SetUp() override {
    // An unknown key is carried along in settings.json; a secret-named one must not leak.
    ASSERT_TRUE(AtomicWriteFile(dir_.path() / "settings.json",
                                std::string(R"({"theme_mode":"light","token":")") +
                                    kSettingsToken + R"("})",
                                kPermFile));
    b_ = Backend::NewBackend(dir_.str(), /*smoke_mode=*/true);
    // The log secret is registered so the report masks it. The uuid below is not registered, yet
    // it must still come out as "uuid *** refused".
    b_->Log().AddSecrets({kLogSecret});
    b_->Log().Write("connect", std::string("control API secret ") + kLogSecret + " drawn");
    b_->Log().Write("core", "uuid 3f1c2a7e-9b4d-4c11-8e2f-0a1b2c3d4e5f refused");
  }
  void TearDown() override { b_->Shutdown(); }

  TempDir dir_;
  std::unique_ptr<Backend> b_;
};

struct Section {
  const char* what;
  std::string expected;
};

TEST_F(SupportReportTest, CarriesEverySectionAndNoSecret) {
  (void)b_->Diag().RunDiagnostics();  // the last run goes into the report
  const std::string text = b_->Diag().SupportReportText();
  const std::vector<Section> table = {
      {"app version", "app: " + std::string(kAppVersion) + " (simulation)"},
      {"core", "core: not started (simulation)"},
      {"system", "system: " + platform::CurrentSystem().name},
      {"desktop", "desktop: "},
      {"proxy back end", "system proxy back end: "},
      {"connection", "status: disconnected"},
      {"settings", "\"theme_mode\": \"light\""},
      {"setting masked", "\"token\": \"***\""},
      {"last diagnostics", "\"verdictLevel\""},
      {"log", "connect: control API secret *** drawn"},
      {"log masks ids", "core: uuid *** refused"},
      {"log records the run", "diag: run: "},
  };
  // These are substring checks, so each expected entry is a fragment. For example, "desktop: "
  // proves the line exists whatever desktop is reported.
  for (const Section& s : table) {
    EXPECT_NE(text.find(s.expected), std::string::npos) << s.what << "\n" << text;
  }
  // Proves that none of the raw values appears anywhere in the text, including the settings and
  // log sections.
  for (const char* secret : {kLogSecret, kSettingsToken, "3f1c2a7e-9b4d-4c11-8e2f-0a1b2c3d4e5f"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

TEST_F(SupportReportTest, BeforeAnyRunSaysSo) {
  EXPECT_NE(b_->Diag().SupportReportText().find("not run since the app started"),
            std::string::npos);
}

TEST_F(SupportReportTest, SavedAsOneOwnerOnlyFileWhereAsked) {
  TempDir out;
  const ordered_json r = b_->Diag().SupportReport(out.str(), /*save=*/true);
  ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
  const fs::path path = PathFromUtf8(r["path"].get<std::string>());
  EXPECT_EQ(path.parent_path(), out.path());
  // rfind(prefix, 0) == 0 tests that the file name starts with the prefix.
  EXPECT_EQ(path.filename().string().rfind(std::string(kSupportFilePrefix), 0), 0u);
  EXPECT_EQ(ReadTextFile(path), r["text"].get<std::string>());
  EXPECT_NE(r["message"].get<std::string>().find(path.string()), std::string::npos);
#ifndef _WIN32
  // POSIX only: the mode must be exactly owner read and write, with nothing for group or others.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(SupportReportTest, AFailedSaveStillHandsTheTextBack) {
  TempDir out;
  // A regular file stands where a folder is expected, so saving into it has to fail.
  const fs::path not_a_folder = out.path() / "file";
  ASSERT_TRUE(AtomicWriteFile(not_a_folder, "x", kPermFile));
  const ordered_json r = b_->Diag().SupportReport(PathToUtf8(not_a_folder), /*save=*/true);
  EXPECT_FALSE(r["ok"].get<bool>());
  EXPECT_EQ(r["path"], "");
  EXPECT_NE(r["text"].get<std::string>().find("== log =="), std::string::npos);
  EXPECT_NE(r["message"].get<std::string>().find("Отчёт не сохранён"), std::string::npos);
}

TEST_F(SupportReportTest, CopyOnlyWritesNothing) {
  // With save false no folder is needed and the path comes back empty.
  const ordered_json r = b_->Diag().SupportReport("", /*save=*/false);
  EXPECT_TRUE(r["ok"].get<bool>());
  EXPECT_EQ(r["path"], "");
  EXPECT_NE(r["text"].get<std::string>().find("== versions =="), std::string::npos);
}

}  // namespace
}  // namespace lodestel::backend
