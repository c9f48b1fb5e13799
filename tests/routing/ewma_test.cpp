/*
 * Checks per-context latency scores. ScoreKey and TimeBucket build a map key from two context
 * strings, a four-hour bucket of the UTC day and a tag. RecordEWMA folds each probe into that
 * entry with a time-decayed weight and caps the map at 256 entries, and SortByEWMA orders tags by
 * those scores. The journal functions write and read the map as JSON in the runtime directory:
 * NewSmartRouter loads it at start, SaveEWMAJournal writes it back, and a journal that fails to
 * parse loads as an empty map.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "routing/smart_router.h"
#include "test_support.h"

namespace lodestel::routing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using lodestel::testing::ReadTextFile;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// 2023-11-14 00:00:00 UTC: the start of bucket 0.
const WallTime kMidnight = WallTime(std::chrono::seconds(1'699'920'000));

// Seconds since the epoch, the unit in which EWMAEntry::UpdatedAt is stored.
std::int64_t Unix(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Buckets are four hours wide, six per day: 4h-1s is still bucket 0 and 24h-1ns is bucket 5. One
// second before the epoch is also bucket 5, so negative times floor into the previous day rather
// than truncating toward zero.
TEST(ScoreKey, BucketsAndFormat) {
  struct Case {
    WallTime at;
    int bucket;
  };
  const Case cases[] = {
      {kMidnight, 0},       {kMidnight + 4h - 1s, 0},
      {kMidnight + 4h, 1},  {kMidnight + 7h + 59min, 1},
      {kMidnight + 20h, 5}, {kMidnight + 24h - 1ns, 5},
      {kMidnight + 24h, 0}, {WallTime(-1s), 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeBucket(c.at), c.bucket) << Unix(c.at);
  }
  EXPECT_EQ(ScoreKey("wifi", "as42", 3, "prg-reality"), "wifi|as42|3|prg-reality");
}

// A failing first result seeds the entry at 2500 ms with success rate 0. The next success, one
// second later, has weight 0.3: 0.7*2500+0.3*100 = 1780 ms, and the rate becomes 0.7*0+0.3*1 =
// 0.3.
TEST(RecordEWMA, FirstFailureThenSuccess) {
  SmartRouter r("", kMidnight);
  r.RecordEWMA("wifi", "as1", "exit-hy2", 40, false, kMidnight);
  const std::string key = "wifi|as1|0|exit-hy2";
  EXPECT_EQ(r.EWMAScores().at(key), (EWMAEntry{2500, 0, Unix(kMidnight)}));

  r.RecordEWMA("wifi", "as1", "exit-hy2", 100, true, kMidnight + 1s);
  const EWMAEntry e = r.EWMAScores().at(key);
  EXPECT_NEAR(e.ScoreMS, 0.7 * 2500 + 0.3 * 100, 0.1);
  EXPECT_NEAR(e.SuccessRate, 0.3, 1e-4);
  EXPECT_EQ(e.UpdatedAt, Unix(kMidnight) + 1);
}

// The weight of a new result grows as the old entry ages: alpha = 1 - 0.7*0.5^(gap/24h). A 24h gap
// gives 0.65 and a score of 2500*0.35+100*0.65 = 940 ms, and 48h gives 0.825. A negative gap keeps
// the base weight of 0.3.
TEST(RecordEWMA, AlphaFollowsTheHalfLife) {
  struct Case {
    const char* name;
    std::chrono::seconds gap;  // second update minus first; same bucket either way
    double alpha;
  };
  const Case cases[] = {
      {"one half-life", 24h, 1 - 0.7 * 0.5},
      {"two half-lives", 48h, 1 - 0.7 * 0.25},
      {"update from the past counts as fresh", -1h, 0.3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmartRouter r("", kMidnight);
    // Starting at +2h keeps both updates in bucket 0, since +26h, +50h and +1h all land there.
    const WallTime first = kMidnight + 2h;
    r.RecordEWMA("a", "b", "t", 0, false, first);
    r.RecordEWMA("a", "b", "t", 100, true, first + c.gap);
    const EWMAEntry e = r.EWMAScores().at("a|b|0|t");
    EXPECT_NEAR(e.ScoreMS, 2500 * (1 - c.alpha) + 100 * c.alpha, 1e-6);
    EXPECT_NEAR(e.SuccessRate, c.alpha, 1e-9);
    EXPECT_EQ(e.UpdatedAt, Unix(first + c.gap));
  }
}

// Inserts 256 entries with UpdatedAt from 0s to 255s, then a 257th at 300s. The entry with the
// oldest UpdatedAt, z1000 at 0s, is evicted while z999 at 1s survives, so eviction goes by age
// rather than key order.
TEST(RecordEWMA, KeepsTheNewest256) {
  SmartRouter r("", kMidnight);
  // Oldest entry sorts last by key, so dropping the first key would be caught.
  for (int i = 0; i < 256; ++i) {
    r.RecordEWMA("c", "d", "z" + std::to_string(1000 - i), 50, true, kMidnight + i * 1s);
  }
  ASSERT_EQ(r.EWMAScores().size(), 256u);
  r.RecordEWMA("c", "d", "a-new", 50, true, kMidnight + 300s);
  auto scores = r.EWMAScores();
  EXPECT_EQ(scores.size(), 256u);
  EXPECT_FALSE(scores.contains("c|d|0|z1000"));
  EXPECT_TRUE(scores.contains("c|d|0|z999"));
  EXPECT_TRUE(scores.contains("c|d|0|a-new"));
}

// In the wifi/as1 context, fast at 50 ms leads and routes without an entry cost 500 ms and keep
// their input order. slow at 700 ms follows them, and broken goes last, its only result a failure
// stored at 2500 ms with rate 0. unknown-b's entry is under lte and is ignored, and a context with
// no entries returns the input unchanged.
TEST(SortByEWMA, CostsAndStability) {
  SmartRouter r("", kMidnight);
  const WallTime now = kMidnight + 1h;
  r.RecordEWMA("wifi", "as1", "fast", 50, true, now);
  r.RecordEWMA("wifi", "as1", "slow", 700, true, now);
  r.RecordEWMA("wifi", "as1", "broken", 10, false, now);
  r.RecordEWMA("lte", "as1", "unknown-b", 5, true, now);  // other contexts do not count
  const std::vector<std::string> in = {"unknown-a", "broken", "slow", "fast", "unknown-b"};
  EXPECT_EQ(r.SortByEWMA("wifi", "as1", in, now),
            (std::vector<std::string>{"fast", "unknown-a", "unknown-b", "slow", "broken"}));
  EXPECT_EQ(r.SortByEWMA("none", "none", in, now), in);
}

// The two updates fall in buckets 0 and 1 and so make two keys. At +9h bucket 2 has no entry, so
// the newest entry of any bucket, 900 ms from 5h, is used. At +2h bucket 0's own 100 ms entry is
// used even though it is older.
TEST(SortByEWMA, FallsBackToTheNewestEntryOfAnyBucket) {
  SmartRouter r("", kMidnight);
  r.RecordEWMA("wifi", "as1", "route", 100, true, kMidnight + 1h);  // bucket 0, older, fast
  r.RecordEWMA("wifi", "as1", "route", 900, true, kMidnight + 5h);  // bucket 1, newer, slow
  EXPECT_EQ(r.EWMAScores().size(), 2u);
  // In bucket 2 the newer (900 ms) entry decides: worse than an unmeasured route (500).
  EXPECT_EQ(r.SortByEWMA("wifi", "as1", {"route", "other"}, kMidnight + 9h),
            (std::vector<std::string>{"other", "route"}));
  // Its own bucket wins over the newer entry.
  EXPECT_EQ(r.SortByEWMA("wifi", "as1", {"other", "route"}, kMidnight + 2h),
            (std::vector<std::string>{"route", "other"}));
}

TEST(EWMAJournal, ExactFormat) {
  const EWMAMap scores = {
      {"wifi|as1|0|b", {2500, 0, 1700000000}},
      {"wifi|as1|0|a", {1767.5, 0.3, 1700000001}},
      {"x<&>|\"q\"|1|c", {0.1 + 0.2, 1e-7, -5}},
  };
  auto text = EncodeEWMAJournal(scores);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n"
            "  \"wifi|as1|0|a\": {\n"
            "    \"score_ms\": 1767.5,\n"
            "    \"success_rate\": 0.3,\n"
            "    \"updated_at\": 1700000001\n"
            "  },\n"
            "  \"wifi|as1|0|b\": {\n"
            "    \"score_ms\": 2500,\n"
            "    \"success_rate\": 0,\n"
            "    \"updated_at\": 1700000000\n"
            "  },\n"
            "  \"x\\u003c\\u0026\\u003e|\\\"q\\\"|1|c\": {\n"
            "    \"score_ms\": 0.30000000000000004,\n"
            "    \"success_rate\": 1e-7,\n"
            "    \"updated_at\": -5\n"
            "  }\n"
            "}");
  EXPECT_EQ(DecodeEWMAJournal(*text), scores);
  EXPECT_EQ(EncodeEWMAJournal({}), "{}");
  EXPECT_FALSE(EncodeEWMAJournal({{"k", {NAN, 0, 0}}}).has_value());
}

// The save lands in ewma_journal.json under the runtime directory, with mode 0600 where permission
// bits exist. The inner scope destroys the first router before the second one reads the file.
TEST(EWMAJournal, SaveAndLoadThroughTheRuntimeDir) {
  TempDir dir;
  {
    auto r = NewSmartRouter(dir.str());
    EXPECT_TRUE(r->EWMAScores().empty());
    r->RecordEWMA("wifi", "as1", "prg-reality", 42, true, kMidnight);
    ASSERT_TRUE(r->SaveEWMAJournal().has_value());
  }
  const fs::path file = dir.path() / "ewma_journal.json";
#ifndef _WIN32  // no permission bits on Windows
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // The file must not end in a newline, matching EncodeEWMAJournal's output.
  EXPECT_NE(ReadTextFile(file).back(), '\n');

  auto again = NewSmartRouter(dir.str());
  EXPECT_EQ(again->EWMAScores(), (EWMAMap{{"wifi|as1|0|prg-reality", {42, 1, Unix(kMidnight)}}}));
  // The plain constructor does not read the journal.
  EXPECT_TRUE(SmartRouter(dir.str()).EWMAScores().empty());
}

// With an empty runtime directory there is nothing to write and the save counts as success. A
// runtime directory that is a regular file makes the write fail; the error is returned and the
// in-memory scores stay.
TEST(EWMAJournal, SaveWithoutRuntimeDirSucceedsAndWriteErrorsAreReturned) {
  SmartRouter off("", kMidnight);
  off.RecordEWMA("a", "b", "c", 1, true, kMidnight);
  EXPECT_TRUE(off.SaveEWMAJournal().has_value());

  TempDir dir;
  const fs::path not_a_dir = dir.path() / "file";
  WriteTextFile(not_a_dir, "x");
  SmartRouter r(not_a_dir.string(), kMidnight);
  r.RecordEWMA("a", "b", "c", 1, true, kMidnight);
  EXPECT_FALSE(r.SaveEWMAJournal().has_value());
  EXPECT_EQ(r.EWMAScores().size(), 1u);
}

// Each text must leave the loaded map empty: wrong top-level or field types, a fractional or
// out-of-range updated_at, a good entry next to a bad one, and trailing garbage.
TEST(EWMAJournal, BadJournalsLoadAsEmpty) {
  const char* cases[] = {
      "not json",
      "null",
      "[]",
      "42",
      "{\"k\": 5}",
      "{\"k\": {\"score_ms\": \"fast\"}}",
      "{\"k\": {\"success_rate\": true}}",
      "{\"k\": {\"updated_at\": 1.5}}",
      "{\"k\": {\"updated_at\": 18446744073709551615}}",
      // All or nothing: one bad entry discards the good ones too.
      "{\"good\": {\"score_ms\": 1, \"success_rate\": 1, \"updated_at\": 1}, \"bad\": []}",
      "{\"k\": {\"score_ms\": 1} trailing",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    TempDir dir;
    WriteTextFile(dir.path() / "ewma_journal.json", text);
    EXPECT_TRUE(NewSmartRouter(dir.str())->EWMAScores().empty());
  }
  // Missing file, and a journal that cannot be read as a file.
  TempDir dir;
  EXPECT_TRUE(NewSmartRouter(dir.str())->EWMAScores().empty());
  fs::create_directory(dir.path() / "ewma_journal.json");
  EXPECT_TRUE(NewSmartRouter(dir.str())->EWMAScores().empty());
}

// null entries and missing fields default to zero, and unknown fields are ignored. Loading keeps
// all 300 entries. The first RecordEWMA prunes by UpdatedAt to 256: a|b|0|c plus the 255 newest
// loaded entries, k43 to k297. That makes k42 the newest entry dropped, along with nulled and
// partial at 0.
TEST(EWMAJournal, LenientEntriesAndNoPruningOnLoad) {
  TempDir dir;
  std::string text = "{\"nulled\": null, \"partial\": {\"score_ms\": 7, \"extra\": \"x\"}";
  for (int i = 0; i < 298; ++i) {
    text += ",\"k" + std::to_string(i) + "\": {\"score_ms\": 1, \"success_rate\": 1, " +
            "\"updated_at\": " + std::to_string(1000 + i) + "}";
  }
  text += "}";
  WriteTextFile(dir.path() / "ewma_journal.json", text);
  auto r = NewSmartRouter(dir.str());
  auto scores = r->EWMAScores();
  ASSERT_EQ(scores.size(), 300u);
  EXPECT_EQ(scores.at("nulled"), (EWMAEntry{0, 0, 0}));
  EXPECT_EQ(scores.at("partial"), (EWMAEntry{7, 0, 0}));
  // The first update cuts the map down to the newest 256.
  r->RecordEWMA("a", "b", "c", 1, true, kMidnight);
  scores = r->EWMAScores();
  EXPECT_EQ(scores.size(), 256u);
  EXPECT_TRUE(scores.contains("a|b|0|c"));
  EXPECT_TRUE(scores.contains("k297"));
  EXPECT_FALSE(scores.contains("k42"));
}

}  // namespace
}  // namespace lodestel::routing
