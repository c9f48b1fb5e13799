// platform: clearing the system DNS resolver cache.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_util.h"

namespace lodestel::platform {

inline constexpr std::string_view kDnsFlushSkippedMessage =
    "Кэш DNS (тестовый режим: системный кэш не изменён)";
inline constexpr std::string_view kDnsFlushOkMessage = "Кэш DNS успешно очищен";
inline constexpr std::string_view kDnsFlushFailedMessage = "Не удалось очистить системный кэш DNS";

struct FlushResult {
  bool ok = false;
  bool skipped = false;
  std::string message;
};

// {"ok":..,"skipped":true,"message":..}; "skipped" is left out when false.
ordered_json FlushResultJson(const FlushResult& r);

// In simulation mode or an isolated runtime: ok, skipped, nothing touched. Otherwise flushes the
// system cache and reports the outcome with the user's message.
FlushResult FlushDNS(bool smoke_mode);

// The system call itself. Linux: FlushCaches of systemd-resolved on the system D-Bus
// (org.freedesktop.resolve1), on a private connection with a 5 s limit. Windows:
// DnsFlushResolverCache of dnsapi.dll, loaded on first use.
Status FlushSystemDnsCache();

}  // namespace lodestel::platform
