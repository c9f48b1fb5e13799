// platform: read-only views of the machine: the kind of network and the running user programs.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lodestel::platform {

inline constexpr std::string_view kNetworkEthernet = "ethernet";
inline constexpr std::string_view kNetworkTethered = "tethered";
inline constexpr std::string_view kNetworkWifi = "wifi";
inline constexpr std::string_view kLabelEthernet = "Кабель (Ethernet)";
inline constexpr std::string_view kLabelTethered = "Модем / Точка доступа";
// The hyphen is U+2011 NON-BREAKING HYPHEN.
inline constexpr std::string_view kLabelWifi = "Wi\u2011Fi";

struct NetworkKind {
  std::string type;
  std::string label;
  bool operator==(const NetworkKind&) const = default;
};

// Class of one adapter, by its hardware facts or, failing those, by its name.
enum class AdapterClass { kNone, kVirtual, kTethered, kWifi, kEthernet };

// The name markers, tested in order virtual, tethered, Wi-Fi, Ethernet on the lower-cased name
// ("wlan" is Wi-Fi though it contains "lan").
AdapterClass ClassifyAdapterName(std::string_view name);

struct NetworkSeen {
  bool ethernet = false;
  bool tethered = false;
  bool wifi = false;

  // Notes one usable adapter; virtual and unclassified ones change nothing.
  void Add(AdapterClass c);
};

// Cable over tethering over Wi-Fi; nothing seen is "ethernet".
NetworkKind PickNetwork(const NetworkSeen& seen);

// Remembers one answer for 15 s. Only the cache itself is under the lock: two callers that both
// find it stale both detect, and the later store wins.
class NetworkCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kTtl{15};

  explicit NetworkCache(std::function<NetworkKind()> detect) : detect_(std::move(detect)) {}
  NetworkKind Get(Clock::time_point now);

 private:
  std::function<NetworkKind()> detect_;
  std::mutex mu_;
  std::optional<NetworkKind> cached_;
  Clock::time_point at_{};
};

// The machine's network kind through the process-wide 15 s cache. Never fails.
NetworkKind DetectDesktopNetwork();

// The prefixes of every address the machine's interfaces hold ("192.168.1.20/24",
// "fd00::5/64"): what a new tunnel address must stay clear of. Empty when they cannot be read.
std::vector<std::string> LocalAddressPrefixes();

// Executable names of the user's running programs, system processes left out, de-duplicated
// without regard to case (first form met wins), sorted in byte order, at most `limit` (0 or less:
// 40). nullopt when the process list cannot be read.
std::optional<std::vector<std::string>> ListRunningDesktopApps(int limit);

// True for names of system processes that are never offered (compared in lower case).
bool IsSystemProcessName(std::string_view name);

// The de-duplication, sort and limit of ListRunningDesktopApps over names in walk order; system
// names and blanks are dropped.
std::vector<std::string> SelectDesktopApps(const std::vector<std::string>& names, int limit);

}  // namespace lodestel::platform
