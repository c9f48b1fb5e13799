/*
 * Tests how the desktop's network is classified as ethernet, tethered or wifi, and how running
 * desktop programs are listed. Both are checked against fake sysfs and proc trees in temporary
 * directories, and also against this machine. FakeSysfs lays out interface files and links in the
 * kernel's shapes and supplies the addressed-interface set through a callback.
 * DetectNetworkFromSysfs reads all of it through SysfsNetworkSources. A parameter table pins which
 * adapter wins when several are present, and NetworkCache is checked for reuse within a time
 * window. FakeProc builds per-pid status files and exe links for ListRunningDesktopApps. The last
 * test ties the reported names to the preset lists in the frontend script.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/desktop_detect.h"
#include "platform/linux/desktop_detect_linux.h"
#include "test_support.h"

namespace lodestel::platform {
namespace {

namespace fs = std::filesystem;
using lodestel::testing::TempDir;
using lodestel::testing::WriteTextFile;

// ---- network -----------------------------------------------------------------------------

enum class Hw { kCable, kWifi, kRndis, kIpheth, kUsbEthernet, kWwan, kNoFacts, kVirtual, kLo };

// The defaults describe a connected adapter: up, addressed and with carrier. Cases override oper,
// addressed or carrier to model down, unaddressed or carrier-less links.
struct Adapter {
  std::string name;
  Hw hw;
  std::string oper = "up";
  bool addressed = true;
  int carrier = 1;
};

// A /sys/class/net tree shaped like the kernel's: a device link for hardware, a driver link,
// wireless/ for Wi-Fi, DEVTYPE in uevent.
class FakeSysfs {
 public:
  void Add(const Adapter& a) {
    const fs::path dir = root_.path() / "class/net" / a.name;
    fs::create_directories(dir);
    // Only physical kinds get the device and driver links; virtual and loopback interfaces have
    // neither.
    bool physical = a.hw != Hw::kVirtual && a.hw != Hw::kLo;
    // Loopback, WWAN and the fact-less kind each get their own type value, and every other kind
    // shares one value.
    int type = a.hw == Hw::kLo ? 772 : (a.hw == Hw::kWwan || a.hw == Hw::kNoFacts ? 65534 : 1);
    int flags = a.hw == Hw::kLo ? 0x9 : 0x1003;
    // DEVTYPE is written only for Wi-Fi and WWAN, and the uevent line is omitted otherwise.
    std::string devtype = a.hw == Hw::kWifi ? "wlan" : a.hw == Hw::kWwan ? "wwan" : "";
    WriteTextFile(dir / "operstate", a.oper + "\n");
    WriteTextFile(dir / "type", std::to_string(type) + "\n");
    WriteTextFile(dir / "flags", StrFormat("0x%x\n", flags));
    WriteTextFile(dir / "carrier", std::to_string(a.carrier) + "\n");
    WriteTextFile(dir / "uevent", "INTERFACE=" + a.name + "\n" +
                                      (devtype.empty() ? "" : "DEVTYPE=" + devtype + "\n") +
                                      "IFINDEX=3\n");
    if (physical) {
      const fs::path dev = root_.path() / "devices" / a.name;
      fs::create_directories(dev);
      fs::create_directory_symlink(dev, dir / "device");
      // The map is only read inside the physical branch, so at() never meets kVirtual or kLo.
      // kNoFacts maps to a driver name that no case gives meaning to. The table cases show that
      // such an adapter is classified from its interface name, and only when the name carries a
      // marker.
      static const std::map<Hw, std::string> kDriver = {
          {Hw::kCable, "e1000e"},   {Hw::kWifi, "iwlwifi"},      {Hw::kRndis, "rndis_host"},
          {Hw::kIpheth, "ipheth"},  {Hw::kUsbEthernet, "r8152"}, {Hw::kWwan, "mhi_net"},
          {Hw::kNoFacts, "mystery"}};
      const fs::path drv = root_.path() / "bus/drivers" / kDriver.at(a.hw);
      fs::create_directories(drv);
      fs::create_directory_symlink(drv, dev / "driver");
      // The wireless folder is the Wi-Fi fact beside DEVTYPE=wlan.
      if (a.hw == Hw::kWifi) fs::create_directories(dir / "wireless");
    }
    // Adapters with addressed=false still have their sysfs folder but are left out of the set the
    // callback returns.
    if (a.addressed) addressed_.insert(a.name);
  }
  // Removes the interface folder and its address. The devices and drivers folders stay, and
  // nothing under class/net points at them any more.
  void Remove(const std::string& name) {
    fs::remove_all(root_.path() / "class/net" / name);
    addressed_.erase(name);
  }
  SysfsNetworkSources Sources() {
    // The callback captures this, so the returned sources must not outlive the FakeSysfs. Each
    // call returns a copy of the set as it is at that moment.
    return {root_.path(), [this] { return std::optional(addressed_); }};
  }

 private:
  TempDir root_;
  std::set<std::string> addressed_;
};

struct NetCase {
  const char* name;
  std::vector<Adapter> adapters;
  std::string_view type;
};

class NetworkDetection : public ::testing::TestWithParam<NetCase> {};

TEST_P(NetworkDetection, Classifies) {
  FakeSysfs sys;
  for (const auto& a : GetParam().adapters) sys.Add(a);
  NetworkKind got = DetectNetworkFromSysfs(sys.Sources());
  EXPECT_EQ(got.type, GetParam().type);
  // at() throws for a type outside these three, so an unexpected type fails the test rather than
  // passing silently.
  const std::map<std::string_view, std::string_view> labels = {
      {"ethernet", "Кабель (Ethernet)"},
      {"tethered", "Модем / Точка доступа"},
      {"wifi",
       "Wi\xE2\x80\x91"
       "Fi"}};
  EXPECT_EQ(got.label, labels.at(got.type));
}

const Adapter kLo{"lo", Hw::kLo, "unknown"};
const Adapter kWlan{"wlp2s0", Hw::kWifi};
const Adapter kEth{"enp3s0", Hw::kCable};

// Cable beats tether, and tether beats Wi-Fi. Virtual, down and unaddressed adapters are ignored,
// and with nothing usable left the answer is ethernet. The iPhone case shows the driver outranks
// an "eth" name. An "unknown" operstate counts as up only with carrier 1. The final lambda names
// each case.
INSTANTIATE_TEST_SUITE_P(
    Table, NetworkDetection,
    ::testing::Values(
        NetCase{"wifi_and_cable", {kLo, kWlan, kEth}, "ethernet"},
        NetCase{"usb_tether_and_wifi", {kLo, kWlan, {"usb0", Hw::kRndis}}, "tethered"},
        NetCase{"iphone_named_eth_is_tethered", {kWlan, {"eth1", Hw::kIpheth}}, "tethered"},
        NetCase{"tether_and_cable", {kEth, {"usb0", Hw::kRndis}}, "ethernet"},
        NetCase{"wifi_only", {kLo, kWlan}, "wifi"},
        NetCase{"only_virtual",
                {kLo,
                 {"sing-tun", Hw::kVirtual, "unknown"},
                 {"docker0", Hw::kVirtual},
                 {"veth12ab", Hw::kVirtual},
                 {"wg0", Hw::kVirtual, "unknown"}},
                "ethernet"},
        NetCase{"virtual_beside_wifi_ignored",
                {kWlan, {"docker0", Hw::kVirtual}, {"br-lan", Hw::kVirtual}},
                "wifi"},
        NetCase{"cable_down", {kWlan, {"enp3s0", Hw::kCable, "down"}}, "wifi"},
        NetCase{"cable_without_address", {kWlan, {"enp3s0", Hw::kCable, "up", false}}, "wifi"},
        NetCase{"wwan_modem", {{"mhi_hwip0", Hw::kWwan}}, "tethered"},
        NetCase{"usb_ethernet_dongle_is_cable",
                {kWlan, {"enx00e04c680001", Hw::kUsbEthernet}},
                "ethernet"},
        NetCase{"name_marker_fallback", {{"wlan1", Hw::kNoFacts}}, "wifi"},
        NetCase{"no_facts_no_marker", {kWlan, {"xyz0", Hw::kNoFacts}}, "wifi"},
        NetCase{"unknown_state_with_carrier_is_up",
                {kWlan, {"usb0", Hw::kRndis, "unknown"}},
                "tethered"},
        NetCase{"unknown_state_without_carrier_is_down",
                {kWlan, {"usb0", Hw::kRndis, "unknown", true, 0}},
                "wifi"},
        NetCase{"nothing_at_all", {}, "ethernet"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkDetectionFailures, UnreadableSourcesGiveEthernet) {
  TempDir empty;
  // The root folder does not exist, and the address callback is left empty, so nothing can be
  // read.
  EXPECT_EQ(DetectNetworkFromSysfs({empty.path() / "absent", {}}).type, "ethernet");

  FakeSysfs sys;
  sys.Add(kWlan);
  auto src = sys.Sources();
  // The callback returns no set, so no adapter counts as addressed, not even the Wi-Fi one. The
  // result falls back to ethernet.
  src.addressed_interfaces = [] { return std::optional<std::set<std::string>>(); };
  EXPECT_EQ(DetectNetworkFromSysfs(src).type, "ethernet") << "no address list: nothing counts";
}

TEST(NetworkNameMarkers, FirstClassInTableOrderWins) {
  // The order of these names matters. "vEthernet (WSL)" also contains Ethernet but comes out
  // virtual, because the virtual markers are checked first. "enp3s0" matches no marker.
  const std::vector<std::pair<std::string, AdapterClass>> cases = {
      {"vEthernet (WSL)", AdapterClass::kVirtual},
      {"sing-box tun", AdapterClass::kVirtual},
      {"WireGuard Tunnel", AdapterClass::kVirtual},
      {"usb0", AdapterClass::kTethered},
      {"Android Modem", AdapterClass::kTethered},
      {"WLAN", AdapterClass::kWifi},
      {"Wi-Fi 2", AdapterClass::kWifi},
      {"БЕСПРОВОДНАЯ СЕТЬ", AdapterClass::kWifi},
      {"Ethernet 2", AdapterClass::kEthernet},
      {"Локальная сеть", AdapterClass::kEthernet},
      {"enp3s0", AdapterClass::kNone},
  };
  for (const auto& [name, cls] : cases) EXPECT_EQ(ClassifyAdapterName(name), cls) << name;
}

TEST(NetworkCacheTest, AnswerIsKeptFor15Seconds) {
  FakeSysfs sys;
  sys.Add(kWlan);
  sys.Add(kEth);
  int detections = 0;
  NetworkCache cache([&] {
    ++detections;
    return DetectNetworkFromSysfs(sys.Sources());
  });
  // The test clock starts one hour past the default time point, and every reading is taken
  // relative to it.
  const auto t0 = NetworkCache::Clock::time_point{} + std::chrono::hours(1);

  EXPECT_EQ(cache.Get(t0).type, "ethernet");
  // The cable is removed right after the first answer. The cached "ethernet" must still come back
  // at 14.999 s, with no second detection.
  sys.Remove("enp3s0");
  EXPECT_EQ(cache.Get(t0 + std::chrono::milliseconds(14999)).type, "ethernet");
  EXPECT_EQ(detections, 1);
  // At exactly 15 s the cached answer counts as expired, so detection runs again and now sees only
  // Wi-Fi.
  EXPECT_EQ(cache.Get(t0 + std::chrono::seconds(15)).type, "wifi");
  EXPECT_EQ(detections, 2);
}

TEST(NetworkDetectionReal, ThisMachineGivesAKnownKind) {
  NetworkKind k = DetectDesktopNetwork();
  EXPECT_TRUE(k.type == "ethernet" || k.type == "tethered" || k.type == "wifi") << k.type;
  // A second call right away must give an equal answer, label included.
  EXPECT_EQ(DetectDesktopNetwork(), k);
}

// ---- running programs ----------------------------------------------------------------------

constexpr std::uint32_t kMe = 1000;

// Each pid folder gets a status file whose four Uid fields are all the given uid. exe is a symlink
// to a path that need not exist; only its target text is read.
class FakeProc {
 public:
  // exe empty: a kernel thread (no executable link).
  void Add(int pid, std::uint32_t uid, const std::string& exe) {
    const fs::path dir = root_.path() / std::to_string(pid);
    WriteTextFile(dir / "status",
                  StrFormat("Name:\tx\nPid:\t%d\nUid:\t%u\t%u\t%u\t%u\n", pid, uid, uid, uid, uid));
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
  }
  // kMe is handed over as the uid whose programs count.
  ProcSources Sources() const { return {root_.path(), kMe}; }
  const fs::path& root() const { return root_.path(); }

 private:
  TempDir root_;
};

TEST(RunningApps, OwnUserProgramsWithoutSystemProcesses) {
  FakeProc proc;
  proc.Add(1, kMe, "/usr/lib/systemd/systemd");
  proc.Add(2, 0, "");                        // kernel thread
  // Pid 10's name differs from pid 9's only in letter case. Pid 9 is met first, so its spelling is
  // the one kept.
  proc.Add(9, kMe, "/opt/firefox/Firefox");  // met first (pid 9 before pid 10)
  proc.Add(10, kMe, "/usr/bin/firefox");
  proc.Add(11, 1001, "/usr/bin/telegram-desktop");  // someone else's
  proc.Add(12, kMe, "/usr/share/code/code (deleted)");
  proc.Add(13, kMe, "/opt/lodestel/bin/sing-box");
  proc.Add(14, kMe, "/usr/bin/pipewire");
  proc.Add(15, kMe, "/usr/libexec/gvfsd-trash");
  proc.Add(16, kMe, "/usr/bin/zoom");
  proc.Add(17, kMe, "/usr/bin/Alacritty");
  proc.Add(18, kMe, "/usr/lib/systemd/systemd-timesyncd");
  proc.Add(19, kMe, "/usr/bin/ZOOM");
  // "self" and "sys" are non-numeric entries and must be skipped rather than read as processes.
  WriteTextFile(proc.root() / "self/status", "Uid:\t1000\n");
  WriteTextFile(proc.root() / "sys/kernel", "");

  auto apps = ListRunningDesktopApps(48, proc.Sources());
  ASSERT_TRUE(apps.has_value());
  // Trace of the expected list. Pid 2 has no exe, pid 11 belongs to another user, and pids 10 and
  // 19 repeat earlier names in another case. Pid 12's " (deleted)" suffix is dropped. Pids 1, 13,
  // 14, 15 and 18 are not listed. The result is in byte order, so uppercase names sort first.
  EXPECT_EQ(*apps, (std::vector<std::string>{"Alacritty", "Firefox", "code", "zoom"}));
}

TEST(RunningApps, LimitKeepsTheAlphabeticallyFirst) {
  FakeProc proc;
  std::vector<std::string> all;
  for (int i = 0; i < 60; ++i) {
    // 37 and 60 share no factor, so i*37 % 60 visits each of 0..59 exactly once, but not in order.
    std::string name = StrFormat("app%02d", (i * 37) % 60);  // walk order differs from sort order
    proc.Add(100 + i, kMe, "/usr/bin/" + name);
    all.push_back(name);
  }
  std::sort(all.begin(), all.end());
  // A limit of 48 keeps 48 names and 100 keeps all 60. A limit of 0 or below falls back to 40. In
  // every case the list is sorted first and then cut.
  for (auto [limit, want] : {std::pair{48, 48}, {0, 40}, {-3, 40}, {100, 60}}) {
    auto apps = ListRunningDesktopApps(limit, proc.Sources());
    ASSERT_TRUE(apps.has_value());
    EXPECT_EQ(*apps, std::vector<std::string>(all.begin(), all.begin() + want)) << limit;
  }
}

TEST(RunningApps, UnreadableProcGivesNoList) {
  TempDir empty;
  // A missing proc root gives no list at all, rather than an empty one.
  EXPECT_FALSE(ListRunningDesktopApps(48, {empty.path() / "absent", kMe}).has_value());
}

TEST(RunningApps, RealProcListsThisTestProgram) {
  // The limit is large enough that the test binary cannot be cut off the real list.
  auto apps = ListRunningDesktopApps(100000);
  ASSERT_TRUE(apps.has_value());
  std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_NE(std::find(apps->begin(), apps->end(), self), apps->end()) << self;
  for (const auto& a : *apps) EXPECT_FALSE(IsSystemProcessName(a)) << a;
  EXPECT_TRUE(std::is_sorted(apps->begin(), apps->end()));
}

// The quoted names of one `export const NAME = Object.freeze([...]);` list of a page script.
std::vector<std::string> PageList(const std::string& script, const std::string& name) {
  // Returns nothing when the list is absent. If "]);" is missing, end is npos and the scan runs to
  // the end of the script.
  const std::string head = "export const " + name + " = Object.freeze([";
  const size_t start = script.find(head);
  if (start == std::string::npos) return {};
  const size_t end = script.find("]);", start);
  std::vector<std::string> out;
  for (size_t i = start + head.size(); i < end;) {
    const size_t open = script.find('\'', i);
    if (open == std::string::npos || open >= end) break;
    const size_t close = script.find('\'', open + 1);
    // The name is the raw text between one quote and the next; no escapes are interpreted.
    out.push_back(script.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return out;
}

// The pages offer Linux users process names to split off; they must be the names this layer
// reports, or a chip picked from the list and the same program seen running never match.
TEST(RunningApps, LinuxPagePresetsAreTheNamesReportedForThosePrograms) {
  FakeProc proc;
  // Where each program's executable lives when installed the usual ways.
  const char* exes[] = {
      "/opt/yandex/browser/yandex_browser",
      "/home/u/.local/share/TelegramDesktop/Telegram",
      "/usr/bin/telegram-desktop",
      "/usr/share/discord/Discord",
      "/home/u/.local/share/Steam/ubuntu12_32/steam",
      "/home/u/.local/share/Steam/ubuntu12_64/steamwebhelper",
      "/opt/google/chrome/chrome",
      "/usr/lib/chromium/chromium",
      "/usr/lib64/chromium-browser/chromium-browser",
      "/usr/lib/firefox/firefox",
      "/usr/lib/firefox-esr/firefox-esr",
      "/opt/microsoft/msedge/msedge",
  };
  // Pids start at 300 and rise in array order, so the walk order is the order of exes.
  int pid = 300;
  for (const char* exe : exes) proc.Add(pid++, kMe, exe);
  auto reported = ListRunningDesktopApps(100, proc.Sources());
  ASSERT_TRUE(reported.has_value());

  const std::string script = lodestel::testing::ReadTextFile(fs::path(LODESTEL_SOURCE_DIR) /
                                                             "frontend/js/platform_texts.js");
  std::vector<std::string> known = PageList(script, "LINUX_KNOWN_APPS");
  std::vector<std::string> bank = PageList(script, "LINUX_BANK_PRESET_APPS");
  ASSERT_FALSE(known.empty()) << "LINUX_KNOWN_APPS not found in platform_texts.js";
  ASSERT_FALSE(bank.empty()) << "LINUX_BANK_PRESET_APPS not found in platform_texts.js";

  // The known list must equal the reported names exactly once sorted. The bank presets only need
  // to appear among them.
  std::sort(known.begin(), known.end());
  EXPECT_EQ(known, *reported);
  for (const auto& name : bank) {
    EXPECT_NE(std::find(reported->begin(), reported->end(), name), reported->end()) << name;
  }
}

}  // namespace
}  // namespace lodestel::platform
