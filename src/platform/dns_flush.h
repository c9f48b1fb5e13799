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
// A system without a resolver cache (Linux without systemd-resolved: glibc keeps none) has nothing
// to clear; that is not a failure.
inline constexpr std::string_view kDnsFlushNoCacheMessage =
    "Системного кэша DNS нет (systemd-resolved не запущен): очищать нечего";

struct FlushResult {
  bool ok = false;
  bool skipped = false;
  std::string message;
};

// {"ok":..,"skipped":true,"message":..}; "skipped" is left out when false.
ordered_json FlushResultJson(const FlushResult& r);

// In simulation mode or an isolated runtime: ok, skipped, nothing touched. Otherwise flushes the
// system cache and reports the outcome with the user's message; a system without a cache is ok
// with kDnsFlushNoCacheMessage.
FlushResult FlushDNS(bool smoke_mode);

// The system call itself. Linux: FlushCaches of systemd-resolved on the system D-Bus
// (org.freedesktop.resolve1), on a private connection with a 5 s limit; when resolved is not on
// the bus the error has kind kNotFound (there is no system cache). Windows:
// DnsFlushResolverCache of dnsapi.dll, loaded on first use.
Status FlushSystemDnsCache();

}  // namespace lodestel::platform
