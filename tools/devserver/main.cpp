// lodestel-devserver: serves the embedded pages and the local bridge over HTTP on 127.0.0.1, in
// simulation unless asked for the real backend, so the user interface can be opened in a browser
// and driven by browser tests. The desktop app itself never listens on a socket.
#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>  // needs windows.h first
#else
#include <signal.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/backend.h"
#include "bridge/embedded_files.h"
#include "bridge/httplib_server.h"
#include "bridge/middleware.h"
#include "bridge/static_files.h"
#include "crypto/crypto.h"
#include "settings/settings.h"
#ifdef _WIN32
#include "base/win_util.h"
#endif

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

std::optional<Flags> ParseFlags(const std::vector<std::string>& argv) {
  Flags f;
  const size_t argc = argv.size();
  for (size_t i = 1; i < argc; ++i) {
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

// The arguments in UTF-8: on Windows from the wide command line, as the narrow one is in the ANSI
// code page.
std::vector<std::string> Utf8Args(int argc, char** argv) {
  std::vector<std::string> out;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return out;
  for (int i = 0; i < n; ++i) out.push_back(WideToUtf8(wide[i]));
  LocalFree(wide);
#else
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
#endif
  return out;
}

// Ctrl+C, Ctrl+Break and closing the console (SIGINT/SIGTERM elsewhere) stop the server.
#ifdef _WIN32
HANDLE g_stop_event = nullptr;

BOOL WINAPI OnConsoleControl(DWORD) {
  SetEvent(g_stop_event);
  return TRUE;
}

class StopRequest {
 public:
  StopRequest() {
    g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  }
  void Wait() { WaitForSingleObject(g_stop_event, INFINITE); }
};
#else
class StopRequest {
 public:
  // Every thread started from here on inherits the mask, so the signals reach sigwait below.
  StopRequest() {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  }
  void Wait() {
    int sig = 0;
    sigwait(&signals_, &sig);
  }

 private:
  sigset_t signals_;
};
#endif

}  // namespace

int main(int argc, char** argv) {
  const auto boot = backend::Backend::BootClock::now();
  std::optional<Flags> flags = ParseFlags(Utf8Args(argc, argv));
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

  StopRequest stop;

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

  stop.Wait();
  server.Stop();
  be->Shutdown();
  return 0;
}
