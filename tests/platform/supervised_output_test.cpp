// A supervised child's standard error reaches the output handler line by line and bounded: whole
// lines, a cut for a long one, a cap per child that never blocks the child, nothing of its
// standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/supervised_process.h"

namespace lodestel::platform {
namespace {

using namespace std::chrono_literals;

// Bound for "the child ended": never reached by a working group.
constexpr auto kHangBound = 15s;

struct Collected {
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  bool exited = false;
};

class OutputCase {
 public:
  Collected Run(const std::string& script) {
    auto job = ProcessJob::Create();
    EXPECT_TRUE(job) << job.error().message();
    if (!job) return {};
    (*job)->SetErrorOutputHandler([this](std::uint32_t, std::string_view line) {
      std::lock_guard lock(mu_);
      got_.lines.emplace_back(line);
      got_.bytes += line.size();
    });
    (*job)->SetExitHandler([this](const ChildExit&) {
      std::lock_guard lock(mu_);
      got_.exited = true;
      cv_.notify_all();
    });
    auto pid = (*job)->Start("/bin/sh", {"-c", script});
    EXPECT_TRUE(pid) << pid.error().message();
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kHangBound, [&] { return got_.exited; });
    Collected out = got_;
    lock.unlock();
    EXPECT_TRUE((*job)->StopAll());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Collected got_;
};

TEST(SupervisedOutput, LinesOfStandardErrorOnly) {
  Collected c = OutputCase().Run("echo to-stdout; printf 'one\\ntwo\\r\\nlast-without-break' >&2");
  ASSERT_TRUE(c.exited);
  EXPECT_EQ(c.lines, (std::vector<std::string>{"one", "two", "last-without-break"}));
}

TEST(SupervisedOutput, ALongLineIsCut) {
  Collected c = OutputCase().Run("head -c 5000 /dev/zero | tr '\\0' x >&2; echo >&2; echo end >&2");
  ASSERT_TRUE(c.exited);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.lines[0], std::string(1024, 'x'));
  EXPECT_EQ(c.lines[1], "end");
}

TEST(SupervisedOutput, AChattyChildIsCappedAndNeverBlocks) {
  // 4 MiB of 100-byte lines: far past the cap and far past what a pipe holds.
  Collected c = OutputCase().Run(
      "i=0; line=$(head -c 99 /dev/zero | tr '\\0' y); "
      "while [ $i -lt 42000 ]; do echo $line; i=$((i+1)); done >&2");
  ASSERT_TRUE(c.exited);  // it was never left blocked on a full pipe
  ASSERT_FALSE(c.lines.empty());
  EXPECT_EQ(c.lines.back(), "(further output dropped)");
  EXPECT_LE(c.bytes, 256u * 1024 + 64);
  EXPECT_GE(c.bytes, 250u * 1024);
}

}  // namespace
}  // namespace lodestel::platform
