/*
 * Reads the fakecore environment variables into a Knobs value, one variable after another. It
 * returns a failure at the first malformed value, so a caller never gets a partly filled Knobs.
 * Each value is trimmed first, and an unset or blank variable keeps the default that Knobs
 * declares. Numbers go through ParseNumber, which takes the whole string as a non-negative
 * decimal. A flag is on only for 1, true or yes, in any letter case.
 */
#include "knobs.h"

#include <string_view>

#include "base/strings.h"
#include "process_os.h"

namespace lodestel::fakecore {

namespace {

std::string Env(const char* name) { return Trim(GetEnvUtf8(name)); }

bool EnvFlag(const char* name) {
  std::string v = ToLowerAscii(Env(name));
  return v == "1" || v == "true" || v == "yes";
}

Result<double> ParseNumber(const char* name, const std::string& v) {
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  // Rejects empty text and trailing text such as "5s". The !(d >= 0) test rejects negatives and
  // also NaN, because every comparison with NaN is false.
  if (v.empty() || end == nullptr || *end != '\0' || !(d >= 0)) {
    return Fail(StrFormat("fakecore: %s: not a non-negative number: %s", name, v.c_str()));
  }
  return d;
}

}  // namespace

Result<Knobs> KnobsFromEnvironment() {
  Knobs k;
  if (std::string v = Env("LODESTEL_FAKECORE_START_DELAY_MS"); !v.empty()) {
    auto d = ParseNumber("LODESTEL_FAKECORE_START_DELAY_MS", v);
    if (!d) return Fail(d.error());
    // Whole milliseconds, with any fraction dropped by the cast: "2.9" gives 2 ms.
    k.start_delay = std::chrono::milliseconds(static_cast<long long>(*d));
  }
  k.no_api = EnvFlag("LODESTEL_FAKECORE_NO_API");
  if (std::string v = Env("LODESTEL_FAKECORE_EXIT_AFTER"); !v.empty()) {
    auto d = ParseNumber("LODESTEL_FAKECORE_EXIT_AFTER", v);
    if (!d) return Fail(d.error());
    // This value is in seconds: "0.5" becomes 500 ms, and "0.0004" truncates to 0 ms.
    k.exit_after = std::chrono::milliseconds(static_cast<long long>(*d * 1000));
  }
  // Lowercased before matching, so "Garbage" selects the same mode as "garbage".
  if (std::string v = ToLowerAscii(Env("LODESTEL_FAKECORE_WRONG_ANSWERS")); !v.empty()) {
    if (v == "garbage") {
      k.wrong = WrongAnswers::kGarbage;
    } else if (v == "status") {
      k.wrong = WrongAnswers::kStatus;
    } else if (v == "oversize") {
      k.wrong = WrongAnswers::kOversize;
    } else if (v == "zero") {
      k.wrong = WrongAnswers::kZero;
    } else {
      return Fail("fakecore: LODESTEL_FAKECORE_WRONG_ANSWERS: unknown mode " + v);
    }
  }
  // Blank items are skipped, so "a=1,,b=2" is accepted.
  for (const std::string& item : Split(Env("LODESTEL_FAKECORE_DELAYS"), ',')) {
    std::string entry = Trim(item);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    // A missing '=' or an empty tag such as "=5" is rejected.
    if (eq == std::string::npos || eq == 0) {
      return Fail("fakecore: LODESTEL_FAKECORE_DELAYS: expected tag=value, got " + entry);
    }
    std::string tag = Trim(std::string_view(entry).substr(0, eq));
    // The value is lowercased so "FAIL" matches, while the tag keeps its case.
    std::string value = ToLowerAscii(Trim(std::string_view(entry).substr(eq + 1)));
    DelayAnswer a;
    if (value == "fail") {
      a.kind = DelayAnswer::Kind::kFail;
    } else if (value == "timeout") {
      a.kind = DelayAnswer::Kind::kTimeout;
    } else {
      char* end = nullptr;
      long n = std::strtol(value.c_str(), &end, 10);
      // The whole value must be a base-10 integer: "38" gives a 38 ms delay and "38ms" fails.
      if (value.empty() || *end != '\0') {
        return Fail("fakecore: LODESTEL_FAKECORE_DELAYS: bad value for " + tag + ": " + value);
      }
      a.delay_ms = static_cast<int>(n);
    }
    // A tag listed twice keeps its last entry: "a=1,a=fail" answers a with fail.
    k.delays[tag] = a;
  }
  k.check_url = Env("LODESTEL_FAKECORE_CHECK_URL");
  k.allow_external = EnvFlag("LODESTEL_FAKECORE_ALLOW_EXTERNAL");
  k.ignore_sigterm = EnvFlag("LODESTEL_FAKECORE_IGNORE_SIGTERM");
  // Both variables share one parse and range check. A fraction is truncated, so "2.7" gives 2, and
  // "256" fails.
  for (auto [name, field] : {std::pair{"LODESTEL_FAKECORE_EXIT_STATUS", &k.exit_status},
                             std::pair{"LODESTEL_FAKECORE_EXIT_SIGNAL", &k.exit_signal}}) {
    if (std::string v = Env(name); !v.empty()) {
      auto d = ParseNumber(name, v);
      if (!d || *d > 255)
        return Fail(StrFormat("fakecore: %s: not a number 0-255: %s", name, v.c_str()));
      *field = static_cast<int>(*d);
    }
  }
  if (std::string v = Env("LODESTEL_FAKECORE_API_STOP_AFTER"); !v.empty()) {
    auto d = ParseNumber("LODESTEL_FAKECORE_API_STOP_AFTER", v);
    if (!d) return Fail(d.error());
    // Seconds to milliseconds, as for EXIT_AFTER.
    k.api_stop_after = std::chrono::milliseconds(static_cast<long long>(*d * 1000));
  }
  k.fault_once = Env("LODESTEL_FAKECORE_FAULT_ONCE");
  for (const std::string& item : Split(Env("LODESTEL_FAKECORE_REFUSE_SELECT"), ',')) {
    // Tags are trimmed and kept in a set, so a repeated tag is stored once.
    if (std::string tag = Trim(item); !tag.empty()) k.refuse_select.insert(tag);
  }
  k.report = Env("LODESTEL_FAKECORE_REPORT");
  return k;
}

}  // namespace lodestel::fakecore
