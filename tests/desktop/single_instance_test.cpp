#include "shell/gtk/single_instance.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "shell/gtk/single_instance_internal.h"
#include "test_support.h"

namespace lodestel::shell {
namespace {

std::string TestId(const char* tag) {
  return "com.lodestel.desktop.test-" + std::to_string(getpid()) + "-" + tag;
}

namespace fs = std::filesystem;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;

// Every case gets its own private runtime folder, as a desktop session would.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::permissions(runtime_.path(), fs::perms::owner_all); }
  TempDir runtime_;
  ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.str()};
};

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
};

TEST_F(SingleInstanceTest, SecondLaunchReachesHolderAndOtherIdsAreIndependent) {
  Received got;
  SecondLaunch first_launch{{"--first"}, "/", ""};
  auto holder = SingleInstance::Acquire(TestId("a"), first_launch, [&](const SecondLaunch& l) {
    std::lock_guard lock(got.mu);
    got.launches.push_back(l);
    got.cv.notify_all();
  });
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_NE(*holder, nullptr);

  // Same ID: no lock, the holder hears about it with our arguments and directory.
  SecondLaunch second{{"--ui-smoke", "x y"}, "/tmp", "extra"};
  auto again = SingleInstance::Acquire(TestId("a"), second, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, nullptr);
  {
    std::unique_lock lock(got.mu);
    // The handler runs before the acknowledgement, so it has run by now.
    ASSERT_EQ(got.launches.size(), 1u);
    EXPECT_EQ(got.launches[0].args, second.args);
    EXPECT_EQ(got.launches[0].working_dir, "/tmp");
    EXPECT_EQ(got.launches[0].data, "extra");
  }

  // Another ID takes its own lock side by side.
  auto other = SingleInstance::Acquire(TestId("b"), first_launch, nullptr);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, nullptr);

  // Once the holder is gone, the next launch holds the lock.
  holder->reset();
  auto next = SingleInstance::Acquire(TestId("a"), first_launch, nullptr);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_NE(*next, nullptr);
}

TEST_F(SingleInstanceTest, LockDiesWithItsProcess) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto h = SingleInstance::Acquire(TestId("c"), {}, nullptr);
    char ok = (h && *h) ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    pause();
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // A crashed holder leaves its socket file behind, but not the lock: the next launch holds it.
  auto h = SingleInstance::Acquire(TestId("c"), {}, nullptr);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_NE(*h, nullptr);
}

struct LockDirCase {
  const char* name;
  // Prepares $XDG_RUNTIME_DIR inside `root`; returns its value (nullopt: unset).
  std::optional<std::string> (*runtime)(const fs::path& root);
  bool uses_runtime;
};

class SingleInstanceLockDir : public ::testing::TestWithParam<LockDirCase> {};

// The lock must live where no other account can create or replace its socket first: a
// per-user runtime folder when the session has a safe one, otherwise our own 0700 folder.
TEST_P(SingleInstanceLockDir, ChoosesAFolderOnlyThisUserCanEnter) {
  TempDir root;
  const auto runtime = GetParam().runtime(root.path());
  ScopedEnv env_runtime("XDG_RUNTIME_DIR", runtime);
  ScopedEnv env_cache("XDG_CACHE_HOME", (root.path() / "cache").string());
  auto dir = SingleInstance::LockDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const std::string want =
      GetParam().uses_runtime ? *runtime : (root.path() / "cache" / "lodestel").string();
  EXPECT_EQ(*dir, want);
  struct stat st {};
  ASSERT_EQ(lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, geteuid());

  // While held, the socket is a file in that folder; it goes with its holder.
  auto path = SingleInstance::SocketPath(TestId("dir"));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(fs::path(*path).parent_path(), fs::path(*dir));
  {
    auto h = SingleInstance::Acquire(TestId("dir"), {}, nullptr);
    ASSERT_TRUE(h.has_value()) << h.error().message();
    ASSERT_NE(*h, nullptr);
    ASSERT_EQ(lstat(path->c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  EXPECT_FALSE(fs::exists(*path));
}

fs::path MakeDir(const fs::path& p, fs::perms perms) {
  fs::create_directories(p);
  fs::permissions(p, perms);
  return p;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SingleInstanceLockDir,
    ::testing::Values(
        LockDirCase{"private_runtime",
                    [](const fs::path& r) -> std::optional<std::string> {
                      return MakeDir(r / "run", fs::perms::owner_all).string();
                    },
                    true},
        LockDirCase{
            "runtime_open_to_others",
            [](const fs::path& r) -> std::optional<std::string> {
              return MakeDir(r / "run", fs::perms::owner_all | fs::perms::others_all).string();
            },
            false},
        LockDirCase{"runtime_is_a_link",
                    [](const fs::path& r) -> std::optional<std::string> {
                      MakeDir(r / "real", fs::perms::owner_all);
                      fs::create_directory_symlink(r / "real", r / "run");
                      return (r / "run").string();
                    },
                    false},
        LockDirCase{"runtime_relative",
                    [](const fs::path&) -> std::optional<std::string> { return "run"; }, false},
        LockDirCase{
            "runtime_missing",
            [](const fs::path& r) -> std::optional<std::string> { return (r / "gone").string(); },
            false},
        LockDirCase{"runtime_unset",
                    [](const fs::path&) -> std::optional<std::string> { return std::nullopt; },
                    false},
        LockDirCase{"fallback_exists_too_open",
                    [](const fs::path& r) -> std::optional<std::string> {
                      // Our own fallback folder with loose permissions is tightened, not used
                      // as it is.
                      MakeDir(r / "cache" / "lodestel", fs::perms::all);
                      return std::nullopt;
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// A second launch from a folder or with arguments in a legacy encoding must reach the holder
// (with the bad bytes replaced), never take the running instance down.
TEST_F(SingleInstanceTest, LaunchWithBytesThatAreNotUtf8) {
  Received got;
  auto holder = SingleInstance::Acquire(TestId("bytes"), {}, [&](const SecondLaunch& l) {
    std::lock_guard lock(got.mu);
    got.launches.push_back(l);
  });
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_NE(*holder, nullptr);
  SecondLaunch bad{{"\xff", "ok", std::string("a\0b", 3)}, "/mnt/\xcf\xf0\xe8", "\xc3"};
  auto again = SingleInstance::Acquire(TestId("bytes"), bad, nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, nullptr);
  std::lock_guard lock(got.mu);
  ASSERT_EQ(got.launches.size(), 1u);
  const std::string fffd = "\xef\xbf\xbd";
  EXPECT_EQ(got.launches[0].args, (std::vector<std::string>{fffd, "ok", std::string("a\0b", 3)}));
  EXPECT_EQ(got.launches[0].working_dir, "/mnt/" + fffd + fffd + fffd);
  EXPECT_EQ(got.launches[0].data, fffd);
}

TEST(SingleInstanceNames, SocketFileNameIsSafeAndKeepsIdsApart) {
  struct Case {
    std::string id;
    std::string want;
  };
  const Case cases[] = {
      {"com.lodestel.desktop", "com.lodestel.desktop.sock"},
      {"com.lodestel.desktop.smoke", "com.lodestel.desktop.smoke.sock"},
      {"com.lodestel.desktop.a/../b c", "com.lodestel.desktop.a_.._b_c.sock"},
      {"", "_.sock"},
      {"..", "_...sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::SocketFileName(c.id), c.want) << c.id;
  const std::string long_a = "com.lodestel.desktop." + std::string(300, 'a');
  const std::string long_b = long_a + "b";
  const std::string na = internal::SocketFileName(long_a);
  EXPECT_LE(na.size(), 90u);
  EXPECT_NE(na, internal::SocketFileName(long_b));
  // A long lock folder still gives an address that fits.
  TempDir root;
  fs::path deep = root.path();
  while (deep.string().size() < 200) deep /= "folder-with-a-long-name";
  MakeDir(deep, fs::perms::owner_all);
  ScopedEnv env_runtime("XDG_RUNTIME_DIR", deep.string());
  auto h = SingleInstance::Acquire(long_a, {}, nullptr);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_NE(*h, nullptr);
  EXPECT_TRUE(fs::exists(deep / na));
}

}  // namespace
}  // namespace lodestel::shell
