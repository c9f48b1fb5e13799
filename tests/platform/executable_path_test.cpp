// The executable's path is the one it had when first asked: an update that moves the running
// file aside must not make autostart and the next update act on the old copy.
#include "platform/executable.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;

TEST(ExecutablePathTest, StaysTheFirstReadingAfterTheRunningFileIsRenamed) {
  const std::string first = ExecutablePath();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(fs::path(first), fs::read_symlink("/proc/self/exe"));

  // As an update does: the running file moves aside.
  const fs::path aside = first + ".prev";
  fs::rename(first, aside);
  const fs::path seen_by_system = fs::read_symlink("/proc/self/exe");
  const std::string now = ExecutablePath();
  fs::rename(aside, first);

  EXPECT_EQ(seen_by_system, aside);  // what a fresh reading would have used
  EXPECT_EQ(now, first);
}

}  // namespace
}  // namespace lodestel::platform
