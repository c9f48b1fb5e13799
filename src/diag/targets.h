// diag: the default targets of a diagnostics run, kept together so that a build can point them
// elsewhere. Options fields override each of them (tests use loopback servers).
#pragma once

#include <string_view>

#include "lodestel/build_settings.h"

namespace lodestel::diag::targets {

// The service's primary gateway (a build setting); the TCP and TLS checks dial it on kGatewayPort.
inline constexpr std::string_view kGatewayIP = build::kGatewayIP;
inline constexpr int kGatewayPort = 443;

// A major domestic web portal: its name is the TLS check's server name and its home page the
// direct-access check.
inline constexpr std::string_view kPortalHost = "ya.ru";
inline constexpr std::string_view kDirectURL = "https://ya.ru/";

// A global CDN's HTTPS connectivity check (answers 204 No Content).
inline constexpr std::string_view kWebURL = "https://cp.cloudflare.com/generate_204";

// A search provider's plain-HTTP connectivity check (answers 204); a captive portal rewrites it.
inline constexpr std::string_view kCaptiveURL = "http://connectivitycheck.gstatic.com/generate_204";

// A full-resolution video thumbnail on the video platform's image CDN.
inline constexpr std::string_view kVideoURL = "https://i.ytimg.com/vi/dQw4w9WgXcQ/maxresdefault.jpg";

// The messenger's Bot API host.
inline constexpr std::string_view kMessengerAddr = "api.telegram.org:443";

// An AI chat service's robots.txt.
inline constexpr std::string_view kAIURL = "https://chatgpt.com/robots.txt";

}  // namespace lodestel::diag::targets
