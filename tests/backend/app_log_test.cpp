// The application log: rotation at its cap, secrets masked before the disk, what was written
// surviving a kill of the process, and no file at all while nothing happens.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/app_log.h"
#include "backend/log_masking.h"
#include "base/strings.h"
#include "test_support.h"

#ifndef _WIN32
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace lodestel::backend {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::TempDir;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST(AppLog, NothingWrittenNoFile) {
  TempDir dir;
  { AppLog log(dir.path() / "rt"); }
  EXPECT_FALSE(fs::exists(dir.path() / "rt" / std::string(kLogFileName)));
}

TEST(AppLog, RotatesAtTheCapAndKeepsTheNewestLines) {
  TempDir dir;
  AppLog::Options o;
  o.max_file_bytes = 4096;
  AppLog log(dir.path(), o);
  constexpr int kLines = 400;  // ~80 bytes each: several rotations
  for (int i = 0; i < kLines; ++i) {
    log.Write("test", StrFormat("line %04d %s", i, std::string(40, 'x').c_str()));
  }
  log.Flush();
  ASSERT_TRUE(fs::exists(log.Path()));
  ASSERT_TRUE(fs::exists(log.PreviousPath()));
  EXPECT_LE(fs::file_size(log.Path()), o.max_file_bytes);
  EXPECT_LE(fs::file_size(log.PreviousPath()), o.max_file_bytes);
  const std::vector<std::string> lines = Lines(log.ReadAll());
  ASSERT_FALSE(lines.empty());
  // The newest line is last, the two files read as one run without a gap, the oldest are gone.
  EXPECT_NE(lines.back().find(StrFormat("line %04d", kLines - 1)), std::string::npos);
  EXPECT_EQ(log.ReadAll().find("line 0000"), std::string::npos);
  int expected = -1;
  for (const std::string& l : lines) {
    const auto at = l.find("test: line ");
    ASSERT_NE(at, std::string::npos) << l;
    const int n = std::stoi(l.substr(at + 11, 4));
    if (expected >= 0) {
      EXPECT_EQ(n, expected) << l;
    }
    expected = n + 1;
  }
}

TEST(AppLog, OneRecordPerLineAndLongLinesCut) {
  TempDir dir;
  AppLog::Options o;
  o.max_line_bytes = 64;
  AppLog log(dir.path(), o);
  log.Write("core", "first\nsecond\r\nthird");
  log.Write("core", std::string(500, 'y'));
  const std::vector<std::string> lines = Lines(log.ReadAll());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("core: first second  third"), std::string::npos) << lines[0];
  EXPECT_LT(lines[1].size(), 120u);
}

struct MaskCase {
  std::string name;
  std::string text;
  std::vector<std::string> literals;
  std::string secret;  // must be gone
  std::string kept;    // must stay
};

class MaskSecretsTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(MaskSecretsTest, SecretGoneContextKept) {
  const MaskCase& c = GetParam();
  const std::string out = MaskSecrets(c.text, c.literals);
  EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
  EXPECT_NE(out.find(c.kept), std::string::npos) << out;
  EXPECT_NE(out.find(kMasked), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, MaskSecretsTest,
    ::testing::Values(
        MaskCase{"literal_anywhere", "clash: GET /version?x=s3cr3tValue42 refused", {"s3cr3tValue42"},
                 "s3cr3tValue42", "refused"},
        MaskCase{"json_member", R"({"server":"a.example","password":"hunter2hunter"})", {},
                 "hunter2hunter", "a.example"},
        MaskCase{"json_member_spaced", R"("private_key" : "kZx9-abc_DEF")", {}, "kZx9-abc_DEF",
                 "private_key"},
        MaskCase{"dotted_path_error",
                 "config: outbound prg-reality: tls.reality.public_key \"AAAAbbbbCCCC\" invalid", {},
                 "AAAAbbbbCCCC", "prg-reality"},
        MaskCase{"name_equals", "url?token=abcdef123&mirror=1", {}, "abcdef123", "mirror=1"},
        MaskCase{"name_colon", "short_id: 0123abcd, route", {}, "0123abcd", "route"},
        MaskCase{"bearer", "Authorization: Bearer Zm9vYmFyYmF6 sent", {}, "Zm9vYmFyYmF6", "sent"},
        MaskCase{"bare_uuid", "user 3f1c2a7e-9b4d-4c11-8e2f-0a1b2c3d4e5f logged", {},
                 "3f1c2a7e-9b4d-4c11-8e2f-0a1b2c3d4e5f", "logged"},
        MaskCase{"longest_literal_first", "key=abcdefgh12345 here", {"abcd", "abcdefgh12345"},
                 "efgh12345", "here"}),
    [](const auto& info) { return info.param.name; });

TEST(MaskSecrets, OrdinaryTextUntouched) {
  const std::string text = "connect: +812 ms route prg-reality selected in the core (pid 4242)";
  EXPECT_EQ(MaskSecrets(text, {}), text);
}

TEST(AppLog, SecretsMaskedBeforeTheDisk) {
  TempDir dir;
  AppLog log(dir.path());
  log.AddSecrets({"clashSecretXYZ123"});
  log.Write("core", "api secret clashSecretXYZ123 and password=pa55word!");
  log.Flush();
  const std::string on_disk = ReadTextFile(log.Path());
  EXPECT_EQ(on_disk.find("clashSecretXYZ123"), std::string::npos) << on_disk;
  EXPECT_EQ(on_disk.find("pa55word!"), std::string::npos) << on_disk;
  EXPECT_NE(on_disk.find("core: api secret"), std::string::npos) << on_disk;
}

// Secrets are bounded: a run of many reconnects (a new control secret each) drops the oldest,
// while one the engine keeps registering stays masked.
TEST(AppLog, SecretListBoundedOldestGoFirst) {
  TempDir dir;
  AppLog log(dir.path());
  log.AddSecrets({"profile-key-in-use"});
  for (int i = 0; i < 300; ++i) {
    log.AddSecrets({StrFormat("rotated-secret-%04d", i)});
    if (i % 100 == 99) log.AddSecrets({"profile-key-in-use"});
  }
  EXPECT_EQ(log.Mask("profile-key-in-use"), std::string(kMasked));
  EXPECT_EQ(log.Mask("rotated-secret-0299"), std::string(kMasked));
  EXPECT_EQ(log.Mask("rotated-secret-0000"), "rotated-secret-0000");  // long dead, dropped
}

#ifndef _WIN32
// Helper mode: this test program, started again with LODESTEL_APPLOG_HELPER naming a folder,
// writes there, lets the writer hand its lines to the system, queues more and is killed. A fresh
// process rather than a fork, so the writer thread starts in a process of its own.
constexpr const char* kHelperEnv = "LODESTEL_APPLOG_HELPER";
[[maybe_unused]] const bool kIsHelper = [] {
  const char* dir = std::getenv(kHelperEnv);
  if (dir == nullptr || *dir == '\0') return false;
  auto* log = new AppLog(dir);  // never destroyed: the kill ends it
  for (int i = 0; i < 50; ++i) log->Write("test", "before kill " + std::to_string(i));
  log->Flush();
  for (int i = 0; i < 50; ++i) log->Write("test", "racing the kill " + std::to_string(i));
  ::raise(SIGKILL);
  _exit(1);
}();

// Every line written before a kill of the process is in the file, whole.
TEST(AppLog, SurvivesAKillOfTheProcess) {
  TempDir dir;
  const std::string env = std::string(kHelperEnv) + "=" + dir.str();
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const std::string text = ReadTextFile(dir.path() / std::string(kLogFileName));
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(text.find("before kill " + std::to_string(i) + "\n"), std::string::npos) << i;
  }
  // Nothing half-written: the file ends on a line break.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
}
#endif

}  // namespace
}  // namespace lodestel::backend
