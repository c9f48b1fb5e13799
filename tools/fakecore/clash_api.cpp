#include "clash_api.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>

#include "base/json_util.h"
#include "base/strings.h"

namespace lodestel::fakecore {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kVersion = "sing-box 1.12.0-fakecore";
constexpr int kWorkerThreads = 16;
// What sing-box measures when the asked URL is empty or plain HTTP (common/urltest/urltest.go).
constexpr const char* kBuiltInCheckURL = "https://www.gstatic.com/generate_204";

// Go's net/http buffers 2 KiB of a body (bufferBeforeChunkingSize); an answer that outgrows it
// goes out chunked, without Content-Length.
constexpr size_t kGoResponseBuffer = 2048;

void SendBody(httplib::Response& res, int status, std::string body, const char* content_type) {
  res.status = status;
  if (body.size() <= kGoResponseBuffer) {
    res.set_content(std::move(body), content_type);
    return;
  }
  auto text = std::make_shared<const std::string>(std::move(body));
  res.set_chunked_content_provider(content_type, [text](size_t, httplib::DataSink& sink) {
    if (!sink.write(text->data(), text->size())) return false;
    sink.done();
    return true;
  });
}

// go-chi/render's JSON: json.Encoder output (so a trailing newline) as application/json.
void SendJSON(httplib::Response& res, int status, const json& body) {
  SendBody(res, status, body.dump() + "\n", "application/json");
}

void SendMessage(httplib::Response& res, int status, const char* message) {
  SendJSON(res, status, {{"message", message}});
}

// Go's http.NotFound, which chi answers for a path no route knows.
void SendNotFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

// How the real core's router (experimental/clashapi/server.go) takes a request before any
// handler: paths it does not know are answered 404 before the authentication middleware, which
// only wraps the known routes; the plain routes answer other methods 405, also before it.
enum class RouteKind { kUnknown, kWrongMethod, kKnown };

RouteKind ClassifyRoute(const std::string& method, const std::string& path) {
  static const std::set<std::string, std::less<>> kGetRoutes = {"/", "/logs", "/traffic",
                                                                "/version", "/memory"};
  static const std::string_view kMounts[] = {
      "/configs", "/proxies", "/rules", "/connections", "/providers/proxies", "/providers/rules",
      "/script",  "/profile", "/cache", "/dns",         "/group",             "/upgrade"};
  if (kGetRoutes.contains(path)) {
    return method == "GET" ? RouteKind::kKnown : RouteKind::kWrongMethod;
  }
  for (std::string_view m : kMounts) {
    if (path == m || (StartsWith(path, m) && path.size() > m.size() && path[m.size()] == '/')) {
      return RouteKind::kKnown;
    }
  }
  return RouteKind::kUnknown;
}

// The routes the double serves; the real core's other known routes answer 404 after the
// authentication check.
bool ServedByDouble(const std::string& method, const std::string& path) {
  static const std::regex kGet(R"(/version|/traffic|/proxies(/[^/]+(/delay)?)?|/connections)");
  static const std::regex kPut(R"(/proxies/[^/]+)");
  static const std::regex kDelete(R"(/connections(/[^/]+)?)");
  if (method == "GET") return std::regex_match(path, kGet);
  if (method == "PUT") return std::regex_match(path, kPut);
  if (method == "DELETE") return std::regex_match(path, kDelete);
  return false;
}

std::string ClashType(const std::string& type) {
  static const std::map<std::string, std::string> kNames = {
      {"selector", "Selector"}, {"urltest", "URLTest"}, {"direct", "Direct"},
      {"block", "Reject"},      {"vless", "VLESS"},     {"hysteria2", "Hysteria2"},
      {"tuic", "TUIC"},         {"socks", "Socks"},     {"http", "HTTP"}};
  auto it = kNames.find(type);
  return it == kNames.end() ? type : it->second;
}

json ProxyInfo(const CoreState& state, const OutboundSpec& o) {
  json info = {
      {"type", ClashType(o.type)}, {"name", o.tag}, {"udp", true}, {"history", json::array()}};
  if (!o.members.empty()) {
    info["all"] = o.members;
    info["now"] = state.Now(o.tag).value_or("");
  }
  return info;
}

enum class ProbeOutcome { kOk, kFail, kTimeout };

// One real GET of a plain-HTTP URL straight from the double; the delay is the time to the first
// bytes of the answer. An https:// URL is measured by the TCP connection to its host alone (the
// double speaks no TLS).
ProbeOutcome ProbeURL(const std::string& url, milliseconds timeout, bool allow_external,
                      const StopSignal& stop, int* delay_ms) {
  const bool https = url.size() >= 8 && EqualsIgnoreCaseAscii(url.substr(0, 8), "https://");
  if (!https && (url.size() < 7 || !EqualsIgnoreCaseAscii(url.substr(0, 7), "http://"))) {
    return ProbeOutcome::kFail;
  }
  std::string rest = url.substr(https ? 8 : 7);
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = authority;
  int port = https ? 443 : 80;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) return ProbeOutcome::kFail;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') {
      port = std::atoi(authority.c_str() + close + 2);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = std::atoi(authority.c_str() + colon + 1);
  }
  if (host.empty() || port <= 0 || port > 65535) return ProbeOutcome::kFail;
  if (!allow_external && !IsLoopbackHost(host)) {
    std::fprintf(stderr, "fakecore: delay test refuses non-loopback URL %s\n", url.c_str());
    return ProbeOutcome::kFail;
  }

  auto start = Clock::now();
  auto deadline = start + timeout;
  auto left = [&] {
    auto d = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    return d.count() < 0 ? milliseconds(0) : d;
  };
  auto fd = DialTCP(host, port, timeout, stop);
  if (!fd) {
    return fd.error().Is(Error::Kind::kTimeout) ? ProbeOutcome::kTimeout : ProbeOutcome::kFail;
  }
  if (https) {
    auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    *delay_ms = elapsed < 1 ? 1 : static_cast<int>(elapsed);
    return ProbeOutcome::kOk;
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + authority +
                    "\r\nUser-Agent: sing-box\r\nConnection: close\r\n\r\n";
  IoResult w = WriteAll(fd->get(), req, stop, left());
  if (w == IoResult::kTimeout) return ProbeOutcome::kTimeout;
  if (w != IoResult::kOk) return ProbeOutcome::kFail;
  char buf[512];
  size_t got = 0;
  IoResult r = ReadSome(fd->get(), buf, sizeof(buf), &got, stop, left());
  if (r == IoResult::kTimeout) return ProbeOutcome::kTimeout;
  if (r != IoResult::kOk || !StartsWith(std::string_view(buf, got), "HTTP/1.")) {
    return ProbeOutcome::kFail;
  }
  auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  *delay_ms = elapsed < 1 ? 1 : static_cast<int>(elapsed);
  return ProbeOutcome::kOk;
}

// The outbound a delay test of `tag` dials through: a group's current member, followed down to a
// protocol outbound (nullptr for an unknown tag or groups that select each other in a loop).
const OutboundSpec* ProbedOutbound(const CoreState& state, const std::string& tag) {
  std::set<std::string> seen;
  const OutboundSpec* o = state.config().FindOutbound(tag);
  while (o != nullptr && !o->members.empty()) {
    if (!seen.insert(o->tag).second) return nullptr;
    auto now = state.Now(o->tag);
    o = now ? state.config().FindOutbound(*now) : nullptr;
  }
  return o;
}

// The outbound's own first step, as far as the double can take it without its protocol: the
// TCP connection to its server, or for a QUIC protocol one UDP datagram that a closed port
// refuses. `direct` needs none; `block` refuses every dial.
ProbeOutcome ReachOutbound(const OutboundSpec& o, milliseconds timeout, bool allow_external,
                           const StopSignal& stop) {
  if (o.type == "direct") return ProbeOutcome::kOk;
  if (o.type == "block" || o.server.empty() || o.server_port <= 0) return ProbeOutcome::kFail;
  if (!allow_external && !IsLoopbackHost(o.server)) {
    // Where the double runs (tests, an offline namespace) the real core could not reach it.
    std::fprintf(stderr, "fakecore: delay test of %s refuses non-loopback server %s\n",
                 o.tag.c_str(), o.server.c_str());
    return ProbeOutcome::kFail;
  }
  if (o.type == "hysteria2" || o.type == "hysteria" || o.type == "tuic") {
    constexpr milliseconds kSettle(200);
    auto st = ReachUDP(o.server, o.server_port, std::min(timeout, kSettle), stop);
    if (!st) {
      std::fprintf(stderr, "fakecore: delay test of %s: %s\n", o.tag.c_str(),
                   st.error().message().c_str());
    }
    return st ? ProbeOutcome::kOk : ProbeOutcome::kFail;
  }
  auto fd = DialTCP(o.server, o.server_port, timeout, stop);
  if (fd) return ProbeOutcome::kOk;
  std::fprintf(stderr, "fakecore: delay test of %s: %s\n", o.tag.c_str(),
               fd.error().message().c_str());
  return fd.error().Is(Error::Kind::kTimeout) ? ProbeOutcome::kTimeout : ProbeOutcome::kFail;
}

}  // namespace

ClashAPIServer::ClashAPIServer(CoreState& state, const Knobs& knobs)
    : state_(state), knobs_(knobs), server_(std::make_unique<httplib::Server>()) {
  // The task queue is made when the server starts serving, which is the moment Start waits for.
  server_->new_task_queue = [this] {
    {
      std::lock_guard lock(mu_);
      serving_ = true;
    }
    cv_.notify_all();
    return new httplib::ThreadPool(kWorkerThreads);
  };
  server_->set_keep_alive_max_count(1000000);
  // Headers and body go out in separate writes; without this, Nagle and delayed ACKs add ~40 ms
  // to every kept-alive round trip (Go servers, and so the real core, set it by default).
  server_->set_tcp_nodelay(true);
  Routes();
}

ClashAPIServer::~ClashAPIServer() { Stop(); }

Status ClashAPIServer::Listen(const std::string& host, int port) {
  if (port == 0) {
    port_ = server_->bind_to_any_port(host);
  } else {
    port_ = server_->bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) {
    return Fail(StrFormat("start clash-server: listen tcp %s:%d: bind failed", host.c_str(), port));
  }
  return Ok();
}

void ClashAPIServer::Start() {
  thread_ = std::jthread([this] { server_->listen_after_bind(); });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return serving_; });
}

void ClashAPIServer::Stop() {
  stop_.Raise();
  server_->stop();
}

void ClashAPIServer::Routes() {
  httplib::Server& s = *server_;

  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    switch (ClassifyRoute(req.method, req.path)) {
      case RouteKind::kUnknown:
        SendNotFound(res);
        return httplib::Server::HandlerResponse::Handled;
      case RouteKind::kWrongMethod:
        res.status = 405;
        res.set_header("Allow", "GET");
        return httplib::Server::HandlerResponse::Handled;
      case RouteKind::kKnown:
        break;
    }
    const std::string& secret = state_.config().secret;
    if (!secret.empty() && req.get_header_value("Authorization") != "Bearer " + secret) {
      SendMessage(res, 401, "Unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    switch (knobs_.wrong) {
      case WrongAnswers::kGarbage:
        res.status = 200;
        res.set_content("<html>this is not json {", "text/html");
        return httplib::Server::HandlerResponse::Handled;
      case WrongAnswers::kStatus:
        SendMessage(res, 500, "fake failure");
        return httplib::Server::HandlerResponse::Handled;
      default:
        break;
    }
    if (!ServedByDouble(req.method, req.path)) {
      SendNotFound(res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  s.Get("/version", [](const httplib::Request&, httplib::Response& res) {
    SendJSON(res, 200, {{"version", kVersion}, {"premium", true}, {"meta", true}});
  });

  s.Get("/proxies", [this](const httplib::Request&, httplib::Response& res) {
    json all = json::object();
    for (const OutboundSpec& o : state_.config().outbounds) all[o.tag] = ProxyInfo(state_, o);
    // getProxies writes its own bytes, as getProxy below.
    SendBody(res, 200, json{{"proxies", all}}.dump(), "text/plain; charset=utf-8");
  });

  s.Get(R"(/proxies/([^/]+)/delay)", [this](const httplib::Request& req, httplib::Response& res) {
    // experimental/clashapi/proxies.go: the proxy is looked up (404) before the timeout is
    // parsed as a signed 16-bit number (400); a timeout of zero or less has already expired.
    std::string tag = req.matches[1];
    if (state_.config().FindOutbound(tag) == nullptr) {
      SendMessage(res, 404, "Resource not found");
      return;
    }
    std::string timeout_text = req.get_param_value("timeout");
    char* end = nullptr;
    errno = 0;
    long timeout_ms = std::strtol(timeout_text.c_str(), &end, 10);
    if (timeout_text.empty() || *end != '\0' || errno == ERANGE || timeout_ms < -32768 ||
        timeout_ms > 32767 ||
        !(std::isdigit(static_cast<unsigned char>(timeout_text.front())) ||
          timeout_text.front() == '+' || timeout_text.front() == '-')) {
      SendMessage(res, 400, "Body invalid");
      return;
    }
    if (timeout_ms <= 0) {
      SendMessage(res, 504, "Timeout");
      return;
    }
    milliseconds timeout(timeout_ms);
    if (knobs_.wrong == WrongAnswers::kZero) {
      SendJSON(res, 200, {{"delay", 0}});
      return;
    }
    if (knobs_.wrong == WrongAnswers::kOversize) {
      SendJSON(res, 200, {{"delay", 5}, {"padding", std::string(16 * 1024, 'x')}});
      return;
    }

    ProbeOutcome outcome = ProbeOutcome::kFail;
    int delay = 0;
    if (auto it = knobs_.delays.find(tag); it != knobs_.delays.end()) {
      switch (it->second.kind) {
        case DelayAnswer::Kind::kValue:
          outcome = ProbeOutcome::kOk;
          delay = it->second.delay_ms;
          break;
        case DelayAnswer::Kind::kFail:
          outcome = ProbeOutcome::kFail;
          break;
        case DelayAnswer::Kind::kTimeout: {
          // Wait out the timeout as the real test would, but wake on shutdown.
          stop_.Wait(timeout);
          outcome = ProbeOutcome::kTimeout;
          break;
        }
      }
    } else {
      // sing-box throws away a plain-HTTP URL and measures its built-in one instead.
      std::string url = req.get_param_value("url");
      if (url.empty() || StartsWith(url, "http://")) url = kBuiltInCheckURL;
      if (!knobs_.check_url.empty()) url = knobs_.check_url;
      // The real test dials through the outbound; the double reaches the outbound's server,
      // then measures the URL itself.
      auto deadline = Clock::now() + timeout;
      const OutboundSpec* through = ProbedOutbound(state_, tag);
      outcome = through == nullptr
                    ? ProbeOutcome::kFail
                    : ReachOutbound(*through, timeout, knobs_.allow_external, stop_);
      if (outcome == ProbeOutcome::kOk) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        outcome = left.count() <= 0
                      ? ProbeOutcome::kTimeout
                      : ProbeURL(url, left, knobs_.allow_external, stop_, &delay);
      }
    }
    switch (outcome) {
      case ProbeOutcome::kOk:
        SendJSON(res, 200, {{"delay", delay}});
        break;
      case ProbeOutcome::kTimeout:
        SendMessage(res, 504, "Timeout");
        break;
      case ProbeOutcome::kFail:
        SendMessage(res, 503, "An error occurred in the delay test");
        break;
    }
  });

  s.Get(R"(/proxies/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const OutboundSpec* o = state_.config().FindOutbound(std::string(req.matches[1]));
    if (o == nullptr) {
      SendMessage(res, 404, "Resource not found");
      return;
    }
    // getProxy writes the bytes without a Content-Type or a newline; net/http sniffs text/plain.
    SendBody(res, 200, ProxyInfo(state_, *o).dump(), "text/plain; charset=utf-8");
  });

  // proxies.go updateProxy: unknown proxy 404 (middleware), undecodable body 400 "Body invalid",
  // then the selector checks; a body without a name selects "" and so fails as not found.
  s.Put(R"(/proxies/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    if (state_.config().FindOutbound(std::string(req.matches[1])) == nullptr) {
      SendMessage(res, 404, "Resource not found");
      return;
    }
    json body = ParseJsonLenient(req.body);
    std::string name;
    if (body.is_discarded() || !(body.is_object() || body.is_null())) {
      SendMessage(res, 400, "Body invalid");
      return;
    }
    if (body.is_object() && body.contains("name") && !body["name"].is_null()) {
      if (!body["name"].is_string()) {
        SendMessage(res, 400, "Body invalid");
        return;
      }
      name = body["name"].get<std::string>();
    }
    if (knobs_.RefusesSelect(name)) {
      SendMessage(res, 500, "fake failure");
      return;
    }
    switch (state_.Select(req.matches[1], name)) {
      case CoreState::SelectResult::kOk:
        res.status = 204;
        break;
      case CoreState::SelectResult::kNotFound:
        SendMessage(res, 404, "Resource not found");
        break;
      case CoreState::SelectResult::kNotSelector:
        SendMessage(res, 400, "Must be a Selector");
        break;
      case CoreState::SelectResult::kUnknownMember:
        SendMessage(res, 400, "Selector update error: not found");
        break;
    }
  });

  // server.go traffic: one JSON line a second with the bytes since the line before.
  s.Get("/traffic", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider(
        "application/json", [this, up = state_.UploadTotal(), down = state_.DownloadTotal()](
                                size_t, httplib::DataSink& sink) mutable {
          if (stop_.Wait(std::chrono::seconds(1))) return false;
          std::uint64_t up_now = state_.UploadTotal();
          std::uint64_t down_now = state_.DownloadTotal();
          std::string line = StrFormat("{\"up\":%llu,\"down\":%llu}\n",
                                       static_cast<unsigned long long>(up_now - up),
                                       static_cast<unsigned long long>(down_now - down));
          up = up_now;
          down = down_now;
          return sink.write(line.data(), line.size());
        });
  });

  // experimental/clashapi/connections.go: closing an unknown id is not an error.
  s.Delete("/connections", [this](const httplib::Request&, httplib::Response& res) {
    state_.CloseAll();
    res.status = 204;
  });
  s.Delete(R"(/connections/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    (void)state_.Close(req.matches[1]);
    res.status = 204;
  });

  s.Get("/connections", [this](const httplib::Request&, httplib::Response& res) {
    switch (knobs_.wrong) {
      case WrongAnswers::kZero:
        SendJSON(res, 200, json::object());
        return;
      case WrongAnswers::kOversize: {
        json body = state_.ConnectionsJson();
        body["padding"] = std::string(3 * 1024 * 1024, 'x');
        SendJSON(res, 200, body);
        return;
      }
      default:
        SendJSON(res, 200, state_.ConnectionsJson());
    }
  });
}

}  // namespace lodestel::fakecore
