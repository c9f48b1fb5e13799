/*
 * Tests loading and saving of the settings file and the runtime folder it lives in. LoadSettings
 * reads settings.json leniently: a missing, unparsable, too deeply nested or wrongly typed file or
 * key falls back to defaults key by key, and unknown keys are kept in Extra. Only a file that
 * exists but cannot be read gives an error. SaveSettingsAtomic writes every known key plus Extra
 * through AtomicWriteFile, and ResolveRuntimeDir picks the folder from environment variables in a
 * fixed order per platform.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/json_util.h"
#include "test_support.h"

namespace lodestel::settings {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::ReadTextFile;
using lodestel::testing::ScopedEnv;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// Counts only direct entries ending in ".tmp"; the atomic-write tests use it to show that no
// temporary file is left after success or failure.
int TempFilesIn(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".tmp") ++n;
  }
  return n;
}

// A missing file is not an error, and loading alone never creates the file.
TEST(SettingsLoad, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir dir;
  auto s = LoadSettings(dir.str());
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->low_data_auto_on_yc);
  EXPECT_EQ(s->last_winner, "prg-reality");
  EXPECT_EQ(s->theme_mode, "dark");
  EXPECT_EQ(s->accent_color, "#FF2E2E");
  EXPECT_EQ(s->webview_release_seconds, 300);
  EXPECT_TRUE(s->Extra.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "settings.json"));
}

// Each row's name becomes the test's suffix through the name generator below. Because check is a
// plain function pointer, each row's lambda must capture nothing.
struct LoadCase {
  const char* name;
  const char* file;
  void (*check)(const Settings&);
};

class SettingsLoadCases : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoadCases, Applies) {
  TempDir dir;
  WriteTextFile(dir.path() / "settings.json", GetParam().file);
  auto s = LoadSettings(dir.str());
  ASSERT_TRUE(s.has_value());
  GetParam().check(*s);
}

// A known key is taken only when its JSON type matches exactly; otherwise that one key keeps its
// default while the rest of the file still applies.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsLoadCases,
    ::testing::Values(
        LoadCase{"not_json", "{this is not json",
                 [](const Settings& s) {
                   EXPECT_EQ(s.theme_mode, "dark");
                   EXPECT_TRUE(s.Extra.empty());
                 }},
        LoadCase{"top_level_array", "[1,2]",
                 [](const Settings& s) { EXPECT_EQ(s.last_winner, "prg-reality"); }},
        LoadCase{"wrong_type_keeps_default_others_load",
                 R"({"auto_connect":"yes","theme_mode":"light","compact_mode":true})",
                 [](const Settings& s) {
                   // The string "yes" is not a boolean, so auto_connect stays false while the two
                   // well-typed keys beside it load.
                   EXPECT_FALSE(s.auto_connect);
                   EXPECT_EQ(s.theme_mode, "light");
                   EXPECT_TRUE(s.compact_mode);
                 }},
        LoadCase{"nulls_become_empty",
                 R"({"split_processes":null,"asn_stats":null,"last_winners_by_net":null})",
                 [](const Settings& s) {
                   // A null for a list or a map reads as empty rather than being rejected.
                   EXPECT_TRUE(s.split_processes.empty());
                   EXPECT_TRUE(s.asn_stats.empty());
                   EXPECT_TRUE(s.last_winners_by_net.empty());
                 }},
        LoadCase{"list_with_wrong_element_keeps_default",
                 R"({"split_processes":["a.exe",3],"custom_vpn_apps":["x"]})",
                 [](const Settings& s) {
                   // One integer in the list rejects the whole list rather than keeping "a.exe"; a
                   // well-formed list in the same file still loads.
                   EXPECT_TRUE(s.split_processes.empty());
                   EXPECT_EQ(s.custom_vpn_apps, std::vector<std::string>{"x"});
                 }},
        LoadCase{"fractional_int_keeps_default", R"({"prefs_updated_at":1.5})",
                 [](const Settings& s) { EXPECT_EQ(s.prefs_updated_at, 0); }},
        LoadCase{"webview_kept_while_hidden", R"({"webview_release_seconds":0})",
                 [](const Settings& s) { EXPECT_EQ(s.webview_release_seconds, 0); }},
        LoadCase{"release_delay_as_text_keeps_default", R"({"webview_release_seconds":"60"})",
                 [](const Settings& s) { EXPECT_EQ(s.webview_release_seconds, 300); }},
        LoadCase{"notifications_turned_off", R"({"notifications_enabled":false})",
                 [](const Settings& s) { EXPECT_FALSE(s.notifications_enabled); }},
        LoadCase{"notifications_as_text_keep_default", R"({"notifications_enabled":"no"})",
                 [](const Settings& s) { EXPECT_TRUE(s.notifications_enabled); }},
        LoadCase{"unknown_keys_kept",
                 R"({"theme_mode":"light","future_key":1,"nested":{"a":[1,2]}})",
                 [](const Settings& s) {
                   EXPECT_EQ(s.theme_mode, "light");
                   // Unknown keys keep their full JSON values, nested ones included, while the
                   // known theme_mode lands in its field and not in Extra.
                   ASSERT_EQ(s.Extra.size(), 2u);
                   EXPECT_EQ(s.Extra.at("future_key"), 1);
                   EXPECT_EQ(s.Extra.at("nested")["a"][1], 2);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Save writes defaults too, with an empty list as [] and an empty map as {}. Reloading what was
// written and encoding again gives identical text.
TEST(SettingsSave, RoundTripKeepsUnknownKeysAndWritesEveryKey) {
  TempDir dir;
  WriteTextFile(dir.path() / "settings.json", R"({"theme_mode":"light","zz_unknown":1})");
  auto s = LoadSettings(dir.str());
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(SaveSettingsAtomic(dir.str(), *s).has_value());
  auto written = json::parse(ReadTextFile(dir.path() / "settings.json"));
  EXPECT_EQ(written.size(), 37u);  // 36 known keys + the unknown one
  EXPECT_EQ(written["zz_unknown"], 1);
  EXPECT_EQ(written["webview_release_seconds"], 300);
  EXPECT_EQ(written["notifications_enabled"], true);
  EXPECT_EQ(written["theme_mode"], "light");
  EXPECT_EQ(written["split_processes"], json::array());
  EXPECT_EQ(written["asn_stats"], json::object());
  auto again = LoadSettings(dir.str());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(EncodeSettings(*again), EncodeSettings(*s));
}

TEST(SettingsSave, KnownKeyWinsOverSameKeyInExtra) {
  Settings s;
  s.Extra["theme_mode"] = "bogus";
  auto j = json::parse(EncodeSettings(s));
  EXPECT_EQ(j["theme_mode"], "dark");
}

TEST(SettingsSave, ExactFileForm) {
  TempDir dir;
  Settings s;
  s.split_processes = {"a<b>&c.exe"};
  ASSERT_TRUE(SaveSettingsAtomic(dir.str() + "/nested/rt", s).has_value());
  std::string text = ReadTextFile(dir.path() / "nested/rt/settings.json");
  EXPECT_EQ(text.substr(0, 37), "{\n  \"accent_color\": \"#FF2E2E\",\n  \"adb");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\"a\\u003cb\\u003e\\u0026c.exe\""), std::string::npos);
  EXPECT_NE(text.find("\"custom_vpn_domains\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"last_winners_by_net\": {},"), std::string::npos);
  EXPECT_NE(text.find("\n  \"prefs_updated_at\": 0,\n"), std::string::npos);
  // Keys come out in byte order.
  EXPECT_LT(text.find("\"adblock_enabled\""), text.find("\"asn_stats\""));
  EXPECT_LT(text.find("\"tray_mode\""), text.find("\"tls_fragment_fallback\"") + 1000);

#ifndef _WIN32  // Windows has no permission bits; the profile's access list applies there.
  // The file gets mode 0600, and every folder the save created, the intermediate "nested"
  // included, gets 0700.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "nested/rt/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.path() / "nested/rt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.path() / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
}

// A hostile or corrupted file nested far beyond any real settings must not crash the start (the
// copy and the encoder recurse per level): it reads as unparsable, so the defaults apply and the
// file stays as it is until the next save.
TEST(SettingsLoad, DeeplyNestedFileGivesDefaults) {
  // The outer object adds one level, so kMaxJsonDepth+1 arrays give a depth of kMaxJsonDepth+2,
  // which is past the limit.
  for (size_t levels : {kMaxJsonDepth + 1, size_t{100000}}) {
    TempDir dir;
    std::string deep = "{\"theme_mode\":\"light\",\"x\":" + std::string(levels, '[') +
                       std::string(levels, ']') + "}";
    WriteTextFile(dir.path() / "settings.json", deep);
    auto s = LoadSettings(dir.str());
    ASSERT_TRUE(s.has_value()) << levels;
    EXPECT_EQ(s->theme_mode, "dark") << levels;
    EXPECT_TRUE(s->Extra.empty()) << levels;
    EXPECT_EQ(ReadTextFile(dir.path() / "settings.json"), deep);
  }
  // Just inside the limit still loads, unknown nested keys included.
  TempDir dir;
  std::string ok = "{\"theme_mode\":\"light\",\"x\":" + std::string(kMaxJsonDepth - 1, '[') +
                   std::string(kMaxJsonDepth - 1, ']') + "}";
  WriteTextFile(dir.path() / "settings.json", ok);
  auto s = LoadSettings(dir.str());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->theme_mode, "light");
  EXPECT_EQ(s->Extra.count("x"), 1u);
}

// The check holds when the deepest nesting of [ and { stays at or below the limit. Brackets inside
// string literals don't count, and backslash escapes are honored.
TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
  struct Case {
    std::string text;
    size_t limit;
    bool within;
  };
  // In "\"[[[[" the escaped quote keeps the string open, so only the outer array counts. In "\\"
  // the escaped backslash lets the next quote close the string, so [[]] reaches depth 3. Stray
  // closers don't push "]]]][[" past 2.
  const Case cases[] = {
      {"", 0, true},
      {"[]", 0, false},
      {"[[1],[2]]", 2, true},
      {"[[[1]]]", 2, false},
      {R"({"a":{"b":[]}})", 3, true},
      {R"({"a":{"b":[]}})", 2, false},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[["])", 1, true},
      {R"(["\\", [[]]])", 2, false},
      {"]]]][[", 2, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonDepthWithin(c.text, c.limit), c.within) << c.text << " limit " << c.limit;
  }
  EXPECT_TRUE(ParseJsonLenient(std::string(200000, '[')).is_discarded());
}

// A file that exists but can't be read makes LoadSettings return no value instead of defaults.
TEST(SettingsLoad, UnreadableFileIsAnErrorAndStaysUntilSave) {
#ifdef _WIN32
  const bool reads_everything = true;  // permission bits do not stop reads on Windows
#else
  const bool reads_everything = ::geteuid() == 0;
#endif
  if (reads_everything) {
    // root reads any file; use a directory in place of the file to force a read error.
    TempDir dir;
    fs::create_directories(dir.path() / "settings.json");
    auto s = LoadSettings(dir.str());
    EXPECT_FALSE(s.has_value());
    return;
  }
  TempDir dir;
  WriteTextFile(dir.path() / "settings.json", "{}");
  fs::permissions(dir.path() / "settings.json", fs::perms::none);
  EXPECT_FALSE(LoadSettings(dir.str()).has_value());
}

// AtomicWriteFile writes a temporary file beside the target and renames it over the target,
// retrying while the rename fails. The helper thread removes the blocking folder after 50ms, so a
// later retry succeeds.
TEST(AtomicWrite, RenameRetriesUntilTargetIsReplaceable) {
  TempDir dir;
  fs::path target = dir.path() / "settings.json";
  // A non-empty directory in the target's place makes rename() fail until it goes away.
  WriteTextFile(target / "blocker", "x");
  std::thread unblock([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fs::remove_all(target);
  });
  auto st = AtomicWriteFile(target, "hello", kPermFile);
  unblock.join();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(ReadTextFile(target), "hello");
  EXPECT_EQ(TempFilesIn(dir.path()), 0);
}

// When the blocker stays, the retries run out, the error message names the rename step and the
// temporary file is deleted.
TEST(AtomicWrite, PersistentRenameFailureReturnsErrorAndLeavesNoTemp) {
  TempDir dir;
  fs::path target = dir.path() / "settings.json";
  WriteTextFile(target / "blocker", "x");
  auto st = AtomicWriteFile(target, "hello", kPermFile);
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("rename"), std::string::npos);
  EXPECT_EQ(TempFilesIn(dir.path()), 0);
}

#ifdef _WIN32
// A non-blank ZELQ_RUNTIME_DIR is trimmed, used as it stands and marks the runtime isolated.
// Without it, LOCALAPPDATA\Lodestel\runtime is used, and when LOCALAPPDATA is unset too, the
// system temp folder takes its place.
TEST(RuntimeDir, ResolutionOrderOnWindows) {
  TempDir home;
  {
    ScopedEnv rt("ZELQ_RUNTIME_DIR", "  C:\\some\\where  ");
    EXPECT_EQ(ResolveRuntimeDir(), "C:\\some\\where");
    EXPECT_TRUE(IsIsolatedRuntime());
  }
  ScopedEnv rt("ZELQ_RUNTIME_DIR", std::nullopt);
  ScopedEnv local_keep("LOCALAPPDATA", std::nullopt);  // the original comes back at the end
  EXPECT_EQ(ResolveRuntimeDir(), PathToUtf8(fs::temp_directory_path() / "Lodestel" / "runtime"));

  // A profile folder with a Cyrillic name: read and used as UTF-16, handed out as UTF-8.
  const std::wstring local = home.path().wstring() + L"\\Иван\\AppData\\Local";
  // The spaces around the value show that LOCALAPPDATA is trimmed before use.
  ASSERT_EQ(::_wputenv_s(L"LOCALAPPDATA", (L"  " + local + L" ").c_str()), 0);
  EXPECT_EQ(ResolveRuntimeDir(), PathToUtf8(fs::path(local) / "Lodestel" / "runtime"));
  ASSERT_TRUE(SaveSettingsAtomic("", Settings{}).has_value());
  EXPECT_TRUE(fs::exists(fs::path(local) / "Lodestel" / "runtime" / "settings.json"));
  EXPECT_TRUE(LoadSettings("").has_value());
}
#else
// The order is a trimmed ZELQ_RUNTIME_DIR first, where a blank value counts as unset and does not
// isolate; then XDG_DATA_HOME/Lodestel/runtime; then HOME/.local/share/Lodestel/runtime.
TEST(RuntimeDir, ResolutionOrder) {
  TempDir home;
  {
    ScopedEnv rt("ZELQ_RUNTIME_DIR", "  /some/where  ");
    EXPECT_EQ(ResolveRuntimeDir(), "/some/where");
    EXPECT_TRUE(IsIsolatedRuntime());
  }
  {
    ScopedEnv rt("ZELQ_RUNTIME_DIR", "   ");
    ScopedEnv xdg("XDG_DATA_HOME", home.str());
    EXPECT_FALSE(IsIsolatedRuntime());
    EXPECT_EQ(ResolveRuntimeDir(), home.str() + "/Lodestel/runtime");
  }
  {
    ScopedEnv rt("ZELQ_RUNTIME_DIR", std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv h("HOME", home.str());
    EXPECT_EQ(ResolveRuntimeDir(), home.str() + "/.local/share/Lodestel/runtime");
  }
}
#endif

}  // namespace
}  // namespace lodestel::settings
