// Network kind from adapter facts, and the running-program list from a real Toolhelp snapshot.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "base/strings.h"
#include "platform/executable.h"
#include "platform/windows/desktop_detect_win.h"

namespace lodestel::platform {
namespace {

// ---- network -----------------------------------------------------------------------------

AdapterFacts Up(std::string name, std::string description = {}, unsigned long if_type = 6) {
  // An adapter that is up, not loopback and has an address; the field order is the one the down,
  // no-address and loopback cases below spell out.
  return {std::move(name), true, false, true, std::move(description), if_type};
}

struct NetCase {
  // Becomes the test name suffix through the lambda at the end of the instantiation, so it may
  // hold only letters, digits and underscores.
  const char* name;
  std::vector<AdapterFacts> adapters;
  std::string_view type;
};

class AdapterTable : public ::testing::TestWithParam<NetCase> {};

TEST_P(AdapterTable, Picks) {
  NetworkKind got = PickNetworkFromAdapters(GetParam().adapters);
  EXPECT_EQ(got.type, GetParam().type);
  // at() throws for any type outside these three, which fails the test. The Wi-Fi label is split
  // into two literals because F is a hex digit and would otherwise be read as part of the
  // preceding \x escape.
  const std::map<std::string_view, std::string_view> labels = {
      {"ethernet", "Кабель (Ethernet)"},
      {"tethered", "Модем / Точка доступа"},
      {"wifi",
       "Wi\xE2\x80\x91"
       "Fi"}};
  EXPECT_EQ(got.label, labels.at(got.type));
}

// Rules the cases pin down: a description such as a phone's sharing device or a mobile type makes
// an adapter tethered, while a sharing-device name alone does not; tethered beats both wifi and
// cable; cable beats wifi; a vEthernet name counts as cable even with a wifi type; down,
// address-less and loopback adapters are skipped; an unknown name adds nothing; an empty list
// gives ethernet.
INSTANTIATE_TEST_SUITE_P(
    FriendlyNames, AdapterTable,
    ::testing::Values(
        NetCase{"russian_wireless_in_capitals", {Up("БЕСПРОВОДНАЯ СЕТЬ")}, "wifi"},
        NetCase{"russian_wireless", {Up("Беспроводная сеть 2")}, "wifi"},
        NetCase{"wlan_is_wifi_not_lan", {Up("WLAN")}, "wifi"},
        NetCase{"wifi_hyphenated", {Up("Wi-Fi")}, "wifi"},
        NetCase{"ethernet_numbered", {Up("Ethernet 2")}, "ethernet"},
        NetCase{"russian_local_network", {Up("Подключение по локальной сети")}, "ethernet"},
        NetCase{"rndis_name_alone_marks_nothing",
                {Up("Wi-Fi"), Up("Remote NDIS based Internet Sharing Device")},
                "wifi"},
        NetCase{"rndis_phone_named_ethernet",
                {Up("Wi-Fi"), Up("Ethernet 3", "Remote NDIS based Internet Sharing Device")},
                "tethered"},
        NetCase{"iphone_usb_named_ethernet",
                {Up("Ethernet 2", "Apple Mobile Device Ethernet")},
                "tethered"},
        NetCase{"mobile_broadband_by_type", {Up("Сотовая связь", "Qualcomm", 243)}, "tethered"},
        NetCase{"wifi_by_type_whatever_the_name", {Up("Сеть 5", "Intel(R) Wi-Fi 6", 71)}, "wifi"},
        NetCase{"usb_ethernet_dongle_is_cable",
                {Up("Wi-Fi", "", 71), Up("Ethernet 4", "Realtek USB GbE Family Controller")},
                "ethernet"},
        NetCase{"virtual_name_wins_over_type", {Up("vEthernet (WSL)", "Hyper-V", 71)}, "ethernet"},
        NetCase{"wsl_switch_only", {Up("vEthernet (WSL)")}, "ethernet"},
        NetCase{"tun_and_wsl_only", {Up("sing-tun"), Up("vEthernet (WSL)")}, "ethernet"},
        NetCase{"wifi_beside_wsl_switch", {Up("vEthernet (WSL)"), Up("Wi-Fi")}, "wifi"},
        NetCase{"wifi_and_cable", {Up("Wi-Fi"), Up("Ethernet")}, "ethernet"},
        NetCase{"usb_tether_and_wifi", {Up("Wi-Fi"), Up("USB Ethernet/RNDIS Gadget")}, "tethered"},
        NetCase{"cable_down_ignored", {Up("Wi-Fi"), {"Ethernet", false, false, true}}, "wifi"},
        NetCase{"cable_without_address_ignored",
                {Up("Wi-Fi"), {"Ethernet", true, false, false}},
                "wifi"},
        NetCase{"loopback_ignored",
                {Up("Wi-Fi"), {"Loopback Pseudo-Interface 1", true, true, true}},
                "wifi"},
        NetCase{"unmarked_name_marks_nothing", {Up("Wi-Fi"), Up("Adapter #7")}, "wifi"},
        NetCase{"no_adapters", {}, "ethernet"}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed enumeration falls back to the same answer as an empty adapter list.
TEST(AdapterTable, FailedEnumerationGivesEthernet) {
  EXPECT_EQ(PickNetworkFromAdapters(std::nullopt).type, "ethernet");
}

TEST(LiveAdapters, EnumerationSucceedsAndDetectionIsCached) {
  auto adapters = EnumerateAdapters();
  ASSERT_TRUE(adapters.has_value());
  // Records each live adapter's state in the test's XML output, so a wrong pick on some machine
  // can be traced to its adapters.
  for (const auto& a : *adapters)
    RecordProperty("adapter_" + a.friendly_name, a.up ? "up" : "down");
  NetworkKind first = DetectDesktopNetwork();
  EXPECT_TRUE(first.type == "ethernet" || first.type == "tethered" || first.type == "wifi")
      << first.type;
  // The second call must give the same answer as the first.
  EXPECT_EQ(DetectDesktopNetwork(), first);
}

// ---- programs ----------------------------------------------------------------------------

TEST(SelectWindowsApps, AppliesTheExeRuleAndTheSharedSelection) {
  // Mixes kernel pseudo-process names, system executables, duplicates that differ only in case, a
  // name padded with blanks, names without .exe and proxy cores. Only four desktop apps survive:
  // trimmed, one per case-insensitive name, sorted in byte order, so upper-case initials come
  // first.
  const std::vector<std::string> walk = {"System",      "Registry",           "smss.exe",
                                         "svchost.exe", "SVCHOST.EXE",        " Telegram.exe ",
                                         "chrome.exe",  "Chrome.exe",         "bash",
                                         "notes.txt",   "Discord.EXE",        "sing-box.exe",
                                         "xray.exe",    "Memory Compression", "steam.exe"};
  EXPECT_EQ(SelectWindowsApps(walk, 48),
            (std::vector<std::string>{"Discord.EXE", "Telegram.exe", "chrome.exe", "steam.exe"}));
}

TEST(SelectWindowsApps, KeepsTheAlphabeticallyFirstUpToTheLimit) {
  std::vector<std::string> walk;
  // Sixty names fed in descending order, so the result must come from sorting, not from walk
  // order.
  for (int i = 59; i >= 0; --i) walk.push_back(StrFormat("app%02d.exe", i));
  auto got = SelectWindowsApps(walk, 48);
  ASSERT_EQ(got.size(), 48u);
  EXPECT_EQ(got.front(), "app00.exe");
  EXPECT_EQ(got.back(), "app47.exe");
  // A limit of 0 gives 40 of these 60 names rather than none.
  EXPECT_EQ(SelectWindowsApps(walk, 0).size(), 40u);
}

TEST(LivePrograms, ListsThisTestByItsExeNameAndFiltersSystemNames) {
  auto raw = SnapshotProcessNames();
  ASSERT_TRUE(raw.has_value());
  auto listed = ListRunningDesktopApps(1000);
  ASSERT_TRUE(listed.has_value());

  // The test binary's own file name; it is running, so it must be in the list.
  const std::string self = PathToUtf8(PathFromUtf8(ExecutablePath()).filename());
  ASSERT_TRUE(ToLowerAscii(self).ends_with(".exe")) << self;
  EXPECT_NE(std::find(listed->begin(), listed->end(), self), listed->end()) << self;

  // services.exe runs on every Windows (and in every Wine prefix); it is in the walk, never in
  // the list.
  auto lower_in = [](const std::vector<std::string>& v, std::string_view name) {
    return std::any_of(v.begin(), v.end(),
                       [&](const std::string& s) { return ToLowerAscii(s) == name; });
  };
  // services.exe must appear in the raw snapshot and be filtered out of the list, which proves the
  // filter acted on real data.
  EXPECT_TRUE(lower_in(*raw, "services.exe"));
  EXPECT_FALSE(lower_in(*listed, "services.exe"));
  for (const std::string& name : *listed) {
    EXPECT_FALSE(IsSystemProcessName(name)) << name;
    EXPECT_TRUE(ToLowerAscii(name).ends_with(".exe")) << name;
  }
  // std::is_sorted uses operator<, so the list must be in plain byte order.
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
}

}  // namespace
}  // namespace lodestel::platform
