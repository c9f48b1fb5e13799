/*
 * Tests that ExecutableReplaceable reports true only where the checking user can write both the
 * folder and any existing file. It uses four prepared folder and file cases, a system binary and
 * an empty path. Because root may write anywhere, the checks run as the current user, or as nobody
 * in a forked child when the suite runs as root. Each answer is packed into one bit of an int, so
 * the result can come back through the child's exit status.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/executable.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

constexpr uid_t kNobody = 65534;

struct Case {
  const char* name;
  fs::perms dir_mode;
  int file_mode;  // -1: no file
  bool want;
};

// Root may write anywhere, so the checks run as an ordinary user: this one, or "nobody" in a
// child process when the suite runs as root.
TEST(ExecutableReplaceable, OnlyWhereThisUserMayReplaceTheFile) {
  const Case cases[] = {
      {"own folder and file", fs::perms(0755), 0755, true},
      {"file not there yet", fs::perms(0755), -1, true},
      {"read-only folder", fs::perms(0555), 0755, false},
      {"read-only file", fs::perms(0755), 0555, false},
  };
  const bool root = ::geteuid() == 0;
  TempDir base;
  // 0711 lets another user pass through the base folder to the case folders without listing it.
  fs::permissions(base.path(), fs::perms(0711));  // reachable for the checking user
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const fs::path dir = base.path() / std::to_string(i);
    fs::create_directory(dir);
    const fs::path exe = dir / "lodestel";
    if (cases[i].file_mode >= 0) {
      WriteTextFile(exe, "build");
      fs::permissions(exe, fs::perms(cases[i].file_mode));
      // When running as root, the file and folder go to nobody so the child owns them, just as an
      // ordinary user owns their own.
      if (root) ASSERT_EQ(::chown(exe.c_str(), kNobody, kNobody), 0);
    }
    // The folder mode is set after the file is written, because a 0555 folder would refuse the
    // write.
    fs::permissions(dir, cases[i].dir_mode);
    if (root) ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
    paths.push_back(exe.string());
  }
  // A system install, and a path nobody knows.
  paths.push_back("/usr/bin/env");
  paths.push_back("");

  // Bit i is set when path i is replaceable. Six paths need at most the value 63, which fits in an
  // exit status without touching 255.
  auto check_all = [&paths] {
    int bits = 0;
    for (size_t i = 0; i < paths.size(); ++i) {
      if (ExecutableReplaceable(paths[i])) bits |= 1 << i;
    }
    return bits;
  };
  int got = 0;
  if (!root) {
    got = check_all();
  } else {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is dropped first, because once the uid is nobody, setgid would no longer be
      // allowed.
      if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(255);
      ::_exit(check_all());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    got = WEXITSTATUS(status);
    ASSERT_NE(got, 255) << "could not become nobody";
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((got >> i & 1) != 0, cases[i].want) << cases[i].name;
  }
  EXPECT_EQ(got >> std::size(cases), 0) << "/usr/bin/env and the empty path are never replaceable";
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The folders are made writable again, or the read-only case would block removal of its file.
    fs::permissions(fs::path(paths[i]).parent_path(), fs::perms(0755));  // let TempDir clean up
  }
}

}  // namespace
}  // namespace lodestel::platform
