#include <windows.h>

#include "platform/dns_flush.h"
#include "platform/windows/system_library.h"

namespace lodestel::platform {

Status FlushSystemDnsCache() {
  // The cache "ipconfig /flushdns" clears; the export is undocumented but stable.
  using FlushFn = BOOL(WINAPI*)();
  auto fn = reinterpret_cast<FlushFn>(
      reinterpret_cast<void*>(SystemProc(L"dnsapi.dll", "DnsFlushResolverCache")));
  if (fn == nullptr) return Fail("winsys: dnsapi.dll DnsFlushResolverCache is not available");
  if (fn() == FALSE) return Fail("winsys: DnsFlushResolverCache failed");
  return Ok();
}

}  // namespace lodestel::platform
