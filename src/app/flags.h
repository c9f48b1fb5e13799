// app: the command line ("ui-smoke", "minimized") and the application's single-instance ID.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lodestel::app {

inline constexpr std::string_view kFlagUiSmoke = "ui-smoke";
inline constexpr std::string_view kFlagMinimized = "minimized";
inline constexpr std::string_view kAppUniqueId = "com.lodestel.desktop";
inline constexpr std::string_view kTestInstanceEnv = "ZELQ_TEST_INSTANCE_ID";

struct Flags {
  bool ui_smoke = false;
  bool minimized = false;
};

struct FlagParse {
  enum class Outcome { kOk, kHelp, kError };
  Outcome outcome = Outcome::kOk;
  Flags flags;
  std::string error;  // for kError, e.g. "flag provided but not defined: -x"
};

// Both flags are booleans, written with one or two dashes, bare (true) or as name=value with a
// value of 1/0, t/f, true/false (any of the usual capitalisations). Parsing stops at the first
// argument that is not a flag, or after "--". "-h" and "-help" ask for the usage.
FlagParse ParseFlags(const std::vector<std::string>& args);

// The two flags with their help texts.
std::string Usage(std::string_view program);

// "com.lodestel.desktop" + "." + trimmed $ZELQ_TEST_INSTANCE_ID when that is not empty (test
// builds only: a shipped program ignores the variable); else with ".smoke" in simulation mode;
// else plain.
std::string UniqueAppID(bool smoke_mode);

}  // namespace lodestel::app
