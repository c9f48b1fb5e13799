/*
 * Checks how the system's name is read from os-release text. OsReleaseValue pulls one key's value
 * out of the file's text with shell-style quoting. LinuxSystemFromRoot looks under a given root
 * for etc/os-release, then usr/lib/os-release, and picks a name. Each case table runs in a loop
 * and streams its input into the failure message, so a failing row can be told apart.
 * CurrentSystem is compared with a read of the real root.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/system_info.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

struct ValueCase {
  const char* text;
  const char* key;
  std::optional<std::string> want;
};

TEST(OsRelease, ValuesReadTheWayTheShellWould) {
  // The rows fix the parsing rules. Double quotes honour a backslash before a quote, backslash,
  // dollar or backtick, while single quotes keep every character literal. Commented lines and keys
  // that only share a prefix are skipped. Blanks and a trailing CR are trimmed. The last
  // assignment wins, and an unclosed quote still yields its text.
  const ValueCase cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "PRETTY_NAME",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\n", "NAME", "Fedora"},
      {"NAME='Arch Linux'\n", "NAME", "Arch Linux"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$HOME \\`x\\`\"", "PRETTY_NAME",
       "Say \"hi\" \\ $HOME `x`"},
      {"PRETTY_NAME='no \\\"escapes\\\" here'", "PRETTY_NAME", "no \\\"escapes\\\" here"},
      {"# PRETTY_NAME=\"commented\"\nNAME=x\n", "PRETTY_NAME", std::nullopt},
      {"  PRETTY_NAME = \"padded\"  \r\n", "PRETTY_NAME", "padded"},
      {"PRETTY_NAME=first\nPRETTY_NAME=second\n", "PRETTY_NAME", "second"},
      {"PRETTY_NAME_EXTRA=x\n", "PRETTY_NAME", std::nullopt},
      {"PRETTY_NAME=\"unterminated\n", "PRETTY_NAME", "unterminated"},
      {"NAME=\"ALT Линукс\"\n", "NAME", "ALT Линукс"},
      {"", "NAME", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OsReleaseValue(c.text, c.key), c.want) << c.text;
  }
}

struct RootCase {
  const char* etc;  // null: no /etc/os-release
  const char* usr;  // null: no /usr/lib/os-release
  const char* want;
};

TEST(OsRelease, NameFromTheFirstFileThatExists) {
  // The first existing file decides alone: a blank PRETTY_NAME falls back to NAME, and an etc file
  // with neither key gives "Linux" even when usr/lib has one.
  const RootCase cases[] = {
      {"PRETTY_NAME=\"Ubuntu 24.04.1 LTS\"\nNAME=\"Ubuntu\"\n", nullptr, "Ubuntu 24.04.1 LTS"},
      {"NAME=\"openSUSE Tumbleweed\"\n", nullptr, "openSUSE Tumbleweed"},
      {"PRETTY_NAME=\"   \"\nNAME=Gentoo\n", nullptr, "Gentoo"},
      {nullptr, "PRETTY_NAME=\"Fedora Linux 41\"\n", "Fedora Linux 41"},
      {"ID=custom\n", "PRETTY_NAME=\"Ignored\"\n", "Linux"},
      {nullptr, nullptr, "Linux"},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.etc) WriteTextFile(root.path() / "etc/os-release", c.etc);
    if (c.usr) WriteTextFile(root.path() / "usr/lib/os-release", c.usr);
    SystemInfo info = LinuxSystemFromRoot(root.path());
    EXPECT_EQ(info.kind, "linux");
    EXPECT_EQ(info.name, c.want) << (c.etc ? c.etc : "(none)");
  }
}

TEST(OsRelease, CurrentSystemIsThisMachine) {
  const SystemInfo& info = CurrentSystem();
  EXPECT_EQ(info, LinuxSystemFromRoot("/"));
  EXPECT_FALSE(info.name.empty());
}

}  // namespace
}  // namespace lodestel::platform
