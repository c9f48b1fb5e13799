// proxycore: the client of the core's Clash-compatible control API on the loopback interface:
// readiness, selector switching, delay probes through the core and traffic totals.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/context.h"
#include "net/http_client.h"
#include "proxycore/clash_secret.h"

namespace lodestel::proxycore {

// The URL the core fetches for a delay probe: a public check answering 204. HTTPS, because the
// core throws away any "http://" URL and measures its own built-in one instead.
inline constexpr std::string_view kDelayCheckURL = "https://cp.cloudflare.com/generate_204";

// Limits of the control API client.
inline constexpr std::chrono::milliseconds kClashRequestTimeout{3000};
inline constexpr std::chrono::milliseconds kMaxProbeTimeout{1500};
inline constexpr std::chrono::milliseconds kMinProbeQueryTimeout{300};
inline constexpr std::uint64_t kDelayBodyLimit = 8 * 1024;
// The core reads the delay test's timeout as a signed 16-bit number of milliseconds.
inline constexpr std::chrono::milliseconds kMaxCoreQueryTimeout{32767};
static_assert(kMaxProbeTimeout <= kMaxCoreQueryTimeout);
// /connections lists every open connection before the totals. The list is skimmed as it
// arrives and never kept; the rest of the answer is kept up to kConnectionsBodyLimit. The whole
// answer is read up to kConnectionsStreamLimit (about 100,000 open connections at ~0.5 KiB
// each), so a reading stays bounded however many connections the apps keep open.
inline constexpr std::uint64_t kConnectionsBodyLimit = 2 * 1024 * 1024;
inline constexpr std::uint64_t kConnectionsStreamLimit = 64 * 1024 * 1024;
// The connection list read to close connections after a switch: about 16,000 connections.
inline constexpr std::uint64_t kCloseListBodyLimit = 8 * 1024 * 1024;

// Traffic counters of the core, in bytes since it started.
struct TrafficTotals {
  std::int64_t DownloadTotal = 0;
  std::int64_t UploadTotal = 0;
};

// Holds no mutable state: one client may serve the traffic loop, switches and probes at the
// same time. Requests carry "Authorization: Bearer <secret>" unless the secret is empty.
class ClashClient {
 public:
  // `base_url` loses its trailing "/" characters. The client gets a connection pool of its own:
  // direct (no proxy), 8 idle connections in total, 4 per host, idle ones closed after 90 s,
  // 3 s for a whole request.
  ClashClient(std::string_view base_url, std::string_view secret);

  const std::string& BaseURL() const { return base_url_; }
  const std::string& Secret() const { return secret_; }

  // True when GET /version answers 2xx; any failure is simply false.
  bool IsReady(const net::ContextPtr& ctx) const;
  // GET /version: the core's "version" member ("sing-box 1.12.25"). Errors: "clash /version:
  // HTTP <status>", an answer without the member, the decoder's or the transport's.
  Result<std::string> Version(const net::ContextPtr& ctx) const;

  // PUT /proxies/<group> {"name": tag}. Fails with "clash switch <group>-><tag>: HTTP <status>"
  // for a status of 300 or more; transport errors come back unchanged. A made switch then closes
  // the connections still open through the group on another member (CloseConnectionsThrough):
  // apps reconnect through the new route.
  Status SwitchGroup(const net::ContextPtr& ctx, std::string_view group,
                     std::string_view tag) const;

  // Closes (DELETE /connections/<id>) every open connection whose chain passes `group` on a
  // member other than `keep`; the number closed. sing-box before 1.14 does not close the
  // connections that came in through its listeners when a selector switches, whatever
  // interrupt_exist_connections says. Errors: "clash /connections: HTTP <status>", an answer
  // over kCloseListBodyLimit, the decoder's or the transport's.
  Result<int> CloseConnectionsThrough(const net::ContextPtr& ctx, std::string_view group,
                                      std::string_view keep) const;

  // DELETE /connections: the core closes every connection and resets its network state, so
  // apps dial again over whatever uplink the machine has now. Fails with "clash close all: HTTP
  // <status>" for a status of 300 or more; transport errors come back unchanged.
  Status CloseAllConnections(const net::ContextPtr& ctx) const;

  // The core's delay to the check URL through outbound `tag`, in milliseconds. The timeout is
  // bounded to (0, 1.5 s]; the query names at least 300 ms. Errors: "clash delay <tag>: HTTP
  // <status>", "clash delay <tag>: invalid delay <n>", the decoder's or the transport's error.
  Result<int> ProbeDelay(const net::ContextPtr& ctx, std::string_view tag,
                         std::chrono::milliseconds timeout) const;

  // GET /connections. The connection list is skipped as it streams in, so thousands of open
  // connections cost no memory. Errors: "clash /connections: HTTP <status>", the decoder's (an
  // answer whose other members pass 2 MiB, or whose whole passes 64 MiB, is cut and fails at its
  // end) or the transport's.
  Result<TrafficTotals> GetTrafficTotals(const net::ContextPtr& ctx) const;

 private:
  net::Request NewRequest(std::string method, std::string_view path) const;

  std::string base_url_;
  std::string secret_;
  net::HttpClient http_;
};

using ClashClientPtr = std::shared_ptr<const ClashClient>;

ClashClientPtr NewClashClient(std::string_view base_url, std::string_view secret);

}  // namespace lodestel::proxycore
