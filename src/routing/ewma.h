// routing: latency scores (EWMA of round-trip time and success rate) and their journal codec.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::routing {

// One latency score. Failures count as kEWMAFailureMs.
struct EWMAEntry {
  double ScoreMS = 0;
  double SuccessRate = 0;
  std::int64_t UpdatedAt = 0;  // Unix seconds of the last update

  bool operator==(const EWMAEntry&) const = default;
};

// Keyed by ScoreKey(); a sorted map so the journal comes out in byte order of its keys.
using EWMAMap = std::map<std::string, EWMAEntry>;

inline constexpr double kEWMAFailureMs = 2500;
inline constexpr std::size_t kEWMAMaxEntries = 256;
inline constexpr std::string_view kEWMAJournalFile = "ewma_journal.json";

// The 4-hour UTC bucket of `now`: 0 for 00:00-03:59 UTC ... 5 for 20:00-23:59 UTC.
int TimeBucket(std::chrono::system_clock::time_point now);

// "<context1>|<context2>|<bucket>|<tag>".
std::string ScoreKey(std::string_view context1, std::string_view context2, int bucket,
                     std::string_view tag);

// The journal text: an object of score keys to {"score_ms","success_rate","updated_at"}, keys
// sorted, two-space indentation, numbers in shortest round-trip form, no trailing newline.
Result<std::string> EncodeEWMAJournal(const EWMAMap& scores);

// Parses journal text. Fails on anything that is not an object of well-typed entries; a JSON
// null decodes as an empty map.
Result<EWMAMap> DecodeEWMAJournal(std::string_view text);

}  // namespace lodestel::routing
