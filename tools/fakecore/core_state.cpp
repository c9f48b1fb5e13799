/*
 * Holds the running double's changing state behind one mutex: the current member of each selector
 * and urltest group, seeded from the configuration, and the map of tracked connections. Route
 * walks the rules in order to a target, then follows the selected members from it down to a leaf.
 * Select changes what that walk reaches, so it affects only later connections. A relay Tracks its
 * connection, counts bytes into per-connection and total atomics without the lock, and Untracks it
 * when done. Close and CloseAll only shut the sockets down and leave the removal to that Untrack.
 */
#include "core_state.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace lodestel::fakecore {

// Groups start on `default` when it is set, else on their first member. A group with no members
// gets no entry, so Now reports nullopt for it and a chain through it stops there.
CoreState::CoreState(CoreConfig config) : config_(std::move(config)) {
  for (const OutboundSpec& o : config_.outbounds) {
    if ((o.type == "selector" || o.type == "urltest") && !o.members.empty()) {
      selected_[o.tag] = o.default_member.empty() ? o.members.front() : o.default_member;
    }
  }
}

CoreState::SelectResult CoreState::Select(const std::string& group, const std::string& member) {
  const OutboundSpec* o = config_.FindOutbound(group);
  if (o == nullptr) return SelectResult::kNotFound;
  // Only selectors can be switched; a urltest also has an entry in selected_ but is refused here.
  if (o->type != "selector") return SelectResult::kNotSelector;
  bool known = false;
  for (const auto& m : o->members) known = known || m == member;
  if (!known) return SelectResult::kUnknownMember;
  // config_ is const, so the checks above need no lock; only selected_ does.
  std::lock_guard lock(mu_);
  std::string& current = selected_[group];
  if (current == member) return SelectResult::kOk;
  current = member;
  return SelectResult::kOk;
}

namespace {
// The sockets stay open until the relaying thread untracks the connection, which needs the
// state's lock; shutting them down ends its relay at once.
void Interrupt(TrackedConnection& c) {
  if (c.client_fd != kNoSocket) ShutdownBoth(c.client_fd);
  if (c.upstream_fd != kNoSocket) ShutdownBoth(c.upstream_fd);
  c.interrupted.Raise();
}
}  // namespace

bool CoreState::Close(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return false;
  // The entry stays in the map until the relay calls Untrack, so closing the same id again returns
  // true again.
  Interrupt(*it->second);
  return true;
}

void CoreState::CloseAll() {
  std::lock_guard lock(mu_);
  for (const auto& [id, c] : connections_) Interrupt(*c);
}

std::optional<std::string> CoreState::Now(const std::string& group) const {
  std::lock_guard lock(mu_);
  auto it = selected_.find(group);
  if (it == selected_.end()) return std::nullopt;
  return it->second;
}

// Caller holds mu_. Follows selected_ from the target until a tag with no entry (a leaf) or a tag
// already visited, then reverses. Example: proxy -> auto -> a gives [a, auto, proxy]. A cycle A ->
// B -> A stops at the second A and gives [B, A].
std::vector<std::string> CoreState::ChainLocked(const std::string& outbound) const {
  std::vector<std::string> path;
  std::set<std::string> seen;
  std::string cur = outbound;
  while (seen.insert(cur).second) {
    path.push_back(cur);
    auto it = selected_.find(cur);
    if (it == selected_.end()) break;
    cur = it->second;
  }
  return {path.rbegin(), path.rend()};
}

RouteDecision CoreState::Route(const std::string& host, int port) const {
  RouteDecision d;
  std::string target;
  std::string lower_host = ToLowerAscii(host);
  for (const RuleSpec& r : config_.rules) {
    if (!r.process_names.empty()) continue;
    bool port_ok = r.ports.empty();
    for (int p : r.ports) port_ok = port_ok || p == port;
    bool domain_ok = r.domain_suffixes.empty();
    for (const std::string& s : r.domain_suffixes) {
      std::string suffix = ToLowerAscii(s);
      // A leading dot is dropped, so ".example.com" matches "example.com" and "a.Example.com". It
      // does not match "badexample.com", because the character before the suffix must be '.'.
      if (!suffix.empty() && suffix.front() == '.') suffix.erase(0, 1);
      domain_ok =
          domain_ok || lower_host == suffix ||
          (lower_host.size() > suffix.size() &&
           lower_host.compare(lower_host.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           lower_host[lower_host.size() - suffix.size() - 1] == '.');
    }
    // A rule without conditions matches every connection (route/rule/rule_default.go).
    if (!port_ok || !domain_ok) continue;
    // A rule with both ports and suffixes is reported as "port".
    d.rule = !r.ports.empty() ? "port" : !r.domain_suffixes.empty() ? "domain_suffix" : "default";
    if (r.action == "reject") {
      d.reject = true;
      return d;
    }
    target = r.outbound;
    break;
  }
  // A matched rule with an empty `outbound` also lands here, so it is reported as "final" as if
  // nothing had matched.
  if (target.empty()) {
    d.rule = "final";
    target = config_.final_outbound;
    if (target.empty() && !config_.outbounds.empty()) target = config_.outbounds.front().tag;
  }
  {
    std::lock_guard lock(mu_);
    d.chains = ChainLocked(target);
  }
  // Tests the leaf at the end of the chain, so a target that names no outbound marks the
  // connection as failed.
  if (!d.chains.empty() && config_.FindOutbound(d.chains.front()) == nullptr) d.missing = true;
  if (!d.chains.empty()) {
    if (const OutboundSpec* leaf = config_.FindOutbound(d.chains.front());
        leaf != nullptr && leaf->type == "direct" && leaf->connect_timeout.count() > 0) {
      // Only a direct leaf with its own positive connect_timeout overrides the 5000 ms default.
      d.dial_timeout = leaf->connect_timeout;
    }
  }
  return d;
}

std::shared_ptr<TrackedConnection> CoreState::Track(std::shared_ptr<TrackedConnection> c) {
  std::lock_guard lock(mu_);
  // A second Track with the same id replaces the earlier entry.
  connections_[c->id] = c;
  return c;
}

void CoreState::Untrack(const std::string& id) {
  std::lock_guard lock(mu_);
  connections_.erase(id);
}

void CoreState::CountUpload(TrackedConnection& c, std::uint64_t n) {
  // Atomics let relays count without mu_. ConnectionsJson reads the totals after releasing the
  // lock, so they may not equal the sum of the listed counters.
  c.upload += n;
  upload_total_ += n;
}

void CoreState::CountDownload(TrackedConnection& c, std::uint64_t n) {
  c.download += n;
  download_total_ += n;
}

std::string CoreState::NewConnectionID() {
  std::uint64_t n;
  {
    std::lock_guard lock(mu_);
    n = next_id_++;
  }
  // n = 1 gives 00000000-0000-4000-8000-000000000001, and n = 255 ends in 0000000000ff.
  return StrFormat("00000000-0000-4000-8000-%012llx", static_cast<unsigned long long>(n));
}

json CoreState::ConnectionsJson() const {
  json conns = json::array();
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : connections_) {
      conns.push_back({
          {"id", c->id},
          {"metadata",
           {{"network", "tcp"},
            {"type", c->inbound_type},
            {"sourceIP", c->source_ip},
            {"sourcePort", std::to_string(c->source_port)},
            {"host", c->host},
            {"destinationPort", std::to_string(c->port)}}},
          {"upload", c->upload.load()},
          {"download", c->download.load()},
          {"start", c->start},
          {"chains", c->chains},
          {"rule", c->rule},
          {"rulePayload", ""},
      });
    }
  }
  return {{"downloadTotal", download_total_.load()},
          {"uploadTotal", upload_total_.load()},
          {"connections", std::move(conns)},
          {"memory", 0}};
}

}  // namespace lodestel::fakecore
