/*
 * Parses command-line flags for two boolean switches and a help request, builds the matching usage
 * text, and derives the application's unique ID. ParseFlags walks the arguments in order and
 * returns at the first error or help request with the outcome set; flags parsed before that point
 * stay filled in. UniqueAppID prefers a test-instance suffix from the environment when test hooks
 * are compiled in, otherwise adds ".smoke" in smoke mode.
 */
#include "app/flags.h"

#include <cstdlib>

#include "base/strings.h"

namespace lodestel::app {
namespace {

constexpr std::string_view kHelpUiSmoke =
    "run in isolated UI smoke mode without mutating system proxy/WFP/registry";
constexpr std::string_view kHelpMinimized = "start hidden in system tray";

// Only the listed spellings count; anything else, such as "yes" or "TRUE " with a trailing space,
// returns false and leaves *out untouched.
bool ParseBool(std::string_view v, bool* out) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (v == t) return *out = true, true;
  }
  for (auto f : kFalse) {
    if (v == f) return *out = false, true;
  }
  return false;
}

}  // namespace

FlagParse ParseFlags(const std::vector<std::string>& args) {
  FlagParse r;
  // Returns a copy of r marked as an error, so each failure path can simply write return
  // fail(...).
  auto fail = [&r](std::string msg) {
    r.outcome = FlagParse::Outcome::kError;
    r.error = std::move(msg);
    return r;
  };
  for (const std::string& arg : args) {
    // A lone "-" or a plain word such as "file.txt" stops parsing, and no later argument is
    // examined.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    std::string_view s(arg);
    size_t dashes = s[1] == '-' ? 2 : 1;
    if (dashes == 2 && s.size() == 2) break;  // "--"
    std::string_view body = s.substr(dashes);
    // Rejects forms such as "---x", "-=1" and "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(StrFormat("bad flag syntax: %s", arg.c_str()));
    }
    std::string_view name = body;
    std::string_view value;
    bool has_value = false;
    // "--minimized=false" gives name "minimized" and value "false"; a bare flag without "=" is set
    // to true.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    bool* target = nullptr;
    if (name == kFlagUiSmoke) {
      target = &r.flags.ui_smoke;
    } else if (name == kFlagMinimized) {
      target = &r.flags.minimized;
    } else if (name == "h" || name == "help") {
      r.outcome = FlagParse::Outcome::kHelp;
      return r;
    } else {
      return fail(StrFormat("flag provided but not defined: -%s", std::string(name).c_str()));
    }
    if (!has_value) {
      *target = true;
    } else if (!ParseBool(value, target)) {
      return fail(StrFormat("invalid boolean value \"%s\" for -%s: parse error",
                            std::string(value).c_str(), std::string(name).c_str()));
    }
  }
  return r;
}

std::string Usage(std::string_view program) {
  return StrFormat("Usage of %s:\n  -%s\n    \t%s\n  -%s\n    \t%s\n", std::string(program).c_str(),
                   std::string(kFlagMinimized).c_str(), std::string(kHelpMinimized).c_str(),
                   std::string(kFlagUiSmoke).c_str(), std::string(kHelpUiSmoke).c_str());
}

// With hooks on and the variable set to " b ", trimming gives "b" and the ID becomes id + ".b",
// which wins over smoke mode.
std::string UniqueAppID(bool smoke_mode) {
  std::string id(kAppUniqueId);
#if LODESTEL_TEST_HOOKS
  const char* env = std::getenv(std::string(kTestInstanceEnv).c_str());
  std::string suffix = env ? Trim(env) : std::string();
  if (!suffix.empty()) return id + "." + suffix;
#endif
  if (smoke_mode) return id + ".smoke";
  return id;
}

}  // namespace lodestel::app
