/*
 * Table tests for the command-line flags: one- and two-dash spellings, explicit boolean values,
 * where parsing stops, rejected forms, help, the usage text and the application ID chosen with and
 * without the test instance variable.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace lodestel::app {
namespace {

TEST(FlagsTest, ParsesBothSpellingsValuesAndStops) {
  using O = FlagParse::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool smoke, minimized;
  };
  // Each row gives arguments, expected outcome and the two flag values; e.g. {"--minimized", "x",
  // "--ui-smoke"} sets only minimized because parsing stops at "x".
  const Case cases[] = {
      {{}, O::kOk, false, false},
      {{"--ui-smoke"}, O::kOk, true, false},
      {{"-minimized"}, O::kOk, false, true},
      {{"--ui-smoke=false", "-minimized=True"}, O::kOk, false, true},
      {{"-ui-smoke=1", "--minimized=0"}, O::kOk, true, false},
      // Flags end at the first plain argument or at "--".
      {{"extra", "--bogus"}, O::kOk, false, false},
      {{"--", "--bogus"}, O::kOk, false, false},
      {{"--minimized", "x", "--ui-smoke"}, O::kOk, false, true},
      {{"--bogus"}, O::kError, false, false},
      {{"--ui-smoke=yes"}, O::kError, false, false},
      {{"---ui-smoke"}, O::kError, false, false},
      {{"-UI-SMOKE"}, O::kError, false, false},
      {{"-h"}, O::kHelp, false, false},
      {{"--help"}, O::kHelp, false, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    FlagParse r = ParseFlags(c.args);
    EXPECT_EQ(r.outcome, c.outcome) << r.error;
    // Error and help rows leave the flag columns uncompared.
    if (c.outcome == O::kOk) {
      EXPECT_EQ(r.flags.ui_smoke, c.smoke);
      EXPECT_EQ(r.flags.minimized, c.minimized);
    }
  }
  // The message names the flag with one dash and without its value, even when given as --bogus=1.
  EXPECT_EQ(ParseFlags({"--bogus=1"}).error, "flag provided but not defined: -bogus");
}

TEST(FlagsTest, UsageListsBothFlagsWithHelp) {
  std::string u = Usage("lodestel");
  EXPECT_NE(u.find("-ui-smoke"), std::string::npos);
  EXPECT_NE(u.find("run in isolated UI smoke mode without mutating system proxy/WFP/registry"),
            std::string::npos);
  EXPECT_NE(u.find("-minimized"), std::string::npos);
  EXPECT_NE(u.find("start hidden in system tray"), std::string::npos);
}

TEST(FlagsTest, UniqueAppID) {
  struct Case {
    std::optional<std::string> env;
    bool smoke;
    std::string want;
  };
  // Expected IDs depend on LODESTEL_TEST_HOOKS; with hooks, surrounding whitespace is trimmed from
  // the instance ID, and a blank one falls back to the default in both builds.
  const Case cases[] = {
    {std::nullopt, false, "com.lodestel.desktop"},
    {std::nullopt, true, "com.lodestel.desktop.smoke"},
#if LODESTEL_TEST_HOOKS
    {"  qa1 \t", false, "com.lodestel.desktop.qa1"},
    {"qa1", true, "com.lodestel.desktop.qa1"},
#else
    // A shipped program ignores the test-only instance ID.
    {"qa1", false, "com.lodestel.desktop"},
    {"qa1", true, "com.lodestel.desktop.smoke"},
#endif
    {"   ", true, "com.lodestel.desktop.smoke"},
  };
  for (const auto& c : cases) {
    // Sets the variable for this row only, or leaves it unset for nullopt.
    lodestel::testing::ScopedEnv env("ZELQ_TEST_INSTANCE_ID", c.env);
    EXPECT_EQ(UniqueAppID(c.smoke), c.want);
  }
}

}  // namespace
}  // namespace lodestel::app
