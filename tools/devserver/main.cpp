// lodestel-devserver: serves the embedded pages and the local bridge over HTTP on 127.0.0.1, in
// simulation unless asked for the real backend, so the user interface can be opened in a browser
// and driven by browser tests. The desktop app itself never listens on a socket.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "backend/backend.h"
#include "bridge/embedded_files.h"
#include "bridge/httplib_server.h"
#include "bridge/middleware.h"
#include "bridge/static_files.h"
#include "crypto/crypto.h"
#include "settings/settings.h"

namespace {

using namespace lodestel;

constexpr const char* kUsage =
    "usage: lodestel-devserver [--port N] [--real] [--runtime-dir DIR]\n"
    "  --port N            port on 127.0.0.1 (0 picks a free one; default 0)\n"
    "  --real              the real backend: connects, changes the system proxy, updates\n"
    "                      (default: simulation, nothing on the machine is changed)\n"
    "  --ui-smoke          simulation mode (the default; kept for scripts that pass it)\n"
    "  --runtime-dir DIR   runtime directory (default: the usual one)\n"
    "The address printed at start carries the access token the pages need (?token=...);\n"
    "tools send it as the X-Lodestel-Token header.\n";

struct Flags {
  int port = 0;
  bool real = false;
  bool ui_smoke = false;
  std::string runtime_dir;
};

std::optional<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0)
      arg.erase(0, 2);
    else if (arg.rfind("-", 0) == 0)
      arg.erase(0, 1);
    else
      return std::nullopt;
    std::optional<std::string> value;
    if (const size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    auto take_value = [&]() -> std::optional<std::string> {
      if (value) return value;
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };
    auto flag_bool = [&](bool& out) {
      if (!value || *value == "true")
        out = true;
      else if (*value == "false")
        out = false;
      else
        return false;
      return true;
    };
    if (arg == "port") {
      auto v = take_value();
      if (!v) return std::nullopt;
      char* end = nullptr;
      const long port = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || port < 0 || port > 65535) return std::nullopt;
      f.port = static_cast<int>(port);
    } else if (arg == "runtime-dir") {
      auto v = take_value();
      if (!v) return std::nullopt;
      f.runtime_dir = *v;
    } else if (arg == "ui-smoke") {
      if (!flag_bool(f.ui_smoke)) return std::nullopt;
    } else if (arg == "real") {
      if (!flag_bool(f.real)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const auto boot = backend::Backend::BootClock::now();
  std::optional<Flags> flags = ParseFlags(argc, argv);
  if (!flags || (flags->real && flags->ui_smoke)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A fresh token per run: any local process or web page can reach the port, but only the
  // pages served with the printed address (and whoever reads this output) can call the bridge.
  auto raw = crypto::Random32();
  if (!raw) {
    std::fprintf(stderr, "lodestel-devserver: %s\n", raw.error().message().c_str());
    return 1;
  }
  const std::string token = crypto::HexEncode(*raw);

  // Every thread started from here on inherits the mask, so the signals reach sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const bool smoke = !flags->real || settings::IsIsolatedRuntime();
  auto be = backend::Backend::NewBackend(flags->runtime_dir, smoke);
  be->SetBootStart(boot);

  bridge::LoopbackServerOptions server_options;
  server_options.token = token;
  bridge::LoopbackHttpServer server(
      bridge::NewBridgeMiddleware(*be)(bridge::NewStaticFileServer(bridge::FrontendFiles())),
      server_options);
  auto port = server.Start(flags->port);
  if (!port) {
    std::fprintf(stderr, "lodestel-devserver: %s\n", port.error().message().c_str());
    return 1;
  }
  std::printf("listening on http://127.0.0.1:%d/?%s=%s%s\n", *port,
              std::string(bridge::kAccessTokenParam).c_str(), token.c_str(),
              smoke ? " (simulation)" : " (real backend)");
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  server.Stop();
  be->Shutdown();
  return 0;
}
