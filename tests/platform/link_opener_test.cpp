#include "platform/link_opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "test_support.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// A stand-in for xdg-open that reports its argument count and arguments through a FIFO.
class FakeOpener {
 public:
  FakeOpener() {
    fifo_ = dir_.path() / "args.fifo";
    mkfifo(fifo_.c_str(), 0600);
    program_ = dir_.path() / "opener";
    WriteTextFile(program_,
                  "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '%s\\n' "
                  "\"$a\"; done; } > '" +
                      fifo_.string() + "'\n");
    fs::permissions(program_, fs::perms(0755));
    // Open before the spawn, without blocking; poll() then waits for the writer.
    fd_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~FakeOpener() {
    if (fd_ >= 0) close(fd_);
  }
  std::string program() const { return program_.string(); }
  const fs::path& dir() const { return dir_.path(); }

  // What the opener wrote, once it closed the FIFO; empty if nothing came within 20 s.
  std::string Received() {
    std::string out;
    while (true) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      char buf[4096];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EAGAIN) {
        break;
      }
    }
    return out;
  }

 private:
  TempDir dir_;
  fs::path fifo_, program_;
  int fd_ = -1;
};

TEST(OpenLink, PassesTheUrlAsOneArgumentWithoutAShell) {
  FakeOpener opener;
  const std::string url =
      "https://example.test/a b?q=$(touch " + opener.dir().string() + "/pwned)&x=`id`;y='z'|w";
  ASSERT_TRUE(OpenLink(url, opener.program()).has_value());
  EXPECT_EQ(opener.Received(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(opener.dir() / "pwned"));
  // The opener ran detached: nothing is left for this process to reap.
  errno = 0;
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(OpenLink, OnlyHttpLinksArePassedOn) {
  FakeOpener opener;
  for (const char* url : {"file:///etc/passwd", "HTTPS://example.test", "-h", "javascript:x",
                          " https://example.test", ""}) {
    auto st = OpenLink(url, opener.program());
    ASSERT_FALSE(st.has_value()) << url;
    EXPECT_EQ(st.error().message(), "winsys: open link: unsupported url scheme");
  }
  ASSERT_TRUE(OpenLink("http://example.test/", opener.program()).has_value());
  EXPECT_EQ(opener.Received(), "1\nhttp://example.test/\n") << "refused links started nothing";
}

TEST(OpenLink, MissingOpenerIsReported) {
  TempDir dir;
  auto st = OpenLink("https://example.test", (dir.path() / "no-such-opener").string());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("winsys: open link: ")) << st.error().message();
}

}  // namespace
}  // namespace lodestel::platform
