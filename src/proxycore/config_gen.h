// proxycore: turns the raw client profile and the connection options into the sing-box
// configuration (listeners, control API, DNS, outbounds, selector groups, routing rules).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_util.h"

namespace lodestel::proxycore {

// Fixed loopback ports of the core: control API, HTTP listener (the system proxy points here) and
// SOCKS listener. The generator falls back to them for non-positive inputs.
inline constexpr int kClashAPIPort = 19091;
inline constexpr int kHTTPInboundPort = 13808;
inline constexpr int kSOCKSInboundPort = 13809;
inline constexpr std::string_view kLoopbackIPv4 = "127.0.0.1";

// Name of the selector the active route is selected in at run time.
inline constexpr std::string_view kVPNGroupTag = "vpn-auto";

// Public host names used only as TLS server names when the profile gives none.
inline constexpr std::string_view kDefaultRealityServerName = "www.microsoft.com";
inline constexpr std::string_view kDefaultExitTLSServerName = "www.bing.com";

// Domain suffixes of operating-system update downloads, blocked in low-data mode: Windows Update,
// Windows delivery optimisation, two Apple software-update hosts, Google OTA, Google Play
// downloads.
inline constexpr std::array<std::string_view, 6> kUpdateDownloadDomains = {
    "windowsupdate.com", "delivery.mp.microsoft.com", "swcdn.apple.com",
    "swdist.apple.com",  "ota.googlezip.net",         "play.googleapis.com"};
// AI services, sent through "ai-auto".
inline constexpr std::array<std::string_view, 6> kAIServiceDomains = {
    "chatgpt.com",   "openai.com",        "claude.ai",
    "anthropic.com", "gemini.google.com", "perplexity.ai"};
// Video, sent through "yt-auto".
inline constexpr std::array<std::string_view, 3> kVideoDomains = {"youtube.com", "googlevideo.com",
                                                                  "ytimg.com"};

// A protocol outbound the profile describes but the generator left out, because one of its values
// would make the core refuse the whole configuration. `reason` names the value and what is wrong.
struct OmittedOutbound {
  std::string tag;
  std::string reason;
};

// What the generator made of the profile's protocol outbounds.
struct OutboundReport {
  std::vector<std::string> present;  // tags written, in building order
  std::vector<OmittedOutbound> omitted;
};

// The complete core configuration as JSON text: keys sorted at every level, two-space indent,
// no trailing newline. Non-positive ports take the fixed defaults; an empty secret draws a fresh
// one. Missing or malformed profile parts never fail: their outbounds are simply left out, and
// so is an outbound with a value the core would refuse (`report`, when given, names them).
Result<std::string> GenerateSingBoxConfig(int control_port, std::string_view secret, int http_port,
                                          int socks_port, std::string_view active_tag,
                                          bool low_data_mode, bool low_data_auto_on_yc,
                                          const std::vector<std::string>& split_processes,
                                          const json& profile, OutboundReport* report = nullptr);

// The ordered outbound list: the four selector groups, "direct", then every protocol outbound
// the profile describes whose values the core accepts. "vpn-auto" gets `default` = active_tag
// when that tag is present. Selectors close the connections open on the old member when they
// switch, so that apps reconnect through the new one.
json buildOutboundsFromProfile(const json& profile, std::string_view active_tag,
                               OutboundReport* report = nullptr);

// The protocol outbounds the profile yields, without building the document: what the connect
// sequence chooses its route from.
OutboundReport InspectProfileOutbounds(const json& profile);

// Empty when the core would accept this protocol outbound's values, else why not (for example
// "server_port 70000: not a port"). Checks what the core checks when it loads the configuration:
// ports, TLS server name, REALITY key and short id, VLESS flow, TUIC uuid, Hysteria2 obfuscation,
// the HTTP-upgrade path, and that every text is valid UTF-8.
std::string CheckOutboundValues(const json& outbound);

// One VLESS REALITY outbound, or nullopt when server, uuid or public key is empty or the port is
// not positive. Empty flow means Vision; empty server name means kDefaultRealityServerName.
std::optional<json> makeVLESSRealityOutbound(std::string_view tag, std::string_view server,
                                             std::int64_t port, std::string_view uuid,
                                             std::string_view server_name,
                                             std::string_view public_key, std::string_view short_id,
                                             std::string_view flow);

// The trimmed string at obj[key]; empty when obj is null or not an object, the key is absent or
// the value is not a string.
std::string asStr(const json* obj, std::string_view key);

// The JSON number at obj[key] truncated toward zero when that is positive; `def` otherwise
// (absent, other type, a number written as a string, below 1, or beyond 64-bit range).
std::int64_t asInt(const json* obj, std::string_view key, std::int64_t def);

}  // namespace lodestel::proxycore
