/*
 * Reads adapter facts from sysfs and processes from /proc, both under replaceable roots, and
 * derives a network kind, the user's running program names and the local address prefixes.
 * DetectNetworkFromSysfs keeps adapters that are up, not loopback and addressed, classifies each
 * and hands the tally to PickNetwork; DetectDesktopNetwork wraps it in one process-wide
 * NetworkCache. ListRunningDesktopApps walks numeric /proc entries in pid order, keeps the
 * matching real uid and passes executable names to SelectDesktopApps. Unreadable files read as
 * empty, so they fail checks instead of raising errors.
 */
#include "platform/linux/desktop_detect_linux.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "base/file_util.h"
#include "base/strings.h"

namespace lodestel::platform {

namespace fs = std::filesystem;

namespace {

// ARPHRD_ETHER and ARPHRD_LOOPBACK from <linux/if_arp.h>.
constexpr int kArpEther = 1;
constexpr int kArpLoopback = 772;

// USB network drivers that phones and mobile modems present when they share their connection.
constexpr std::string_view kTetherDrivers[] = {"rndis_host", "cdc_ether",      "cdc_ncm",
                                               "cdc_mbim",   "cdc_eem",        "ipheth",
                                               "qmi_wwan",   "huawei_cdc_ncm", "sierra_net"};

// A missing or unreadable file gives an empty string, which callers treat as absent.
std::string ReadSmall(const fs::path& p) {
  auto r = ReadFile(p);
  return r ? Trim(*r) : std::string();
}

// The whole trimmed text must parse: "0x1003" in base 16 gives 4099, while "12abc", an empty or an
// unreadable file give nullopt.
std::optional<long> ReadNumber(const fs::path& p, int base = 10) {
  std::string s = ReadSmall(p);
  if (base == 16 && StartsWith(s, "0x")) s.erase(0, 2);
  long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Returns the value of the first KEY=value line: with key DEVTYPE, "DEVTYPE=wlan" gives "wlan",
// while "DEVTYPES=x" is skipped because the character after the key must be '='. No match gives an
// empty string.
std::string UeventValue(const fs::path& adapter_dir, std::string_view key) {
  std::string text = ReadSmall(adapter_dir / "uevent");
  for (const std::string& line : Split(text, '\n')) {
    std::string_view l = TrimView(line);
    if (l.size() > key.size() && StartsWith(l, key) && l[key.size()] == '=') {
      return std::string(l.substr(key.size() + 1));
    }
  }
  return {};
}

// Example: a driver link whose target ends in /rndis_host gives "rndis_host"; a non-link or read
// error gives empty.
std::string LinkBase(const fs::path& link) {
  std::error_code ec;
  fs::path target = fs::read_symlink(link, ec);
  return ec ? std::string() : target.filename().string();
}

// symlink_status makes a link count even when its target is missing; any error counts as absent.
bool Exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Up like Windows' OperStatus: the kernel says "up", or it cannot tell ("unknown", common for
// point-to-point and some USB links) while the interface is administratively up with a carrier.
bool AdapterUp(const fs::path& dir) {
  std::string oper = ReadSmall(dir / "operstate");
  if (oper == "up") return true;
  if (oper != "unknown") return false;
  // Example: operstate "unknown", flags "0x1003" (IFF_UP set) and carrier "1" count as up; an
  // unreadable carrier counts as down.
  auto flags = ReadNumber(dir / "flags", 16);
  auto carrier = ReadNumber(dir / "carrier");
  return flags && (*flags & IFF_UP) && carrier && *carrier == 1;
}

// Either the IFF_LOOPBACK flag or the loopback link type is enough, so one unreadable file does
// not hide a loopback.
bool AdapterLoopback(const fs::path& dir) {
  auto flags = ReadNumber(dir / "flags", 16);
  if (flags && (*flags & IFF_LOOPBACK)) return true;
  auto type = ReadNumber(dir / "type");
  return type && *type == kArpLoopback;
}

// The set lists an interface once however many IPv4 or IPv6 addresses it holds; nullopt only when
// getifaddrs fails.
std::optional<std::set<std::string>> InterfacesWithAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::set<std::string> names;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) names.insert(a->ifa_name);
  }
  ::freeifaddrs(list);
  return names;
}

}  // namespace

AdapterClass ClassifySysfsAdapter(const fs::path& dir) {
  // Bridges, veth pairs, tun/tap (the core's own TUN among them), WireGuard and loopback have no
  // backing device.
  if (!Exists(dir / "device")) return AdapterClass::kVirtual;
  const std::string name = dir.filename().string();
  if (ClassifyAdapterName(name) == AdapterClass::kVirtual) return AdapterClass::kVirtual;

  const std::string devtype = UeventValue(dir, "DEVTYPE");
  // Wi-Fi is tested before tether drivers and name markers, so a wireless adapter is never
  // reported as tethered or by its name.
  if (Exists(dir / "wireless") || Exists(dir / "phy80211") || devtype == "wlan") {
    return AdapterClass::kWifi;
  }
  if (devtype == "wwan") return AdapterClass::kTethered;
  // Example: usb0 bound to rndis_host is tethered here, before its Ethernet link type could make
  // it a cable.
  const std::string driver = LinkBase(dir / "device" / "driver");
  if (std::find(std::begin(kTetherDrivers), std::end(kTetherDrivers), driver) !=
      std::end(kTetherDrivers)) {
    return AdapterClass::kTethered;
  }
  // Name markers apply only after the sysfs facts found nothing; a kNone name falls through to the
  // link type.
  if (AdapterClass by_name = ClassifyAdapterName(name); by_name != AdapterClass::kNone) {
    return by_name;
  }
  auto type = ReadNumber(dir / "type");
  if (type && *type == kArpEther) return AdapterClass::kEthernet;
  return AdapterClass::kNone;
}

NetworkKind DetectNetworkFromSysfs(const SysfsNetworkSources& sources) {
  const fs::path net_dir = sources.sysfs_root / "class" / "net";
  std::error_code ec;
  fs::directory_iterator it(net_dir, ec);
  // An unreadable class/net directory yields PickNetwork's answer for no adapters, not an error.
  if (ec) return PickNetwork({});

  std::optional<std::set<std::string>> addressed =
      sources.addressed_interfaces ? sources.addressed_interfaces() : InterfacesWithAddress();

  NetworkSeen seen;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A mid-walk error ends the loop; adapters already counted still decide the result.
    if (ec) break;
    const fs::path dir = it->path();
    const std::string name = dir.filename().string();
    if (!AdapterUp(dir) || AdapterLoopback(dir)) continue;
    // An adapter whose addresses cannot be read counts as having none.
    if (!addressed || !addressed->contains(name)) continue;
    seen.Add(ClassifySysfsAdapter(dir));
  }
  return PickNetwork(seen);
}

NetworkKind DetectDesktopNetwork() {
  // Built on the first call with the default /sys root and getifaddrs; every later call asks the
  // same cache with the current time.
  static NetworkCache cache([] { return DetectNetworkFromSysfs({}); });
  return cache.Get(NetworkCache::Clock::now());
}

namespace {

// The first number after "Uid:" is the real uid; from_chars stops at the whitespace, ignoring the
// other ids. No file, no Uid line or a bad number give nullopt.
std::optional<std::uint32_t> RealUid(const fs::path& status_file) {
  auto text = ReadFile(status_file);
  if (!text) return std::nullopt;
  for (const std::string& line : Split(*text, '\n')) {
    if (!StartsWith(line, "Uid:")) continue;
    std::string_view rest = TrimView(std::string_view(line).substr(4));
    std::uint32_t uid = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), uid);
    if (ec != std::errc()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> ListRunningDesktopApps(int limit,
                                                               const ProcSources& sources) {
  const std::uint32_t uid = sources.uid.value_or(static_cast<std::uint32_t>(::getuid()));
  std::error_code ec;
  fs::directory_iterator it(sources.proc_root, ec);
  // Only an unreadable proc root yields nullopt; other failures just leave processes out.
  if (ec) return std::nullopt;

  // Walk in process-id order, so "the first form met" is the longest-running process.
  std::vector<std::pair<long, fs::path>> pids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string base = it->path().filename().string();
    long pid = 0;
    auto [end, perr] = std::from_chars(base.data(), base.data() + base.size(), pid);
    // Non-numeric entries such as self are skipped; "12a" fails because the parse must consume the
    // whole name.
    if (perr != std::errc() || end != base.data() + base.size()) continue;
    pids.emplace_back(pid, it->path());
  }
  std::sort(pids.begin(), pids.end());

  std::vector<std::string> names;
  for (const auto& [pid, dir] : pids) {
    // An unreadable status gives nullopt, which never equals the uid, so that process is dropped.
    if (RealUid(dir / "status") != uid) continue;
    std::error_code lec;
    // Kernel threads have no executable; other users' processes refuse the read.
    fs::path exe = fs::read_symlink(dir / "exe", lec);
    if (lec) continue;
    std::string name = exe.filename().string();
    constexpr std::string_view kDeleted = " (deleted)";  // the binary was replaced on disk
    // Example: "app (deleted)" becomes "app"; a name that is exactly " (deleted)" is kept.
    if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) {
      name.resize(name.size() - kDeleted.size());
    }
    names.push_back(std::move(name));
  }
  return SelectDesktopApps(names, limit);
}

std::optional<std::vector<std::string>> ListRunningDesktopApps(int limit) {
  return ListRunningDesktopApps(limit, ProcSources{});
}

std::vector<std::string> LocalAddressPrefixes() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    char host[INET6_ADDRSTRLEN] = {};
    int bits = 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, host, sizeof host);
      bits = __builtin_popcount(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, host, sizeof host);
      for (unsigned char b : reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr.s6_addr) {
        bits += __builtin_popcount(b);
      }
    } else {
      continue;
    }
    out.push_back(std::string(host) + "/" + std::to_string(bits));
  }
  freeifaddrs(list);
  return out;
}

}  // namespace lodestel::platform
