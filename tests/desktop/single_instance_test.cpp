#include "shell/gtk/single_instance.h"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace lodestel::shell {
namespace {

std::string TestId(const char* tag) {
  return "com.lodestel.desktop.test-" + std::to_string(getpid()) + "-" + tag;
}

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SecondLaunch> launches;
};

TEST(SingleInstanceTest, SecondLaunchReachesHolderAndOtherIdsAreIndependent) {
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

TEST(SingleInstanceTest, LockDiesWithItsProcess) {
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
  // A crashed holder leaves nothing behind to clean up: the abstract name is free again.
  auto h = SingleInstance::Acquire(TestId("c"), {}, nullptr);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_NE(*h, nullptr);
}

TEST(SingleInstanceTest, SocketNameCarriesIdAndUser) {
  std::string n = SingleInstance::SocketName("com.lodestel.desktop.smoke");
  EXPECT_EQ(n.rfind("com.lodestel.desktop.smoke/", 0), 0u);
  EXPECT_NE(n.find("uid-" + std::to_string(geteuid())), std::string::npos);
  EXPECT_NE(n, SingleInstance::SocketName("com.lodestel.desktop"));
}

}  // namespace
}  // namespace lodestel::shell
