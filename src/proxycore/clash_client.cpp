#include "proxycore/clash_client.h"

#include "proxycore/clash_client_internal.h"

#include <climits>
#include <spanstream>
#include <vector>

#include "base/json_util.h"
#include "base/strings.h"

namespace lodestel::proxycore {

namespace {

struct Answer {
  int status = 0;
  std::string body;  // at most `keep` bytes of a 2xx body; empty otherwise
};

bool Is2xx(int status) { return status >= 200 && status <= 299; }

// Sends `req` and reads its answer: a 2xx body is kept up to `keep` bytes and the transfer
// stops there; any other body (and a 2xx body when keep is 0) is read to its end and dropped,
// so that the connection can go back to the pool.
Result<Answer> Exchange(const net::HttpClient& http, const net::ContextPtr& ctx,
                        const net::Request& req, std::uint64_t keep) {
  Answer a;
  bool limit_hit = false;
  net::StreamHandler h;
  h.on_head = [&](const net::Response& head) -> Status {
    a.status = head.status;
    return Ok();
  };
  h.on_chunk = [&](std::string_view chunk) -> Status {
    if (!Is2xx(a.status) || keep == 0) return Ok();
    std::uint64_t room = keep - a.body.size();
    if (chunk.size() > room) {
      a.body.append(chunk.substr(0, static_cast<size_t>(room)));
      limit_hit = true;
      return Fail("clash: body limit reached");
    }
    a.body.append(chunk);
    return Ok();
  };
  auto r = http.Stream(ctx, req, h);
  if (!r) {
    if (limit_hit) return a;  // the rest of an over-long answer is not wanted
    return Fail(r.error());
  }
  a.status = r->status;
  return a;
}

// Decodes one JSON value from the start of `body`; what follows it is ignored, as a streaming
// decoder would. Error texts stay short whatever the body holds.
Result<json> DecodeOne(std::string_view body) {
  if (!JsonDepthWithin(body)) return Fail("json: " + JsonTooDeepMessage());
  try {
    std::ispanstream in(std::span<const char>(body.data(), body.size()));
    json j;
    in >> j;
    return j;
  } catch (const json::parse_error& e) {
    if (e.byte > body.size()) return Fail("json: unexpected end of input");
    return Fail(StrFormat("json: syntax error at byte %zu", e.byte));
  } catch (const json::exception& e) {
    return Fail(StrFormat("json: cannot decode (error %d)", e.id));
  }
}

// An integer member read the way a typed decoder fills a struct: a missing or null member (or a
// null document) stays zero; another type, a fraction or a value out of range is an error.
Result<std::int64_t> IntMember(const json& doc, const char* key, std::int64_t min, std::int64_t max,
                               const char* type_name) {
  if (doc.is_null()) return 0;
  if (!doc.is_object()) {
    return Fail(
        StrFormat("json: cannot unmarshal %s into a value of type object", doc.type_name()));
  }
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return 0;
  auto bad = [&](const std::string& what) {
    return Fail(StrFormat("json: cannot unmarshal %s into field %s of type %s", what.c_str(), key,
                          type_name));
  };
  if (it->is_number_unsigned()) {
    std::uint64_t v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) return bad("number " + it->dump());
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) {
    std::int64_t v = it->get<std::int64_t>();
    if (v < min || v > max) return bad("number " + it->dump());
    return v;
  }
  if (it->is_number_float()) return bad("number " + it->dump());
  return bad(it->type_name());
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

net::ClientOptions ClashHTTPOptions() {
  net::ClientOptions o;
  o.timeout = kClashRequestTimeout;
  o.proxy = net::ProxyMode::kDirect;
  o.pool.max_idle_total = 8;
  o.pool.max_idle_per_host = 4;
  o.pool.idle_timeout = std::chrono::seconds(90);
  return o;
}

}  // namespace

ClashClient::ClashClient(std::string_view base_url, std::string_view secret)
    : base_url_(base_url), secret_(secret), http_(ClashHTTPOptions()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

net::Request ClashClient::NewRequest(std::string method, std::string_view path) const {
  net::Request req;
  req.method = std::move(method);
  req.url = base_url_ + std::string(path);
  if (!secret_.empty()) req.headers.Set("Authorization", "Bearer " + secret_);
  return req;
}

bool ClashClient::IsReady(const net::ContextPtr& ctx) const {
  auto a = Exchange(http_, ctx, NewRequest("GET", "/version"), 0);
  return a.has_value() && Is2xx(a->status);
}

Result<std::string> ClashClient::Version(const net::ContextPtr& ctx) const {
  // A version answer is a few dozen bytes; anything longer is cut and fails to decode.
  auto a = Exchange(http_, ctx, NewRequest("GET", "/version"), 4096);
  if (!a) return Fail(a.error());
  if (!Is2xx(a->status)) return Fail(StrFormat("clash /version: HTTP %d", a->status));
  auto j = DecodeOne(a->body);
  if (!j) return Fail(j.error());
  if (!j->is_object() || !(*j)["version"].is_string()) {
    return Fail("clash /version: no version in the answer");
  }
  return (*j)["version"].get<std::string>();
}

Status ClashClient::SwitchGroup(const net::ContextPtr& ctx, std::string_view group,
                                std::string_view tag) const {
  net::Request req = NewRequest("PUT", "/proxies/" + std::string(group));
  req.headers.Set("Content-Type", "application/json");
  req.body = EncodeJson(json{{"name", tag}});
  auto a = Exchange(http_, ctx, req, 0);
  if (!a) return Fail(a.error());
  if (a->status >= 300) {
    return Fail(StrFormat("clash switch %.*s->%.*s: HTTP %d", static_cast<int>(group.size()),
                          group.data(), static_cast<int>(tag.size()), tag.data(), a->status));
  }
  // The switch is made; connections it could not close keep working through their old route
  // until they end, so that is no reason to report the switch as failed.
  (void)CloseConnectionsThrough(ctx, group, tag);
  return Ok();
}

Result<int> ClashClient::CloseConnectionsThrough(const net::ContextPtr& ctx,
                                                 std::string_view group,
                                                 std::string_view keep) const {
  auto a = Exchange(http_, ctx, NewRequest("GET", "/connections"), kCloseListBodyLimit + 1);
  if (!a) return Fail(a.error());
  if (!Is2xx(a->status)) return Fail(StrFormat("clash /connections: HTTP %d", a->status));
  if (a->body.size() > kCloseListBodyLimit) {
    return Fail("clash /connections: answer over " + std::to_string(kCloseListBodyLimit) +
                " bytes");
  }
  auto doc = DecodeOne(a->body);
  if (!doc) return Fail(doc.error());
  std::vector<std::string> ids;
  if (auto list = doc->find("connections"); list != doc->end() && list->is_array()) {
    for (const json& c : *list) {
      if (!c.is_object()) continue;
      auto chains = c.find("chains");
      auto id = c.find("id");
      if (chains == c.end() || !chains->is_array() || chains->empty() || id == c.end() ||
          !id->is_string()) {
        continue;
      }
      // Outermost group last, the outbound that carries the bytes first.
      bool through = false;
      for (const json& hop : *chains) through = through || (hop.is_string() && hop == group);
      if (through && !(chains->front().is_string() && chains->front() == keep)) {
        ids.push_back(id->get<std::string>());
      }
    }
  }
  int closed = 0;
  for (const std::string& id : ids) {
    // The id is the core's own UUID text; anything else is not put into a path.
    if (id.empty() || id.find_first_not_of("0123456789abcdefABCDEF-") != std::string::npos) {
      continue;
    }
    auto d = Exchange(http_, ctx, NewRequest("DELETE", "/connections/" + id), 0);
    if (!d) return Fail(d.error());
    if (d->status < 300) ++closed;
  }
  return closed;
}

Status ClashClient::CloseAllConnections(const net::ContextPtr& ctx) const {
  auto a = Exchange(http_, ctx, NewRequest("DELETE", "/connections"), 0);
  if (!a) return Fail(a.error());
  if (a->status >= 300) return Fail(StrFormat("clash close all: HTTP %d", a->status));
  return Ok();
}

Result<int> ClashClient::ProbeDelay(const net::ContextPtr& ctx, std::string_view tag,
                                    std::chrono::milliseconds timeout) const {
  if (timeout.count() <= 0 || timeout > kMaxProbeTimeout) timeout = kMaxProbeTimeout;
  net::ContextPtr probe_ctx =
      net::Context::WithTimeout(ctx ? ctx : net::Context::Background(), timeout);
  std::int64_t query_ms = std::max<std::int64_t>(timeout.count(), kMinProbeQueryTimeout.count());
  std::string path = "/proxies/" + std::string(tag) + "/delay?timeout=" + std::to_string(query_ms) +
                     "&url=" + QueryEscape(kDelayCheckURL);

  auto a = Exchange(http_, probe_ctx, NewRequest("GET", path), kDelayBodyLimit);
  probe_ctx->Cancel();  // releases the derived context on every way out
  if (!a) return Fail(a.error());
  std::string t(tag);
  if (!Is2xx(a->status)) return Fail(StrFormat("clash delay %s: HTTP %d", t.c_str(), a->status));
  auto doc = DecodeOne(a->body);
  if (!doc) return Fail(doc.error());
  auto delay = IntMember(*doc, "delay", INT_MIN, INT_MAX, "int");
  if (!delay) return Fail(delay.error());
  if (*delay <= 0) {
    return Fail(
        StrFormat("clash delay %s: invalid delay %lld", t.c_str(), static_cast<long long>(*delay)));
  }
  return static_cast<int>(*delay);
}

Result<TrafficTotals> ClashClient::GetTrafficTotals(const net::ContextPtr& ctx) const {
  net::Request req = NewRequest("GET", "/connections");
  req.max_body_bytes = kConnectionsStreamLimit;
  int status = 0;
  bool cut = false;
  internal::ConnectionsSkimmer skim(kConnectionsBodyLimit);
  net::StreamHandler h;
  h.on_head = [&](const net::Response& head) -> Status {
    status = head.status;
    return Ok();
  };
  h.on_chunk = [&](std::string_view chunk) -> Status {
    if (!Is2xx(status)) return Ok();  // drained so the connection goes back to the pool
    if (!skim.Feed(chunk)) {
      cut = true;
      return Fail("clash: body limit reached");
    }
    return Ok();
  };
  auto r = http_.Stream(ctx, req, h);
  if (!r && !cut) return Fail(r.error());
  if (r) status = r->status;
  if (status >= 300) return Fail(StrFormat("clash /connections: HTTP %d", status));
  auto doc = DecodeOne(skim.Kept());
  if (!doc) return Fail(doc.error());
  auto down = IntMember(*doc, "downloadTotal", INT64_MIN, INT64_MAX, "int64");
  if (!down) return Fail(down.error());
  auto up = IntMember(*doc, "uploadTotal", INT64_MIN, INT64_MAX, "int64");
  if (!up) return Fail(up.error());
  return TrafficTotals{*down, *up};
}

namespace internal {

bool ConnectionsSkimmer::Keep(std::string_view s) {
  std::uint64_t room = keep_limit_ - kept_.size();
  if (s.size() > room) {
    kept_.append(s.substr(0, static_cast<size_t>(room)));
    return false;
  }
  kept_.append(s);
  return true;
}

bool ConnectionsSkimmer::Feed(std::string_view chunk) {
  constexpr std::string_view kMember = "connections";
  size_t i = 0;
  size_t keep_from = 0;  // start of the run of bytes to keep
  auto flush = [&](size_t end) {
    return skipping_ || Keep(chunk.substr(keep_from, end - keep_from));
  };
  while (i < chunk.size()) {
    if (in_string_) {
      if (escaped_) {
        escaped_ = false;
        ++i;
        continue;
      }
      // Jump to the next quote or backslash: the bulk of a connection list is string bytes.
      size_t next = chunk.find_first_of("\"\\", i);
      if (next == std::string_view::npos) next = chunk.size();
      if (key_candidate_ && last_string_.size() <= kMember.size()) {
        last_string_.append(chunk.substr(i, std::min(next - i, kMember.size() + 1)));
      }
      i = next;
      if (i == chunk.size()) break;
      if (chunk[i] == '\\') {
        escaped_ = true;
      } else {
        in_string_ = false;
      }
      ++i;
      continue;
    }
    char c = chunk[i];
    if (skipping_) {
      bool ends = false;
      if (c == '"') {
        in_string_ = true;
        key_candidate_ = false;
      } else if (c == '{' || c == '[') {
        // The answer nests three deep; anything far deeper is not an answer of the core.
        if (closers_.size() >= kMaxSkippedDepth) broken_ = true;
        if (!broken_) closers_.push_back(c == '{' ? '}' : ']');
      } else if (c == '}' || c == ']') {
        if (closers_.empty()) {
          ends = true;  // the top level's own closing bracket, kept below
        } else if (!broken_) {
          if (closers_.back() != c) broken_ = true;
          closers_.pop_back();
        }
      } else if (c == ',' && closers_.empty()) {
        ends = true;
      }
      if (ends) {
        skipping_ = false;
        keep_from = i;
        // A list whose brackets do not match leaves a byte the decoder reports.
        if (!Keep(broken_ ? "!" : "null")) return false;
        continue;  // the byte that ended the value is handled as a kept byte
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string_ = true;
      key_candidate_ = depth_ == 1;
      if (key_candidate_) last_string_.clear();
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      --depth_;
    } else if (c == ':' && depth_ == 1 && last_string_ == kMember) {
      last_string_.clear();
      if (!flush(i + 1)) return false;
      skipping_ = true;
    }
    ++i;
  }
  return flush(chunk.size());
}

}  // namespace internal

ClashClientPtr NewClashClient(std::string_view base_url, std::string_view secret) {
  return std::make_shared<const ClashClient>(base_url, secret);
}

}  // namespace lodestel::proxycore
