// fakecore: the running double's shared state: selector choices, routing decisions and the
// traffic counters behind /connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json_util.h"
#include "core_config.h"
#include "net_io.h"

namespace lodestel::fakecore {

// One proxied connection as /connections lists it.
struct TrackedConnection {
  std::string id;
  std::string inbound_type;  // "HTTP" or "SOCKS5"
  std::string source_ip;
  int source_port = 0;
  std::string host;  // destination as asked: domain or IP literal
  int port = 0;
  std::vector<std::string> chains;  // leaf first, as sing-box lists them
  std::string rule;
  std::string start;  // RFC 3339
  std::atomic<std::uint64_t> upload{0};
  std::atomic<std::uint64_t> download{0};
  // Both sockets, open for as long as the connection is tracked: a selector switch that
  // interrupts connections shuts them down and raises `interrupted`, which the relay watches too
  // (a local shutdown need not wake a wait on Windows).
  NativeSocket client_fd = kNoSocket;
  NativeSocket upstream_fd = kNoSocket;
  StopSignal interrupted;
};

struct RouteDecision {
  bool reject = false;
  bool missing = false;  // the rule names an outbound that does not exist: the connection fails
  std::string rule;      // text of the matched rule, "final" when none matched
  std::vector<std::string> chains;  // selected leaf first, then the groups that led there
  std::chrono::milliseconds dial_timeout{5000};
};

class CoreState {
 public:
  explicit CoreState(CoreConfig config);

  const CoreConfig& config() const { return config_; }

  enum class SelectResult { kOk, kNotFound, kNotSelector, kUnknownMember };
  // Selecting another member leaves the connections open through the group alone, whatever
  // `interrupt_exist_connections` says: sing-box 1.12 and 1.13 hand the connections that came
  // in through a listener straight to the member, outside the group's interrupt list, and the
  // app must close them itself (DELETE /connections/{id}).
  SelectResult Select(const std::string& group, const std::string& member);
  // Closes one tracked connection (DELETE /connections/{id}); false for an unknown id.
  bool Close(const std::string& id);
  // Closes every tracked connection (DELETE /connections).
  void CloseAll();
  // The member a group currently uses; nullopt for an unknown tag or a non-group.
  std::optional<std::string> Now(const std::string& group) const;

  // The route for a destination, following rules in order, then route.final; process rules
  // never match here because the double does not see the client's program.
  RouteDecision Route(const std::string& host, int port) const;

  std::shared_ptr<TrackedConnection> Track(std::shared_ptr<TrackedConnection> c);
  void Untrack(const std::string& id);
  void CountUpload(TrackedConnection& c, std::uint64_t n);
  void CountDownload(TrackedConnection& c, std::uint64_t n);

  std::uint64_t UploadTotal() const { return upload_total_.load(); }
  std::uint64_t DownloadTotal() const { return download_total_.load(); }
  // {"downloadTotal","uploadTotal","connections":[...],"memory"}
  json ConnectionsJson() const;
  // A new connection id in the UUID shape the real core uses.
  std::string NewConnectionID();

 private:
  std::vector<std::string> ChainLocked(const std::string& outbound) const;

  const CoreConfig config_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> selected_;  // selector tag -> member
  std::map<std::string, std::shared_ptr<TrackedConnection>> connections_;
  std::uint64_t next_id_ = 1;
  std::atomic<std::uint64_t> upload_total_{0};
  std::atomic<std::uint64_t> download_total_{0};
};

}  // namespace lodestel::fakecore
