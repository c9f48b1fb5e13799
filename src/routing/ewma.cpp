// Latency scores: the score key, updates with a 24-hour half-life, pruning, ordering and the
// journal that carries them across restarts.
#include "routing/ewma.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <mutex>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/strings.h"
#include "routing/smart_router.h"

namespace lodestel::routing {

namespace {

// An entry's old score keeps half as much weight per 24 hours of age (see RecordEWMA).
constexpr double kHalfLifeHours = 24;
// Weight kept by a fresh entry: alpha is 0.3 for an entry updated just now.
constexpr double kFreshKeep = 0.7;
// A success rate of 0 costs this much on top of the score.
constexpr double kFailurePenalty = 2000;

std::int64_t UnixSeconds(WallTime t) {
  // floor, not truncation, so instants before the epoch round down to the earlier second.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Shortest text that reads back as the same double, fixed notation except for very small or
// very large magnitudes, exponents without leading zeros ("1e-7", "1e+21").
Status AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return Fail(StrFormat("ewma journal: unsupported value %g", v));
  const double a = std::fabs(v);
  const bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  if (res.ec != std::errc()) return Fail("ewma journal: cannot format number");
  std::string s(buf, res.ptr);
  // to_chars pads negative exponents to two digits, so 1e-7 comes out as "1e-07". Erasing the zero
  // after "e-" gives "1e-7". Positive exponents here are at least 21, so they need no trimming.
  if (sci) {
    auto e = s.find("e-0");
    if (e != std::string::npos && e + 3 < s.size()) s.erase(e + 2, 1);
  }
  out += s;
  return Ok();
}

Result<double> ReadDouble(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing or null field reads as 0, not as an error.
  if (it == obj.end() || it->is_null()) return 0.0;
  if (!it->is_number()) return Fail(StrFormat("ewma journal: %s is not a number", key));
  return it->get<double>();
}

Result<std::int64_t> ReadInt64(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::int64_t{0};
  // Unsigned values above the int64 maximum fail instead of wrapping, and floating-point values
  // fail as non-integers.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(StrFormat("ewma journal: %s out of range", key));
    }
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return Fail(StrFormat("ewma journal: %s is not an integer", key));
}

}  // namespace

int TimeBucket(std::chrono::system_clock::time_point now) {
  constexpr std::int64_t kDay = 24 * 3600;
  // The double modulo keeps pre-epoch times within 0..86399 seconds of the UTC day. For example,
  // 13:30 UTC is 48600 s, which is hour 13 and bucket 3. Buckets run from 0 to 5.
  const std::int64_t in_day = ((UnixSeconds(now) % kDay) + kDay) % kDay;
  return static_cast<int>(in_day / 3600 / 4);
}

std::string ScoreKey(std::string_view context1, std::string_view context2, int bucket,
                     std::string_view tag) {
  std::string key;
  key.reserve(context1.size() + context2.size() + tag.size() + 8);
  // For example, contexts "a" and "b", bucket 3 and tag "t1" give "a|b|3|t1". SortByEWMA relies on
  // this prefix layout for its range scan.
  key.append(context1).append("|").append(context2).append("|");
  key.append(std::to_string(bucket)).append("|").append(tag);
  return key;
}

// Built by hand so that numbers use AppendNumber's format. Entries follow the map's order. Keys
// are dumped with invalid UTF-8 replaced. Any non-finite score or rate fails the whole encoding.
Result<std::string> EncodeEWMAJournal(const EWMAMap& scores) {
  if (scores.empty()) return std::string("{}");
  std::string out = "{";
  bool first = true;
  for (const auto& [key, e] : scores) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += json(key).dump(-1, ' ', false, json::error_handler_t::replace);
    out += ": {\n    \"score_ms\": ";
    if (auto st = AppendNumber(out, e.ScoreMS); !st) return Fail(st.error());
    out += ",\n    \"success_rate\": ";
    if (auto st = AppendNumber(out, e.SuccessRate); !st) return Fail(st.error());
    out += ",\n    \"updated_at\": ";
    out += std::to_string(e.UpdatedAt);
    out += "\n  }";
  }
  out += "\n}";
  return EscapeHtmlInJson(out);
}

Result<EWMAMap> DecodeEWMAJournal(std::string_view text) {
  const json j = ParseJsonLenient(text);
  if (j.is_discarded()) return Fail("ewma journal: malformed JSON");
  // A JSON null document counts as an empty journal.
  if (j.is_null()) return EWMAMap{};
  if (!j.is_object()) return Fail("ewma journal: not an object");
  EWMAMap out;
  for (const auto& [key, v] : j.items()) {
    EWMAEntry e;
    // A null entry keeps a default EWMAEntry, and missing fields read as 0. One bad field rejects
    // the whole journal.
    if (!v.is_null()) {
      if (!v.is_object()) return Fail("ewma journal: entry is not an object");
      auto score = ReadDouble(v, "score_ms");
      if (!score) return Fail(score.error());
      auto rate = ReadDouble(v, "success_rate");
      if (!rate) return Fail(rate.error());
      auto at = ReadInt64(v, "updated_at");
      if (!at) return Fail(at.error());
      e = {*score, *rate, *at};
    }
    out[key] = e;
  }
  return out;
}

void SmartRouter::RecordEWMA(const std::string& context1, const std::string& context2,
                             const std::string& tag, int rtt_ms, bool ok, WallTime now) {
  const std::string key = ScoreKey(context1, context2, TimeBucket(now), tag);
  // A failure is scored as kEWMAFailureMs with success 0, so it raises the score and lowers the
  // success rate together.
  const double sample = ok ? static_cast<double>(rtt_ms) : kEWMAFailureMs;
  const double success = ok ? 1.0 : 0.0;
  // In double seconds: a journal may carry any UpdatedAt, and chrono arithmetic could overflow.
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();

  std::unique_lock lock(mu_);
  auto [it, inserted] = ewma_.try_emplace(key);
  EWMAEntry& e = it->second;
  if (inserted) {
    e.ScoreMS = sample;
    e.SuccessRate = success;
  } else {
    // An UpdatedAt in the future is clamped to age 0 and treated as fresh.
    const double age_h = std::max(0.0, (now_s - static_cast<double>(e.UpdatedAt)) / 3600.0);
    const double decay = std::pow(0.5, age_h / kHalfLifeHours);
    // alpha is 0.3 at age 0, 0.65 at 24 h, and approaches 1 for very old entries. For example, a
    // score of 100 that is 24 h old, given a new sample of 200, becomes 100·0.35 + 200·0.65 = 165.
    const double alpha = 1.0 - kFreshKeep * decay;
    e.ScoreMS = e.ScoreMS * (1 - alpha) + sample * alpha;
    e.SuccessRate = e.SuccessRate * (1 - alpha) + success * alpha;
  }
  e.UpdatedAt = UnixSeconds(now);
  pruneEWMALocked();
}

// The caller must hold mu_ exclusively. When the map is over kEWMAMaxEntries, exactly the excess
// count of entries with the smallest UpdatedAt are removed. Among equal timestamps, which entries
// go is unspecified.
void SmartRouter::pruneEWMALocked() {
  if (ewma_.size() <= kEWMAMaxEntries) return;
  std::vector<EWMAMap::iterator> all;
  all.reserve(ewma_.size());
  for (auto it = ewma_.begin(); it != ewma_.end(); ++it) all.push_back(it);
  const auto excess = static_cast<std::ptrdiff_t>(ewma_.size() - kEWMAMaxEntries);
  // Only the split matters: the oldest `excess` entries go, in any order.
  std::nth_element(
      all.begin(), all.begin() + (excess - 1), all.end(),
      [](const auto& a, const auto& b) { return a->second.UpdatedAt < b->second.UpdatedAt; });
  for (auto it = all.begin(); it != all.begin() + excess; ++it) ewma_.erase(*it);
}

// Returns tags ordered by cost = (1 − SuccessRate)·2000 + ScoreMS. For example, a rate of 0.9 with
// a score of 120 gives 320. Tags with no entry cost kUnknownCost. stable_sort keeps the input
// order for equal costs.
std::vector<std::string> SmartRouter::SortByEWMA(const std::string& context1,
                                                 const std::string& context2,
                                                 const std::vector<std::string>& tags,
                                                 WallTime now) const {
  const int bucket = TimeBucket(now);
  const std::string prefix = context1 + "|" + context2 + "|";
  std::vector<std::pair<double, std::size_t>> costs;
  costs.reserve(tags.size());

  std::shared_lock lock(mu_);
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const EWMAEntry* found = nullptr;
    if (auto it = ewma_.find(ScoreKey(context1, context2, bucket, tags[i])); it != ewma_.end()) {
      found = &it->second;
    } else {
      // Same route and contexts in another bucket: the most recently updated one.
      const std::string suffix = "|" + tags[i];
      // All keys with the same contexts sort together after the prefix, so this scans only that
      // range.
      for (auto it = ewma_.lower_bound(prefix); it != ewma_.end() && StartsWith(it->first, prefix);
           ++it) {
        if (!it->first.ends_with(suffix)) continue;
        if (found == nullptr || it->second.UpdatedAt > found->UpdatedAt) found = &it->second;
      }
    }
    const double cost = found == nullptr
                            ? kUnknownCost
                            : (1 - found->SuccessRate) * kFailurePenalty + found->ScoreMS;
    costs.emplace_back(cost, i);
  }
  std::stable_sort(costs.begin(), costs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const auto& [cost, i] : costs) out.push_back(tags[i]);
  return out;
}

// Encoding errors are reported even when no runtime directory is set. In that case nothing is
// written.
Status SmartRouter::SaveEWMAJournal() const {
  Result<std::string> text;
  {
    std::shared_lock lock(mu_);
    text = EncodeEWMAJournal(ewma_);
  }
  if (!text) return Fail(text.error());
  if (runtime_dir_.empty()) return Ok();
  // Written without the lock so a slow disk does not stall the router.
  return AtomicWriteFile(PathFromUtf8(runtime_dir_) / kEWMAJournalFile, *text, kPermFile);
}

EWMAMap SmartRouter::EWMAScores() const {
  std::shared_lock lock(mu_);
  // Returns a copy, so the caller never holds a reference into the locked map.
  return ewma_;
}

// A missing, unreadable or undecodable journal leaves the current scores unchanged. A valid one
// replaces the whole map.
void SmartRouter::loadEWMAJournal() {
  if (runtime_dir_.empty()) return;
  auto data = ReadFile(PathFromUtf8(runtime_dir_) / kEWMAJournalFile);
  if (!data) return;
  // A damaged journal only costs the learned scores; it is never fatal.
  auto scores = DecodeEWMAJournal(*data);
  if (!scores) return;
  std::unique_lock lock(mu_);
  ewma_ = std::move(*scores);
}

}  // namespace lodestel::routing
