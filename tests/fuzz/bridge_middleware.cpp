// The bridge in front of a simulated backend: any method, path, query and body gets one of the
// bridge's statuses, and every JSON reply parses and is safe inside a <script> (no raw "<").
#include <cstdlib>
#include <filesystem>

#include "backend/backend.h"
#include "base/json_util.h"
#include "bridge/middleware.h"
#include "bridge/rpc.h"
#include "fuzz_support.h"

using namespace lodestel;

namespace {

// Every route that answers at once; the ones that probe the network or the machine for seconds
// (diagnostics, updates, re-probing, the process list) are left out.
constexpr const char* kRoutes[] = {
    "vpn/GetState",           "vpn/Connect",
    "vpn/Disconnect",         "vpn/ForceSwitch",
    "vpn/UndoLastAutoSwitch", "vpn/SetExitPreference",
    "vpn/SetPinnedServer",    "vpn/SetSplitTunnelApps",
    "vpn/SetTheme",           "vpn/SetLowDataMode",
    "vpn/SetDesktopOptions",  "win/MinimizeToTray",
    "win/CloseToTray",        "win/MinimizeWindow",
    "win/ToggleMaximize",     "win/SetCompactMode",
    "win/ReportFirstPaint",   "win/OpenExternal",
};

struct Rig {
  std::filesystem::path dir;
  std::unique_ptr<backend::Backend> backend;
  bridge::Handler handler;

  Rig() {
    char tmpl[] = "/tmp/lodestel-fuzz-bridge-XXXXXX";
    dir = mkdtemp(tmpl);
    // An isolated runtime: nothing on the machine can change, whatever the calls ask.
    setenv("ZELQ_RUNTIME_DIR", dir.c_str(), 1);
    backend::BackendOptions o;
    o.network_detector = [] { return std::pair<std::string, std::string>{"wifi", "Wi-Fi"}; };
    o.link_opener = [](const std::string&) { return Ok(); };
    backend = backend::Backend::NewBackend(dir.string(), true, std::move(o));
    bridge::RouteTable all;
    bridge::AddVpnRoutes(all);
    bridge::AddWindowRoutes(all);
    bridge::RouteTable fast;
    for (const char* name : kRoutes) {
      if (const bridge::RpcHandler* h = all.Find(name)) fast.Add(name, *h);
    }
    bridge::Handler files = [](const bridge::Request& req) -> bridge::Reply {
      if (req.path != "/" && req.path != "/index.html") {
        return bridge::ErrorReply(404, bridge::kMsgNotFound);
      }
      bridge::Reply r;
      r.headers = {{"Content-Type", "text/html; charset=utf-8"}};
      r.body = "<!doctype html><html><head><title>t</title></head><body></body></html>";
      return r;
    };
    handler = bridge::NewBridgeHandler(*backend, files, std::move(fast));
  }
  ~Rig() {
    backend->Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  const std::vector<std::string> f = fuzz::SplitFields(fuzz::AsText(data, size), 4);
  bridge::Request req;
  req.method = f[0];
  req.path = f.size() > 1 ? f[1] : "/";
  req.query = f.size() > 2 ? f[2] : "";
  req.body = f.size() > 3 ? f[3] : "";
  req.can_stream = false;
  const bridge::Reply rep = rig.handler(req);
  const std::string where = req.method + " " + req.path;

  const bool streaming_refused =
      rep.status == 500 && req.path == bridge::kPathEventStream;  // no stream on this road
  FUZZ_CHECK(rep.status == 200 || rep.status == 404 || rep.status == 405 || streaming_refused,
             where + " -> " + std::to_string(rep.status));
  FUZZ_CHECK(!rep.stream, where);
  const std::string_view type = bridge::HeaderValue(rep.headers, "Content-Type");
  if (type.rfind("application/json", 0) == 0) {
    FUZZ_CHECK(rep.body.find('<') == std::string::npos, rep.body);
    FUZZ_CHECK(!ParseJsonLenient(rep.body).is_discarded(), rep.body);
  }
  if (type.rfind("text/html", 0) == 0) {
    FUZZ_CHECK(!bridge::HeaderValue(rep.headers, "Content-Security-Policy").empty(), where);
  }
  return 0;
}
