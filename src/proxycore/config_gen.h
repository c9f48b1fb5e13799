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
#include "proxycore/tun_names.h"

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

// DNS in TUN mode. Apps' queries are answered through the tunnel by DNS over HTTPS to an IP
// literal (nothing to resolve first); the core resolves the proxy servers' own names outside the
// tunnel, by a plain DNS server it reaches directly. Both are IP literals so that no lookup can
// need the tunnel it is meant to bring up.
inline constexpr std::string_view kTunRemoteDNS = "1.1.1.1";
inline constexpr std::string_view kTunBootstrapDNS = "1.1.1.1";

// The tun inbound's network stack. kMixed and kGVisor need a core built with gVisor.
enum class TunStack { kMixed, kSystem, kGVisor };

// What TUN mode adds to the configuration. Every field has a working default.
struct TunOptions {
  // The tunnel's own prefixes, as ChooseTunAddresses returns them: an IPv4 /24-/30 and an IPv6
  // /64-/126. An empty address6 gives an IPv4-only tunnel (the core then blocks IPv6).
  std::string address4 = std::string(kTunAddress4);
  std::string address6 = std::string(kTunAddress6);
  TunStack stack = TunStack::kMixed;
  // False when the core's `version` output lacks with_gvisor among its tags: the stack then
  // falls back to kSystem, which every build has.
  bool core_has_gvisor = true;
  // The core's version, e.g. "1.13.19", which decides how proxy servers' names are resolved:
  // 1.13 and later ask systemd-resolved for the physical interface's own servers (the `local`
  // DNS server); 1.12's `local` server reads resolv.conf, whose stub resolver would send the
  // query into the tunnel and back, so there the fixed bootstrap server is used. Empty or
  // unreadable counts as 1.12.
  std::string core_version;
  // IP literal of the DNS-over-HTTPS server reached through the tunnel.
  std::string remote_dns = std::string(kTunRemoteDNS);
  // IP literal of a plain DNS server outside the tunnel for the proxy servers' names, e.g. the
  // network's own resolver when the caller knows it. Empty: the `local` server on 1.13 and
  // later, kTunBootstrapDNS before.
  std::string bootstrap_dns;
};

// The complete core configuration as JSON text: keys sorted at every level, two-space indent,
// no trailing newline. Non-positive ports take the fixed defaults; an empty secret draws a fresh
// one. Missing or malformed profile parts never fail: their outbounds are simply left out, and
// so is an outbound with a value the core would refuse (`report`, when given, names them).
// With `tun` the document also carries the tun inbound kTunInboundTag and the routing and DNS
// that TUN mode needs (the HTTP and SOCKS listeners stay); malformed TunOptions fail. Without
// it the document is the proxy-mode one.
Result<std::string> GenerateSingBoxConfig(int control_port, std::string_view secret, int http_port,
                                          int socks_port, std::string_view active_tag,
                                          bool low_data_mode, bool low_data_auto_on_yc,
                                          const std::vector<std::string>& split_processes,
                                          const json& profile, OutboundReport* report = nullptr,
                                          const TunOptions* tun = nullptr);

struct TunAddresses {
  std::string address4;  // e.g. "172.19.0.1/30"
  std::string address6;  // e.g. "fdfe:dcba:9876::1/126"
};

// The first IPv4 /30 and IPv6 /126 of the tunnel's candidates that overlap none of `in_use`:
// the prefixes of the machine's addresses and routes, as "address/length" (a bare address
// counts as a single host; a /0 default route is ignored, it says nothing about addresses in
// use). The defaults kTunAddress4 and kTunAddress6 come first; the other candidates stay clear
// of Docker's address pools (172.17.0.0/16-172.31.0.0/16 and 192.168.0.0/16), CGNAT and
// Tailscale (100.64.0.0/10) and the usual home and office LANs. Fails on an entry that is no
// prefix, and when every candidate of a family is taken.
Result<TunAddresses> ChooseTunAddresses(const std::vector<std::string>& in_use);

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
