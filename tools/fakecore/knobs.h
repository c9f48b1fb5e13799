// fakecore: fault and behaviour knobs read from the environment at start.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"

namespace lodestel::fakecore {

// Environment variables (all optional):
//   LODESTEL_FAKECORE_START_DELAY_MS  wait this long before the control API listens
//   LODESTEL_FAKECORE_NO_API=1        never listen on the control API (proxies still run)
//   LODESTEL_FAKECORE_EXIT_AFTER      exit with status 1 after this many seconds ("0.5" allowed)
//   LODESTEL_FAKECORE_WRONG_ANSWERS   garbage | status | oversize | zero (see WrongAnswers)
//   LODESTEL_FAKECORE_DELAYS          per-tag delay answers: "tag=38,tag2=fail,tag3=timeout";
//                                     a tag listed here is answered without reaching anything
//   LODESTEL_FAKECORE_CHECK_URL       URL the delay test fetches instead of the one asked for
//   LODESTEL_FAKECORE_ALLOW_EXTERNAL=1  let proxies and delay tests reach non-loopback hosts
//                                     (check URLs and the servers of probed outbounds)
//   LODESTEL_FAKECORE_IGNORE_SIGTERM=1  keep running on SIGTERM/SIGINT (only SIGKILL ends it)
//   LODESTEL_FAKECORE_EXIT_STATUS     the status EXIT_AFTER exits with (default 1)
//   LODESTEL_FAKECORE_EXIT_SIGNAL     at EXIT_AFTER die by this signal instead (9: a crash/OOM)
//   LODESTEL_FAKECORE_API_STOP_AFTER  the control API stops answering after this many seconds
//                                     while the process and its proxies keep running (a hang)
//   LODESTEL_FAKECORE_FAULT_ONCE      a file path: the exit and API-stop faults apply only to
//                                     the first core that creates it (restarts then run well)
//   LODESTEL_FAKECORE_REFUSE_SELECT   selector members a switch to answers 500: "tag,tag2" or "*"
//   LODESTEL_FAKECORE_REPORT          a file (or FIFO) path: the listen and ready lines are also
//                                     appended there, each after this process's id and a space,
//                                     for a double whose output someone else holds (a product's
//                                     core manager sends it to /dev/null)
enum class WrongAnswers {
  kNone,
  kGarbage,   // every control answer after the auth check: 200 with a body that is not JSON
  kStatus,    // every control answer after the auth check: 500
  kOversize,  // /connections over 2 MiB, delay answers over 8 KiB (both valid JSON)
  kZero,      // delay answers {"delay":0}; /connections answers {} with no totals
};

struct DelayAnswer {
  enum class Kind { kValue, kFail, kTimeout };
  Kind kind = Kind::kValue;
  int delay_ms = 0;
};

struct Knobs {
  std::chrono::milliseconds start_delay{0};
  bool no_api = false;
  std::optional<std::chrono::milliseconds> exit_after;
  WrongAnswers wrong = WrongAnswers::kNone;
  std::map<std::string, DelayAnswer> delays;
  std::string check_url;
  bool allow_external = false;
  bool ignore_sigterm = false;
  int exit_status = 1;
  int exit_signal = 0;
  std::optional<std::chrono::milliseconds> api_stop_after;
  std::string fault_once;
  std::set<std::string> refuse_select;  // "*" refuses every switch
  std::string report;

  bool RefusesSelect(const std::string& member) const {
    return refuse_select.contains("*") || refuse_select.contains(member);
  }
};

Result<Knobs> KnobsFromEnvironment();

}  // namespace lodestel::fakecore
