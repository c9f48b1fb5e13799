// platform (Linux): the pure parts of the system proxy back ends (addresses, the backup file's
// parts, the kioslaverc edit and its undo), for tests and fuzzing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_util.h"
#include "platform/linux/kconfig_file.h"

namespace lodestel::platform::internal {

struct HostPort {
  std::string host;
  int port = 0;
  bool operator==(const HostPort&) const = default;
};

// "host:port" or "[v6]:port" with a port of 1 to 65535.
std::optional<HostPort> ParseAddress(std::string_view address);

// The proxy values this system changes, and the GSettings part of the backup file.
struct ProxyValues {
  std::string mode = "none";
  std::string http_host;
  int http_port = 0;
  std::string https_host;
  int https_port = 0;
  std::vector<std::string> ignore_hosts;
  bool operator==(const ProxyValues&) const = default;
};

void EncodeGSettingsBackup(const ProxyValues& v, ordered_json& j);
std::optional<ProxyValues> DecodeGSettingsBackup(const json& j);

// Mode "manual" with the http or https server at `own`: our own settings.
bool PointsAt(const ProxyValues& v, const HostPort& own);
// Mode "manual" with any server host or port of `own`: our settings, or what a write of them cut
// short could leave beside the user's.
bool HoldsAnyOf(const ProxyValues& v, const HostPort& own);
// Proxy off and servers cleared; the bypass list stays.
ProxyValues SwitchedOff(ProxyValues v);

// "http://host port", KDE's manual-proxy format, and its reading (also "scheme://host:port").
std::string KioProxyValue(const HostPort& hp);
std::optional<HostPort> ParseKioProxy(std::string_view raw);

// The kioslaverc part of the backup: whether the file and the proxy group existed, and each
// proxy key's value as stored (null when absent).
ordered_json SaveKioPart(const KConfigFile& config, bool file_exists);
bool KioPartDecodable(const json& part);
// Points KDE's manual proxy at `target`.
void ApplyKioProxy(KConfigFile& config, const HostPort& target);
// The same questions for kioslaverc's [Proxy Settings] (ProxyType 1 is "manual").
bool KioPointsAt(const KConfigFile& config, const HostPort& own);
bool KioHoldsAnyOf(const KConfigFile& config, const HostPort& own);
// ProxyType 0 and the servers emptied; false when there is no proxy group to switch off.
bool SwitchOffKio(KConfigFile& config);
// The first of the proxy keys an administrator has made immutable ([$i]), if any.
std::optional<std::string> ImmutableKioKey(const KConfigFile& config);
// Puts a decodable part back; returns whether an emptied file is to be kept (it existed).
bool RestoreKioPart(KConfigFile& config, const json& part);

}  // namespace lodestel::platform::internal
