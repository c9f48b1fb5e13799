/*
 * Flushes the system DNS cache unless mutations are blocked, and reports the outcome as a result
 * for the pages. A system without a cache to flush also counts as success.
 */
#include "platform/dns_flush.h"

#include "platform/mutation.h"

namespace lodestel::platform {

ordered_json FlushResultJson(const FlushResult& r) {
  ordered_json j;
  j["ok"] = r.ok;
  // The "skipped" key appears only when the flush was skipped.
  if (r.skipped) j["skipped"] = true;
  j["message"] = r.message;
  return j;
}

FlushResult FlushDNS(bool smoke_mode) {
  if (MutationsBlocked(smoke_mode)) {
    return {.ok = true, .skipped = true, .message = std::string(kDnsFlushSkippedMessage)};
  }
  auto st = FlushSystemDnsCache();
  if (st) return {.ok = true, .message = std::string(kDnsFlushOkMessage)};
  // Only kNotFound is read as "no cache". Every other error reports failure with the generic
  // message.
  if (st.error().Is(Error::Kind::kNotFound)) {
    return {.ok = true, .message = std::string(kDnsFlushNoCacheMessage)};
  }
  return {.ok = false, .message = std::string(kDnsFlushFailedMessage)};
}

}  // namespace lodestel::platform
