#include "bridge/middleware.h"

#include <charconv>
#include <exception>
#include <memory>

#include "backend/app_state.h"
#include "backend/backend.h"
#include "base/strings.h"
#include "bridge/embedded_files.h"
#include "crypto/crypto.h"

namespace lodestel::bridge {
namespace {

constexpr std::string_view kHeadClose = "</head>";
constexpr std::string_view kBridgeScriptAsset = "zelq_bridge.js";

// The pages load scripts, styles, fonts and images from their own origin only and talk to no
// one else. The two scripts the index carries inline are allowed by their hashes, so a script
// that found its way into the markup some other way would not run.
std::string ContentSecurityPolicy(std::string_view extra_script_sources) {
  std::string p = "default-src 'none'; script-src 'self'";
  if (!extra_script_sources.empty()) {
    p += ' ';
    p += extra_script_sources;
  }
  p += "; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
       "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return p;
}

std::string ScriptHashSource(std::string_view script) {
  const crypto::Sha256Digest d = crypto::Sha256Of(script);
  return "'sha256-" +
         crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

bool IsHtml(const Headers& headers) {
  return StartsWith(ToLowerAscii(HeaderValue(headers, "Content-Type")), "text/html");
}

// since: an unsigned decimal; anything else (absent, signed, too big) reads as 0.
std::uint64_t ParseSince(std::string_view raw_query) {
  const std::string value = Trim(QueryValue(raw_query, "since"));
  std::uint64_t since = 0;
  const char* end = value.data() + value.size();
  auto [ptr, ec] = std::from_chars(value.data(), end, since);
  if (value.empty() || ec != std::errc() || ptr != end) return 0;
  return since;
}

std::string SseFrame(std::string_view name, std::string_view data_json) {
  std::string f;
  f.reserve(name.size() + data_json.size() + 16);
  f += "event: ";
  f += name;
  f += "\ndata: ";
  f += data_json;
  f += "\n\n";
  return f;
}

}  // namespace

std::string_view NativeBridgeScript() {
  for (const auto& f : BridgeAssetFiles()) {
    if (f.path == kBridgeScriptAsset) return f.data;
  }
  return {};
}

Reply writeJSON(const ordered_json& value) {
  Reply r;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
  r.body = EncodeJson(value);
  r.body += '\n';
  return r;
}

BridgeMiddleware::BridgeMiddleware(backend::Backend& backend, Handler next, RouteTable routes)
    : b_(backend), next_(std::move(next)), routes_(std::move(routes)) {}

Reply BridgeMiddleware::Serve(const Request& req) const {
  try {
    const std::string& p = req.path;
    if (p == "/" || p == "/index.html") return serveBootInjectedIndex(req);
    if (p == kPathBridgeScript) {
      Reply r;
      r.headers = {{"Content-Type", "application/javascript; charset=utf-8"},
                   {"Cache-Control", "no-store"}};
      r.body = std::string(NativeBridgeScript());
      return r;
    }
    if (p == kPathEventPoll) return handleEventPoll(req);
    if (p == kPathEventStream) return handleSSE(req);
    if (StartsWith(p, kRpcPrefix)) return handleRPC(req);
    if (!next_) return ErrorReply(404, kMsgNotFound);
    Reply r = next_(req);
    if (IsHtml(r.headers) && HeaderValue(r.headers, "Content-Security-Policy").empty()) {
      SetHeader(r.headers, "Content-Security-Policy", ContentSecurityPolicy(""));
    }
    return r;
  } catch (const std::exception&) {
    // A fault in one operation must not take the page's whole bridge down with it.
    return ErrorReply(500, "internal error");
  }
}

Reply BridgeMiddleware::serveBootInjectedIndex(const Request& req) const {
  if (!next_) return ErrorReply(404, kMsgNotFound);
  Reply inner = next_(req);
  if (inner.stream) {
    SetHeader(inner.headers, "Cache-Control", "no-store");
    SetHeader(inner.headers, "Content-Security-Policy", ContentSecurityPolicy(""));
    return inner;
  }
  Reply out;
  out.status = inner.status;
  out.body = std::move(inner.body);
  std::string inline_sources;
  if (out.status == 200) {
    const size_t at = out.body.find(kHeadClose);
    if (at != std::string::npos) {
      std::string boot =
          "window.__ZELQ_BOOT_STATE__=" + backend::EncodeAppState(b_.snapshotState()) + ";";
      // The state a page that went hidden left behind, for the page that replaces it.
      if (std::optional<json> page = b_.TakePageState()) {
        boot += "window.__ZELQ_PAGE_STATE__=" + EncodeJson(*page) + ";";
      }
      std::string inject = "<script>" + boot + "</script>\n<script>";
      inject += NativeBridgeScript();
      inject += "</script>\n</head>";
      out.body.replace(at, kHeadClose.size(), inject);
      inline_sources = ScriptHashSource(boot) + " " + ScriptHashSource(NativeBridgeScript());
    }
  }
  // The body may have grown: a copied length would truncate the page.
  for (auto& h : inner.headers) {
    if (!EqualsIgnoreCaseAscii(h.first, "Content-Length")) out.headers.push_back(std::move(h));
  }
  SetHeader(out.headers, "Cache-Control", "no-store");
  SetHeader(out.headers, "Content-Security-Policy", ContentSecurityPolicy(inline_sources));
  return out;
}

Reply BridgeMiddleware::handleEventPoll(const Request& req) const {
  auto [seq, events] = b_.Events().Poll(ParseSince(req.query));
  ordered_json j;
  j["seq"] = seq;
  j["events"] = ordered_json::array();
  for (const auto& e : events) j["events"].push_back(backend::EventMessageToJson(e));
  return writeJSON(j);
}

Reply BridgeMiddleware::handleSSE(const Request& req) const {
  if (!req.can_stream) return ErrorReply(500, kMsgStreamingUnsupported);
  Reply r;
  r.headers = {{"Content-Type", "text/event-stream"},
               {"Cache-Control", "no-cache"},
               {"Connection", "keep-alive"}};
  backend::Backend* b = &b_;
  r.stream = [b](StreamWriter& w) {
    auto [queue, unsubscribe] = b->Events().Subscribe();
    const net::ContextPtr& done = w.Done();
    // Closing our own queue is how the end of the request wakes the wait below.
    const auto cb = done->OnCancel([q = queue] { q->Close(); });
    bool alive =
        w.Write(SseFrame(backend::kEventState, backend::EncodeAppState(b->snapshotState()))) &&
        w.Flush();
    while (alive && !done->Done()) {
      std::optional<backend::EventMessage> m = queue->Pop();
      if (!m) break;
      alive = w.Write(SseFrame(m->name, EncodeJson(m->data))) && w.Flush();
    }
    done->RemoveCallback(cb);
    unsubscribe();
  };
  return r;
}

Reply BridgeMiddleware::handleRPC(const Request& req) const {
  if (req.method != "POST") return ErrorReply(405, kMsgMethodNotAllowed);
  const std::string_view route = std::string_view(req.path).substr(kRpcPrefix.size());
  const RpcHandler* call = routes_.Find(route);
  if (!call) return ErrorReply(404, kMsgNotFound);
  // The prefix of a cut body may still decode (as {} or as a shorter list), and acting on it
  // would store what the page never sent: a list setter would save an empty list.
  if (req.body_cut || req.body.size() > kMaxRequestBodyBytes) {
    return ErrorReply(413, kMsgBodyTooLarge);
  }
  return writeJSON((*call)(b_, RpcArgs(req.body)));
}

Handler NewBridgeHandler(backend::Backend& backend, Handler next, RouteTable routes) {
  auto mw = std::make_shared<const BridgeMiddleware>(backend, std::move(next), std::move(routes));
  return [mw](const Request& req) { return mw->Serve(req); };
}

Middleware NewBridgeMiddleware(backend::Backend& backend) {
  return [&backend](Handler next) {
    return NewBridgeHandler(backend, std::move(next), DefaultRouteTable());
  };
}

}  // namespace lodestel::bridge
