// The Windows file primitives, the executable's own path, and the renames an update performs on
// a program that is running.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/file_util.h"
#include "base/win_util.h"
#include "platform/executable.h"
#include "platform/supervised_process.h"
#include "test_support.h"
#include "win_test_util.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::TempDir;
using namespace wintest;

// Counts .tmp files directly in dir; the tests treat any of them left after a write as a leftover
// from the atomic replace.
int TempFilesIn(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".tmp";
  return n;
}

TEST(AtomicWriteWin, NonAsciiPathsRoundTripAsUtf8) {
  TempDir dir;
  // The two Cyrillic directory levels do not exist yet, so the write must create missing parents
  // as well as handle non-ASCII names.
  const std::string utf8_dir = PathToUtf8(dir.path()) + "\\Иван Петров\\данные";
  const fs::path target = PathFromUtf8(utf8_dir + "\\настройки.json");
  ASSERT_TRUE(AtomicWriteFile(target, "{\"a\":1}", kPermFile).has_value());
  // The file really carries the Cyrillic name, as the wide API sees it.
  const std::wstring wide = Utf8ToWide(utf8_dir) + L"\\настройки.json";
  // Checked through the wide API directly, independently of the library's path conversion, so a
  // mangled name cannot pass just by reading back the same way.
  EXPECT_NE(::GetFileAttributesW(wide.c_str()), INVALID_FILE_ATTRIBUTES);
  auto back = ReadFile(target);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, "{\"a\":1}");
  EXPECT_EQ(TempFilesIn(target.parent_path()), 0);
}

TEST(AtomicWriteWin, ReplacesATargetHeldOpenWithoutDeleteSharingOnceItIsReleased) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  ASSERT_TRUE(AtomicWriteFile(target, "old", kPermFile).has_value());
  // A reader that does not allow deletion (an indexer, a scanner) blocks the replace.
  HANDLE reader = ::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Closes the blocking handle after 50 ms from another thread; the write below succeeds only if
  // it keeps retrying the replace until then.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::CloseHandle(reader);
  });
  auto st = AtomicWriteFile(target, "new", kPermFile);
  release.join();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(*ReadFile(target), "new");
  EXPECT_EQ(TempFilesIn(dir.path()), 0);
}

TEST(AtomicWriteWin, HeldTargetFailsAfterTheRetriesAndLeavesNoTemp) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  ASSERT_TRUE(AtomicWriteFile(target, "old", kPermFile).has_value());
  // This time the handle stays open for the whole write, so every retry fails.
  UniqueHandle reader(::CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(reader);
  auto st = AtomicWriteFile(target, "new", kPermFile);
  ASSERT_FALSE(st.has_value());
  // The error must name the failing step, the rename.
  EXPECT_NE(st.error().message().find("rename"), std::string::npos);
  reader.reset();
  // A failed replace must leave the old content intact and remove its temp file.
  EXPECT_EQ(*ReadFile(target), "old");
  EXPECT_EQ(TempFilesIn(dir.path()), 0);
}

TEST(ReadFileWin, MissingIsNotFoundAndADirectoryIsAnotherError) {
  TempDir dir;
  // A missing parent directory still counts as not found.
  auto missing = ReadFile(dir.path() / "absent" / "x.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(Error::Kind::kNotFound));
  auto on_dir = ReadFile(dir.path());
  ASSERT_FALSE(on_dir.has_value());
  // Reading a directory fails with some other kind, so callers cannot treat it as a missing file.
  EXPECT_FALSE(on_dir.error().Is(Error::Kind::kNotFound));
}

TEST(EnsureDirWin, CreatesEveryMissingLevel) {
  TempDir dir;
  const fs::path deep = PathFromUtf8(PathToUtf8(dir.path()) + "\\a\\б\\c");
  ASSERT_TRUE(EnsureDir(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  // Calling it on a directory that already exists must succeed.
  EXPECT_TRUE(EnsureDir(deep).has_value()) << "an existing directory is fine";
  const fs::path file = dir.path() / "f";
  ASSERT_TRUE(AtomicWriteFile(file, "x", kPermFile).has_value());
  // A path below a regular file cannot be created and must report failure.
  EXPECT_FALSE(EnsureDir(file / "sub").has_value());
}

TEST(ExecutablePathWin, IsThisProgramsFullPath) {
  const fs::path self = PathFromUtf8(ExecutablePath());
  EXPECT_TRUE(self.is_absolute());
  // Depends on the test binary keeping this name.
  EXPECT_EQ(self.filename(), "win_files_test.exe");
  EXPECT_TRUE(fs::exists(self));
}

// What an update does beside a running executable: move it aside to ".prev", put the new file
// in its place; and what a rollback does: move the current one to ".bad", bring ".prev" back.
TEST(RunningExecutable, CanBeRenamedWhileItRuns) {
  TempDir dir;
  const fs::path exe = dir.path() / "lodestel.exe";
  const fs::path prev = dir.path() / "lodestel.exe.prev";
  const fs::path bad = dir.path() / "lodestel.exe.bad";
  // Runs a copy, so the renames below never touch the shared child executable.
  fs::copy_file(ChildExe(), exe);
  auto job = ProcessJob::Create();
  ASSERT_TRUE(job.has_value());
  // The sleep argument keeps the child alive while its image file is moved.
  auto pid = (*job)->Start(PathToUtf8(exe), {"sleep"});
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  UniqueHandle running = OpenForWait(*pid);

  std::error_code ec;
  // Windows lets a running executable's file be renamed, though not deleted or overwritten, which
  // is what makes the update possible.
  fs::rename(exe, prev, ec);
  ASSERT_FALSE(ec) << "update: " << ec.message();
  ASSERT_TRUE(AtomicWriteFile(exe, "new build", kPermExecutable).has_value());
  EXPECT_EQ(*ReadFile(exe), "new build");

  fs::rename(exe, bad, ec);
  ASSERT_FALSE(ec) << "rollback, set aside: " << ec.message();
  fs::rename(prev, exe, ec);
  ASSERT_FALSE(ec) << "rollback, restore the running file: " << ec.message();
  // A zero timeout makes this a poll: false means the process is still alive after all three
  // renames.
  EXPECT_FALSE(WaitExited(running.get(), std::chrono::milliseconds(0))) << "still running";
  // Same size as the child executable, so the file restored under the old name is the original
  // copy.
  EXPECT_EQ(fs::file_size(exe), fs::file_size(ChildExe()));
  (*job)->StopAll();
}

}  // namespace
}  // namespace lodestel::platform
