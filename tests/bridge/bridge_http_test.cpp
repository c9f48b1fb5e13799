// The bridge over real HTTP: an in-process loopback server mounting the middleware, driven by an
// HTTP client.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "backend/backend.h"
#include "bridge/httplib_server.h"
#include "bridge/middleware.h"
#include "crypto/crypto.h"
#include "settings/settings.h"
#include "test_support.h"

namespace lodestel::bridge {
namespace {

using backend::Backend;
using lodestel::testing::TempDir;

// The index page as a file server would send it: two "</head>" and headers the injection must
// treat correctly.
const std::string kIndexPage =
    "<!doctype html><html><head><title>t</title></head><body><pre></head></pre></body></html>";

// Fixture: a simulation backend and a fake file server, wrapped by the bridge handler and served
// by LoopbackHttpServer on a system-chosen port, with an httplib client aimed at it.
class BridgeHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend::BackendOptions opts;
    // A fixed network, so that two snapshots taken apart always agree.
    opts.network_detector = [] { return std::pair<std::string, std::string>{"wifi", "Wi-Fi"}; };
    backend_ = Backend::NewBackend(dir_.str(), true, std::move(opts));
    // Stands in for the static file server. The index reply uses index_status_ and index_body_,
    // which tests change under mu_ while server threads read them. Its headers include a wrong
    // Content-Length and a repeated X-Trace, so tests can check that the bridge recomputes the
    // length and keeps repeated headers in order.
    Handler files = [this](const Request& req) -> Reply {
      std::lock_guard lock(mu_);
      ++file_requests_;
      if (req.path == "/" || req.path == "/index.html") {
        Reply r;
        r.status = index_status_;
        r.headers = {{"Content-Type", "text/html; charset=utf-8"},
                     {"Content-Length", "999"},
                     {"X-Trace", "one"},
                     {"Cache-Control", "max-age=600"},
                     {"X-Trace", "two"}};
        r.body = index_body_;
        return r;
      }
      if (req.path == "/app.css") {
        Reply r;
        r.headers = {{"Content-Type", "text/css; charset=utf-8"}};
        r.body = "body{}";
        return r;
      }
      // Any other path is a plain 404, the same text the bridge gives for unknown routes.
      return ErrorReply(404, kMsgNotFound);
    };
    server_ = std::make_unique<LoopbackHttpServer>(
        NewBridgeHandler(*backend_, files, DefaultRouteTable()));
    // Port 0 lets the system choose a free port; Start returns the chosen port or an error.
    auto port = server_->Start(0);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    client_ = std::make_unique<httplib::Client>("127.0.0.1", *port);
    // A 20 s read timeout makes a hung server fail the test instead of blocking it.
    client_->set_read_timeout(20, 0);
  }

  // Bridge calls are POSTs with a JSON content type.
  httplib::Result Post(const std::string& path, const std::string& body) {
    return client_->Post(path.c_str(), body, "application/json");
  }

  TempDir dir_;
  std::unique_ptr<Backend> backend_;
  std::unique_ptr<LoopbackHttpServer> server_;
  std::unique_ptr<httplib::Client> client_;
  // Guards index_status_, index_body_ and file_requests_ between test and server threads.
  std::mutex mu_;
  int index_status_ = 200;
  std::string index_body_ = kIndexPage;
  int file_requests_ = 0;
};

// Builds a CSP hash source, as in 'sha256-<base64>'. The base64 is taken over the raw 32 digest
// bytes, not a hex string, and the quotes are part of the result.
std::string HashSource(std::string_view script) {
  const auto d = crypto::Sha256Of(script);
  return "'sha256-" +
         crypto::Base64Encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())) +
         "'";
}

// Error replies are plain text: the message followed by one newline, marked nosniff. The ASSERT
// returns only from this helper.
void ExpectError(const httplib::Result& res, int status, const std::string& message) {
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, status);
  EXPECT_EQ(res->body, message + "\n");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
}

// Checks that the body is one line of JSON. The first newline found must be the last character, so
// there is exactly one.
void ExpectJsonReply(const httplib::Result& res) {
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  ASSERT_FALSE(res->body.empty());
  EXPECT_EQ(res->body.back(), '\n');
  EXPECT_EQ(res->body.find('\n'), res->body.size() - 1);
}

TEST_F(BridgeHttpTest, MethodAndRouteErrors) {
  struct Case {
    std::string method, path;
    int status;
    std::string message;
  };
  // The method is checked before the route, so GET on an unknown route is 405, not 404. Route
  // names are case sensitive, and the bare prefix with no route is not found.
  const Case cases[] = {
      {"GET", "/api/zelq/vpn/GetState", 405, "method not allowed"},
      {"PUT", "/api/zelq/vpn/GetState", 405, "method not allowed"},
      {"GET", "/api/zelq/no/SuchRoute", 405, "method not allowed"},  // method first
      {"POST", "/api/zelq/no/SuchRoute", 404, "404 page not found"},
      {"POST", "/api/zelq/vpn/getstate", 404, "404 page not found"},
      {"POST", "/api/zelq/", 404, "404 page not found"},
      {"GET", "/nothing.js", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    // GET requests are sent without a body.
    if (c.method != "GET") req.body = "{}";
    ExpectError(client_->send(req), c.status, c.message);
  }
  // No refused request emitted an event.
  EXPECT_TRUE(backend_->Events().Poll(0).second.empty());  // nothing changed
}

// A route whose operation is not wired answers exactly like an unknown one.
TEST_F(BridgeHttpTest, UnwiredRouteIsNotFound) {
  // A table holding only the window routes: the missing vpn route gets the unknown-route 404 text,
  // while a window route in the same table answers 200.
  RouteTable only_window;
  AddWindowRoutes(only_window);
  BridgeMiddleware mw(*backend_, nullptr, std::move(only_window));
  Request req;
  req.method = "POST";
  req.path = "/api/zelq/vpn/GetState";
  req.body = "{}";
  Reply r = mw.Serve(req);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
  req.path = "/api/zelq/win/MinimizeWindow";
  EXPECT_EQ(mw.Serve(req).status, 200);
}

TEST_F(BridgeHttpTest, GetStateRepliesTheSnapshot) {
  auto res = Post("/api/zelq/vpn/GetState", "{}");
  ExpectJsonReply(res);
  // The reply is the encoded snapshot plus a newline. This matches only because the fixed network
  // detector keeps two snapshots equal.
  EXPECT_EQ(res->body, backend::EncodeAppState(backend_->snapshotState()) + "\n");
  // The query string is not part of the route.
  ExpectJsonReply(Post("/api/zelq/vpn/GetState?x=1", ""));
}

TEST_F(BridgeHttpTest, SetCompactModeDecodesItsBodyLeniently) {
  struct Case {
    std::string body;
    bool want;
  };
  // Valid and invalid bodies alternate, so each invalid body must actively reset compact to false.
  // Ignoring it would leave the true from the case before.
  const Case cases[] = {
      {R"({"compact":true})", true}, {"not json at all", false},
      {R"({"compact":true})", true}, {"", false},
      {R"({"compact":true})", true}, {R"({"compact":"yes"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    auto res = Post("/api/zelq/win/SetCompactMode", c.body);
    ExpectJsonReply(res);
    const json j = json::parse(res->body);
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["compactMode"], c.want);
    EXPECT_EQ(j["state"]["compactMode"], c.want);
    EXPECT_EQ(settings::LoadSettings(dir_.str())->compact_mode, c.want);
  }
  // Every call emitted the state.
  EXPECT_EQ(backend_->Events().Poll(0).second.size(), std::size(cases));
}

// A JSON body of exactly `size` bytes: `head` (an object's opening members) padded by a string.
std::string PaddedBody(const std::string& head, size_t size) {
  // Pads to exactly `size` bytes. For head {"apps":[] (10 bytes), the prefix is 18 bytes, then
  // size − 20 x's follow, then "} closes it. `size` must be at least the prefix length plus 2,
  // since the subtraction is unsigned.
  std::string body = head + R"(,"pad":")";
  body += std::string(size - body.size() - 2, 'x');
  body += "\"}";
  return body;
}

TEST_F(BridgeHttpTest, CutBodyIsRefusedAndChangesNothing) {
  // Sets a known state (one split app, compact on) and records the event sequence number, so the
  // refusals can be shown to change nothing.
  ASSERT_EQ(Post("/api/zelq/vpn/SetSplitTunnelApps", R"({"apps":["sberbank.exe"]})")->status, 200);
  ASSERT_EQ(Post("/api/zelq/win/SetCompactMode", R"({"compact":true})")->status, 200);
  const uint64_t seq = backend_->Events().Poll(0).first;

  // A name too long to fit is the way a page sends such a body.
  const std::string long_name(140 * 1024, 'a');
  // One body is over the limit by a single byte. Another is valid JSON that would turn compact off
  // if it were read.
  const std::string cases[][2] = {
      {"vpn/SetSplitTunnelApps", R"({"apps":["sberbank.exe",")" + long_name + "\"]}"},
      {"vpn/SetSplitTunnelApps", PaddedBody(R"({"apps":[])", kMaxRequestBodyBytes + 1)},
      {"win/SetCompactMode", PaddedBody(R"({"compact":false)", 200 * 1024)},
  };
  for (const auto& [route, body] : cases) {
    SCOPED_TRACE(route + " " + std::to_string(body.size()));
    ExpectError(Post("/api/zelq/" + route, body), 413, std::string(kMsgBodyTooLarge));
  }
  const auto state = backend_->snapshotState();
  EXPECT_EQ(state.splitTunnelApps, std::vector<std::string>{"sberbank.exe"});
  EXPECT_TRUE(state.compactMode);
  auto saved = settings::LoadSettings(dir_.str());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->split_processes, std::vector<std::string>{"sberbank.exe"});
  EXPECT_TRUE(saved->compact_mode);
  // Neither memory, the settings file nor the event queue changed.
  EXPECT_EQ(backend_->Events().Poll(0).first, seq) << "a refused call emits nothing";

  // A body that just fits is still read, and the connection is still usable after the refusals.
  auto fits = Post("/api/zelq/vpn/SetSplitTunnelApps",
                   PaddedBody(R"({"apps":["tbank.exe"])", kMaxRequestBodyBytes));
  ExpectJsonReply(fits);
  EXPECT_EQ(json::parse(fits->body)["apps"], json::array({"tbank.exe"}));
}

// Runs the handler directly, without HTTP. A body flagged as cut by the transport gets 413 even
// though it is short.
TEST(BridgeCutBodyTest, TransportMarkedCutIsRefusedEvenWhenShort) {
  TempDir dir;
  auto b = Backend::NewBackend(dir.str(), true, {});
  Handler h = NewBridgeHandler(*b, nullptr, DefaultRouteTable());
  Request req;
  req.method = "POST";
  req.path = "/api/zelq/vpn/SetSplitTunnelApps";
  req.body = R"({"apps":[])";  // what a failed read may leave
  req.body_cut = true;
  const Reply r = h(req);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, std::string(kMsgBodyTooLarge) + "\n");
  // Unknown routes and wrong methods keep their own answers.
  req.path = "/api/zelq/vpn/Nope";
  EXPECT_EQ(h(req).status, 404);
  req.method = "GET";
  EXPECT_EQ(h(req).status, 405);
}

TEST_F(BridgeHttpTest, WindowRoutes) {
  // The visibility route sets the hidden flag from its body and replies with a bare ok.
  auto vis = Post("/api/zelq/window/visibility", R"({"hidden":true})");
  ExpectJsonReply(vis);
  EXPECT_EQ(vis->body, "{\"ok\":true}\n");
  EXPECT_TRUE(backend_->WindowHidden());
  Post("/api/zelq/window/visibility", R"({"hidden":false})");
  EXPECT_FALSE(backend_->WindowHidden());

  // Minimizing to the tray also marks the window hidden.
  EXPECT_EQ(Post("/api/zelq/win/MinimizeToTray", "{}")->body, "{\"ok\":true}\n");
  EXPECT_TRUE(backend_->WindowHidden());

  auto paint = Post("/api/zelq/win/ReportFirstPaint", "{}");
  ExpectJsonReply(paint);
  // First paint over HTTP reports at least 1 ms.
  EXPECT_GE(json::parse(paint->body)["bootMs"].get<std::int64_t>(), 1);

  // The refusal reply keeps its key order: "ok", then "error".
  EXPECT_EQ(Post("/api/zelq/win/OpenExternal", R"({"url":"mailto:x@example.org"})")->body,
            "{\"ok\":false,\"error\":\"unsupported url scheme\"}\n");
  // Simulation mode: accepted, nothing started.
  EXPECT_EQ(Post("/api/zelq/win/OpenExternal", R"({"url":" https://example.org "})")->body,
            "{\"ok\":true}\n");
}

// Both index paths get the boot-state script and the bridge script inserted before the first
// "</head>", not the one inside <pre>. Cache-Control is replaced by a single no-store, and
// Content-Length is recomputed from the new body and sent once. Both X-Trace values pass through,
// in order.
TEST_F(BridgeHttpTest, IndexPageCarriesBootStateAndScript) {
  for (const char* path : {"/", "/index.html"}) {
    SCOPED_TRACE(path);
    auto res = client_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value_count("Cache-Control"), 1u);
    EXPECT_EQ(res->get_header_value_count("Content-Length"), 1u);
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(res->body.size()));
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
    ASSERT_EQ(res->get_header_value_count("X-Trace"), 2u);
    EXPECT_EQ(res->get_header_value("X-Trace", 0), "one");
    EXPECT_EQ(res->get_header_value("X-Trace", 1), "two");

    // The expected boot script is built from a fresh snapshot. It equals the one served because
    // nothing changed and the network is fixed.
    const std::string boot =
        "window.__ZELQ_BOOT_STATE__=" + backend::EncodeAppState(backend_->snapshotState()) + ";";
    const std::string want = "<!doctype html><html><head><title>t</title><script>" + boot +
                             "</script>\n<script>" + std::string(NativeBridgeScript()) +
                             "</script>\n</head><body><pre></head></pre></body></html>";
    EXPECT_EQ(res->body, want);

    // The policy lets exactly the two inline scripts run, by their hashes, and nothing else
    // inline or from elsewhere.
    const std::string csp = res->get_header_value("Content-Security-Policy");
    // script-src lists 'self' and exactly the two inline scripts' hashes. Every other source kind
    // is locked to 'self' or 'none'.
    EXPECT_EQ(csp, "default-src 'none'; script-src 'self' " + HashSource(boot) + " " +
                       HashSource(NativeBridgeScript()) +
                       "; style-src 'self'; img-src 'self' data:; font-src 'self'; "
                       "connect-src 'self'; base-uri 'none'; form-action 'none'; "
                       "frame-ancestors 'none'");
    // No 'unsafe-*' keyword appears anywhere in the policy.
    EXPECT_EQ(csp.find("unsafe"), std::string::npos);
  }
}

TEST_F(BridgeHttpTest, HtmlAlwaysCarriesAPolicyAndOtherFilesDoNot) {
  {
    std::lock_guard lock(mu_);
    // Changed under mu_ because server threads read it.
    index_body_ = "<html><body>no head end</body></html>";
  }
  auto plain = client_->Get("/");
  ASSERT_TRUE(plain);
  const std::string csp = plain->get_header_value("Content-Security-Policy");
  // rfind at position 0 is a prefix check. A page with nothing injected still gets a policy, just
  // without hashes.
  EXPECT_EQ(csp.rfind("default-src 'none'; script-src 'self'; style-src 'self';", 0), 0u) << csp;
  EXPECT_EQ(csp.find("sha256-"), std::string::npos);
  auto css = client_->Get("/app.css");
  ASSERT_TRUE(css);
  // Non-HTML files carry no policy header.
  EXPECT_FALSE(css->has_header("Content-Security-Policy"));
}

TEST_F(BridgeHttpTest, IndexPagePassesThroughWhenItCannotInject) {
  struct Case {
    int status;
    std::string body;
  };
  // No "</head>", or a status other than 200 even with a head, means no injection. The body passes
  // through unchanged, but Cache-Control is still no-store and Content-Length still matches the
  // body.
  const Case cases[] = {{200, "<html><body>no head end</body></html>"},
                        {500, "<html><head></head></html>"},
                        {404, "<head></head>"}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(mu_);
      index_status_ = c.status;
      index_body_ = c.body;
    }
    auto res = client_->Get("/");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size()));
  }
}

// The bridge script is served at a fixed path for any method, with no-store. It contains the
// window.__zelqEmit hook the page's event delivery relies on.
TEST_F(BridgeHttpTest, BridgeScriptAndFallback) {
  auto res = client_->Get("/zelq-bridge.js");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(res->body, NativeBridgeScript());
  EXPECT_NE(res->body.find("window.__zelqEmit"), std::string::npos);
  // Any method.
  EXPECT_EQ(client_->Post("/zelq-bridge.js", "", "text/plain")->status, 200);

  // Other paths fall through to the file server with the query stripped, so "/app.css?v=3" is
  // served as "/app.css".
  auto css = client_->Get("/app.css?v=3");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->status, 200);
  EXPECT_EQ(css->body, "body{}");
  EXPECT_EQ(css->get_header_value("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(BridgeHttpTest, WithoutFileServerIndexAndFallbackAre404) {
  // With no file server, the page and any other file get the plain 404.
  BridgeMiddleware mw(*backend_, nullptr, DefaultRouteTable());
  for (const char* path : {"/", "/index.html", "/app.css"}) {
    Request req;
    req.method = "GET";
    req.path = path;
    Reply r = mw.Serve(req);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found\n");
  }
}

TEST_F(BridgeHttpTest, EventPoll) {
  // Three events numbered 1 to 3, each carrying its own number as "i".
  for (int i = 1; i <= 3; ++i) backend_->Events().Emit("zelq:traffic", {{"i", i}});
  struct Case {
    std::string query;
    std::vector<int> want;
  };
  // "since" parsing: anything that is not a plain unsigned decimal within range counts as 0. That
  // covers text, negative, fractional, a leading plus and overflow. Surrounding spaces are
  // trimmed, so " 2 " is 2. With repeated parameters the first one wins. A number past the newest
  // gives no events.
  const Case cases[] = {
      {"", {1, 2, 3}},
      {"?since=0", {1, 2, 3}},
      {"?since=abc", {1, 2, 3}},
      {"?since=-1", {1, 2, 3}},
      {"?since=1.5", {1, 2, 3}},
      {"?since=+1", {1, 2, 3}},
      {"?since=99999999999999999999999", {1, 2, 3}},
      {"?since=%202%20", {3}},
      {"?since=1", {2, 3}},
      {"?since=3", {}},
      {"?since=7", {}},
      {"?since=2&since=0", {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = client_->Get(("/api/zelq/events/poll" + c.query).c_str());
    ExpectJsonReply(res);
    const json j = json::parse(res->body);
    // "seq" is always the newest number, whatever was asked for.
    EXPECT_EQ(j["seq"], 3);
    ASSERT_TRUE(j["events"].is_array());
    std::vector<int> got;
    for (const auto& e : j["events"]) {
      got.push_back(e["seq"].get<int>());
      EXPECT_EQ(e["name"], "zelq:traffic");
      EXPECT_EQ(e["data"]["i"], e["seq"]);
    }
    EXPECT_EQ(got, c.want);
  }
  // The exact empty reply: newest seq and an empty array.
  EXPECT_EQ(client_->Get("/api/zelq/events/poll?since=3")->body, "{\"seq\":3,\"events\":[]}\n");
}

// Collects an event stream on a thread of its own.
class StreamReader {
 public:
  // Starts a thread that opens the event stream. The response handler records status and headers,
  // and the content receiver appends text and wakes waiters. The receiver returns false once stop_
  // is set, which makes httplib stop reading. ended_ is set when the request returns, so a waiter
  // is released early if the stream ends or fails.
  StreamReader(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(20, 0);
    thread_ = std::jthread([this] {
      auto res = client_.Get(
          "/api/zelq/events",
          [this](const httplib::Response& r) {
            std::lock_guard lock(mu_);
            status_ = r.status;
            headers_ = r.headers;
            return true;
          },
          [this](const char* data, size_t len) {
            std::lock_guard lock(mu_);
            text_.append(data, len);
            cv_.notify_all();
            return !stop_;
          });
      std::lock_guard lock(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // Close is safe to call twice: join only runs while the thread is joinable.
  ~StreamReader() { Close(); }

  // Waits until the stream holds at least `frames` frames; returns the text.
  std::string WaitFrames(size_t frames) {
    std::unique_lock lock(mu_);
    // Waits at most 20 s and returns whatever text has arrived, so callers compare content rather
    // than trusting the wait.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return CountFrames() >= frames || ended_; });
    return text_;
  }
  // Stops reading; the client closes its connection.
  void Close() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock before stopping the client, so any data still arriving makes the
      // receiver return false.
      stop_ = true;
    }
    // Breaks the blocking Get so the thread can finish and be joined.
    client_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string header(const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }

 private:
  // Counts frames by their blank-line terminators. It is called only from the wait predicate, with
  // mu_ held.
  size_t CountFrames() const {
    size_t n = 0;
    for (size_t at = text_.find("\n\n"); at != std::string::npos; at = text_.find("\n\n", at + 2))
      ++n;
    return n;
  }

  httplib::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  int status_ = 0;
  httplib::Headers headers_;
  bool stop_ = false;
  bool ended_ = false;
  // Declared last, so the thread is joined before the client and mutex it uses are destroyed.
  std::jthread thread_;
};

// Waits (bounded) for a condition that another task makes true.
template <typename Pred>
bool Eventually(Pred pred) {
  // Up to 2000 tries 5 ms apart, about 10 s, then one final check gives the result.
  for (int i = 0; i < 2000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return pred();
}

TEST_F(BridgeHttpTest, EventStreamFrames) {
  StreamReader stream(server_->Port());
  const std::string first = stream.WaitFrames(1);
  EXPECT_EQ(stream.status(), 200);
  EXPECT_EQ(stream.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.header("Cache-Control"), "no-cache");
  // On connect the stream first sends the current state as an SSE frame: "event:" and "data:"
  // lines and a blank line.
  EXPECT_EQ(first, "event: zelq:state\ndata: " +
                       backend::EncodeAppState(backend_->snapshotState()) + "\n\n");
  // Events are emitted only once the subscription is counted, so none are lost before it exists.
  ASSERT_TRUE(Eventually([&] { return backend_->Events().SubscriberCount() == 1; }));

  backend_->Events().Emit("zelq:traffic", {{"rxMbps", 1.5}, {"label", "<b>"}});
  backend_->Events().Emit("zelq:probe-progress", {{"step", 2}});
  const std::string all = stream.WaitFrames(3);
  EXPECT_EQ(all.substr(first.size()),
            "event: zelq:traffic\ndata: {\"rxMbps\":1.5,\"label\":\"\\u003cb\\u003e\"}\n\n"
            "event: zelq:probe-progress\ndata: {\"step\":2}\n\n");

  stream.Close();
#ifdef _WIN32
  // Windows gives the server no event for the peer's hangup: the next failing write ends it.
  EXPECT_TRUE(Eventually([&] {
    // Each try emits again, so the server gets a write that can fail and drop the subscription.
    backend_->Events().Emit("zelq:traffic", {{"rxMbps", 0}});
    return backend_->Events().SubscriberCount() == 0;
  }));
#else
  // A client that goes away ends its subscription without any further event.
  EXPECT_TRUE(Eventually([&] { return backend_->Events().SubscriberCount() == 0; }));
#endif
}

TEST_F(BridgeHttpTest, StopEndsOpenStreams) {
  StreamReader a(server_->Port()), b(server_->Port());
  a.WaitFrames(1);
  b.WaitFrames(1);
  ASSERT_TRUE(Eventually([&] { return backend_->Events().SubscriberCount() == 2; }));
  // Stop returns only after ending both open streams, and both subscriptions are gone when it
  // does.
  server_->Stop();  // would hang if a stream kept its worker
  EXPECT_EQ(backend_->Events().SubscriberCount(), 0u);
}

TEST_F(BridgeHttpTest, StreamingUnsupportedTransport) {
  BridgeMiddleware mw(*backend_, nullptr, DefaultRouteTable());
  Request req;
  req.method = "GET";
  req.path = "/api/zelq/events";
  req.can_stream = false;
  // A transport that cannot stream gets 500 and no stream, and no subscription is made.
  Reply r = mw.Serve(req);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "streaming unsupported\n");
  EXPECT_FALSE(r.stream);
  EXPECT_EQ(backend_->Events().SubscriberCount(), 0u);
}

TEST_F(BridgeHttpTest, RefusesForeignHostAndOrigin) {
  struct Case {
    httplib::Headers headers;
    int status;
  };
  const std::string port = std::to_string(server_->Port());
  // Host must name loopback (any case, any port, or none). Origin, when present, must be exactly
  // http on a loopback name with this server's port. "null", https, another port and a missing
  // port are all refused with 403.
  const Case cases[] = {
      {{{"Host", "127.0.0.1:" + port}}, 200},
      {{{"Host", "localhost:" + port}}, 200},
      {{{"Host", "LOCALHOST"}}, 200},
      {{{"Host", "[::1]:" + port}}, 200},
      {{{"Host", "evil.example"}}, 403},
      {{{"Host", "127.0.0.1.evil.example:" + port}}, 403},
      {{{"Host", "localhost.evil.example"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1:" + port}}, 200},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://localhost:" + port}}, 200},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://evil.example"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "null"}}, 403},
      // Another local server's page is not ours, whatever its port.
      {{{"Host", "127.0.0.1:" + port},
        {"Origin", "http://127.0.0.1:" + std::to_string(server_->Port() + 1)}},
       403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://localhost:5173"}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "https://127.0.0.1:" + port}}, 403},
      {{{"Host", "127.0.0.1:" + port}, {"Origin", "http://127.0.0.1"}}, 403},
  };
  for (const auto& c : cases) {
    // Labels each case by its first header value and its header count.
    SCOPED_TRACE(c.headers.begin()->second + " " + std::to_string(c.headers.size()));
    // A raw request: the client would otherwise set its own Host.
    httplib::Request req;
    req.method = "POST";
    req.path = "/api/zelq/win/SetCompactMode";
    req.headers = c.headers;
    req.body = R"({"compact":true})";
    // send() keeps the Host header given in the request.
    auto res = client_->send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
  // Only the accepted requests reached the backend.
  EXPECT_EQ(backend_->Events().Poll(0).second.size(), 6u);
}

// The transport on its own, with a handler that answers every path, so that what is refused is
// refused by the transport's own rules.
class LoopbackServerRulesTest : public ::testing::Test {
 protected:
  // Every handler call counts in reached_, which is atomic because the handler runs on server
  // threads. "/api/stream" answers with a stream; any other path echoes its body size.
  void StartWith(LoopbackServerOptions o) {
    server_ = std::make_unique<LoopbackHttpServer>(
        [this](const Request& r) -> Reply {
          ++reached_;
          if (r.path == "/api/stream") {
            Reply rep;
            rep.headers = {{"Content-Type", "text/event-stream"}};
            rep.stream = [](StreamWriter& w) {
              w.Write("data: x\n\n");
              w.Flush();
              // Keeps the stream open, holding its worker, until Done is signalled.
              w.Done()->Wait();
            };
            return rep;
          }
          Reply rep;
          rep.body = "ok " + std::to_string(r.body.size());
          return rep;
        },
        std::move(o));
    auto port = server_->Start(0);
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
  }
  httplib::Result Send(const std::string& method, const std::string& target,
                       httplib::Headers headers = {}, std::string body = "") {
    // A new client per call, so no connection is reused across cases.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(20, 0);
    httplib::Request req;
    req.method = method;
    req.path = target;
    req.headers = std::move(headers);
    req.body = std::move(body);
    return c.send(req);
  }

  std::unique_ptr<LoopbackHttpServer> server_;
  int port_ = 0;
  std::atomic<int> reached_{0};
};

TEST_F(LoopbackServerRulesTest, BridgePathsNeedTheRunsToken) {
  LoopbackServerOptions o;
  o.token = "0123456789abcdef";
  StartWith(o);
  struct Case {
    const char* name;
    std::string target;
    httplib::Headers headers;
    int status;
  };
  // The token may come as the header or as a "token" query parameter among others, and must match
  // exactly: a prefix, a longer value or an empty one is refused. The page and bridge script need
  // no token.
  const Case cases[] = {
      {"no_token", "/api/zelq/vpn/GetState", {}, 403},
      {"header", "/api/zelq/vpn/GetState", {{"X-Lodestel-Token", o.token}}, 200},
      {"query", "/api/zelq/vpn/GetState?token=" + o.token, {}, 200},
      {"query_among_others", "/api/zelq/events/poll?since=3&token=" + o.token, {}, 200},
      {"wrong_header", "/api/zelq/vpn/GetState", {{"X-Lodestel-Token", "0123456789abcdee"}}, 403},
      {"prefix_only", "/api/zelq/vpn/GetState?token=0123456789", {}, 403},
      {"longer", "/api/zelq/vpn/GetState?token=" + o.token + "0", {}, 403},
      {"empty", "/api/zelq/vpn/GetState?token=", {}, 403},
      // The pages themselves are public: they are in the program anyway.
      {"page", "/", {}, 200},
      {"script", "/zelq-bridge.js", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = reached_.load();
    auto res = Send("POST", c.target, c.headers, "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // The handler ran only for the accepted requests; refusals stop in the transport.
    EXPECT_EQ(reached_.load() - before, c.status == 200 ? 1 : 0);
  }
}

// Framing does not matter: a chunked body is held to the same cap as a declared one, and the
// connection is not reused after a refusal.
TEST_F(LoopbackServerRulesTest, BodyCapHoldsForEveryFraming) {
  LoopbackServerOptions o;
  // A transport cap of 256 KiB, above the bridge's own 128 KiB limit.
  o.body_cap = 256 * 1024;
  StartWith(o);
  const std::string big(o.body_cap + 1, 'x');
  const std::string fits(o.body_cap, 'x');
  struct Case {
    const char* name;
    const std::string* body;
    bool chunked;
    int status;
  };
  const Case cases[] = {
      {"declared_over", &big, false, 413},
      {"chunked_over", &big, true, 413},
      {"declared_fits", &fits, false, 200},
      {"chunked_fits", &fits, true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = reached_.load();
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(20, 0);
    auto send = [&]() -> httplib::Result {
      if (!c.chunked) return client.Post("/api/x", *c.body, "application/json");
      const std::string* body = c.body;
      return client.Post(
          "/api/x",
          [body](size_t offset, httplib::DataSink& sink) {
            // Sends 16 KiB chunks and marks the end after the last one; the fitting body takes 16
            // chunks.
            const size_t n = std::min<size_t>(16384, body->size() - offset);
            sink.write(body->data() + offset, n);
            if (offset + n == body->size()) sink.done();
            return true;
          },
          "application/json");
    };
    httplib::Result res = send();
    if (c.status != 200) {
      // The server stops reading and closes; the client may see the 413 or, with its upload
      // cut short, a reset. Either way the handler never ran.
      if (res) EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(reached_.load(), before);
      continue;
    }
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    // The bridge keeps its own 128 KiB of it.
    EXPECT_EQ(res->body, "ok " + std::to_string(kMaxRequestBodyBytes));
  }
  // Still serving.
  auto after = Send("GET", "/api/x");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// A body that trickles in is cut off at the deadline instead of holding its worker.
TEST_F(LoopbackServerRulesTest, SlowBodyIsCutOff) {
  LoopbackServerOptions o;
  // With a 300 ms deadline, one byte every 100 ms cannot finish, because the provider never ends
  // on its own.
  o.body_deadline = std::chrono::milliseconds(300);
  StartWith(o);
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(20, 0);
  std::atomic<bool> stop{false};
  auto res = client.Post(
      "/api/x",
      [&](size_t, httplib::DataSink& sink) {
        if (stop.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Once the server hangs up, the write fails and returns false, which ends the upload.
        return sink.write("x", 1);
      },
      "application/json");
  // Set after Post returns, so any later provider call stops at once.
  stop = true;
  // Either the refusal arrives or the server hangs up on the rest; never an endless upload.
  if (res) {
    EXPECT_EQ(res->status, 408);
  }
  // The handler never received the partial body.
  EXPECT_EQ(reached_.load(), 0);
}

TEST_F(LoopbackServerRulesTest, OpenStreamsAreCapped) {
  LoopbackServerOptions o;
  o.max_streams = 1;
  StartWith(o);
  httplib::Client first("127.0.0.1", port_);
  first.set_read_timeout(20, 0);
  std::promise<void> opened;
  std::atomic<bool> close_first{false};
  // Signals once the first stream delivers data, or when its request ends without any, so the wait
  // below cannot hang.
  std::jthread reader([&] {
    bool told = false;
    first.Get("/api/stream", [&](const char*, size_t) {
      if (!told) {
        told = true;
        opened.set_value();
      }
      return !close_first.load();
    });
    if (!told) opened.set_value();
  });
  opened.get_future().wait();
  auto second = Send("GET", "/api/stream");
  ASSERT_TRUE(second);
  // With one stream already open, a second gets 503.
  EXPECT_EQ(second->status, 503);
  // Plain requests are not streams and still go through.
  auto plain = Send("GET", "/api/x");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  // The flag makes the receiver abort and stop() breaks the request, so join returns before the
  // server stops.
  close_first = true;
  first.stop();
  reader.join();
  server_->Stop();
}

TEST(LoopbackHostTest, Names) {
  for (const char* ok : {"localhost", "127.0.0.1", "[::1]", "localhost:80", "127.0.0.1:65535",
                         "[::1]:8080", "LocalHost:1"}) {
    EXPECT_TRUE(IsLoopbackHost(ok)) << ok;
  }
  // Refused: empty or unbracketed IPv6, trailing text, other addresses, a trailing dot, userinfo,
  // a path, a non-digit port, a port above 65535 and a port with too many digits.
  for (const char* bad : {"", "::1", "[::1", "[::1]x", "127.0.0.2", "0.0.0.0", "example.org",
                          "localhost.", "127.0.0.1@evil", "[::2]:80", "127.0.0.1:8$23",
                          "localhost:80/x", "[::1]:8a", "127.0.0.1:1234567", "127.0.0.1:81213"}) {
    EXPECT_FALSE(IsLoopbackHost(bad)) << bad;
  }
}

}  // namespace
}  // namespace lodestel::bridge
