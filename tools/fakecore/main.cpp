// lodestel-fakecore: a test double of the sing-box core. `check -c <config>` checks the
// configuration as sing-box's check would; `run -c <config>` also refuses what only a start
// refuses, serves the Clash API, and proxies real traffic on the http and socks inbounds. Port 0
// lets the system choose; the ports it got are printed before the ready lines. See knobs.h for
// the fault knobs.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "clash_api.h"
#include "core_config.h"
#include "core_state.h"
#include "knobs.h"
#include "process_os.h"
#include "proxy_server.h"

namespace {

using namespace lodestel;
using namespace lodestel::fakecore;

int Fatal(const std::string& message) {
  std::fprintf(stderr, "FATAL[0000] %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fprintf(stderr,
               "usage: lodestel-fakecore run|check -c <config.json>\n"
               "       lodestel-fakecore version\n");
  return 2;
}

// With a fault-once file, only the core that creates it misbehaves: a restarted core then runs
// well, as after a one-off crash.
Knobs ApplyFaultOnce(Knobs k) {
  if (k.fault_once.empty()) return k;
  if (CreateOnce(k.fault_once)) return k;
  k.exit_after.reset();
  k.api_stop_after.reset();
  return k;
}

// host:port as a listener address reads; an empty host is every address, as sing-box takes it.
std::string ListenAddressText(std::string host, int port) {
  if (host.empty()) host = "::";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// One line of the start-up story on standard output (FakeCoreProcess reads it there) and, with
// the report knob, in the report file.
void Announce(const Knobs& knobs, const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  if (knobs.report.empty()) return;
  std::ofstream report(PathFromUtf8(knobs.report), std::ios::app);
  report << CurrentProcessId() << " " << line << "\n";
  if (!report.flush()) {
    std::fprintf(stderr, "fakecore: cannot write the report to %s\n", knobs.report.c_str());
  }
}

// Ends the process the way the knobs say: by a signal (as a crash or the OOM killer would) or
// with an exit status.
[[noreturn]] void Die(const Knobs& knobs) { EndProcess(knobs.exit_signal, knobs.exit_status); }

int Run(const CoreConfig& config, const Knobs& env_knobs, StopRequests& stops) {
  using Clock = std::chrono::steady_clock;
  const Knobs knobs = ApplyFaultOnce(env_knobs);
  auto started = Clock::now();
  CoreState state(config);

  std::vector<std::unique_ptr<ProxyServer>> proxies;
  for (const InboundSpec& in : config.inbounds) {
    ProxyServer::Kind kind;
    if (in.type == "tun") {
      // The double opens no tunnel device (that needs CAP_NET_ADMIN and would route the test
      // machine's traffic); it serves the listeners and the API of a TUN configuration alike.
      Announce(knobs, "fakecore: inbound " + in.tag + " not emulated (no tunnel device)");
      continue;
    }
    if (in.type == "http") {
      kind = ProxyServer::Kind::kHTTP;
    } else if (in.type == "socks") {
      kind = ProxyServer::Kind::kSOCKS;
    } else {
      return Fatal("fakecore: inbound type " + in.type + " is not implemented");
    }
    if (!knobs.allow_external && !IsLoopbackHost(in.listen)) {
      return Fatal("fakecore: refusing to listen on non-loopback address " + in.listen);
    }
    auto p = std::make_unique<ProxyServer>(kind, state, knobs);
    if (auto st = p->Listen(in.listen, in.listen_port); !st) {
      return Fatal("start service: start inbound/" + in.type + "[" + in.tag +
                   "]: " + st.error().message());
    }
    Announce(knobs, "fakecore: inbound " + in.tag + " listens on " +
                        ListenAddressText(in.listen, p->port()));
    proxies.push_back(std::move(p));
  }
  for (auto& p : proxies) p->Start();
  Announce(knobs, "fakecore: inbounds ready");

  auto remaining = [&]() -> std::chrono::milliseconds {
    if (!knobs.exit_after) return std::chrono::milliseconds(-1);
    auto left = *knobs.exit_after -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
  };
  auto finish = [&](int code) {
    for (auto& p : proxies) p->Stop();
    std::fflush(nullptr);
    // Idle kept-alive control connections are not waited for, as the real core does not.
    std::_Exit(code);
  };
  // A stop request (a signal, or a console control event on Windows) ends the run unless the
  // knob says to ignore it; 0 means keep going.
  auto handle_signal = [&](int sig) {
    if (sig > 0 && knobs.ignore_sigterm) {
      std::fprintf(stderr, "fakecore: ignoring stop request %d\n", sig);
      return false;
    }
    return sig > 0;
  };

  std::unique_ptr<ClashAPIServer> api;
  if (config.has_clash_api && !knobs.no_api) {
    const HostPort& c = config.external_controller;
    if (!knobs.allow_external && !IsLoopbackHost(c.host)) {
      return Fatal("fakecore: refusing to listen on non-loopback address " + c.host);
    }
    auto start_at = started + knobs.start_delay;
    while (Clock::now() < start_at) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(start_at - Clock::now());
      if (auto left = remaining(); left.count() >= 0 && left < wait) wait = left;
      int sig = stops.Wait(wait);
      if (handle_signal(sig)) finish(0);
      if (sig == 0 && remaining().count() == 0) {
        std::fprintf(stderr, "fakecore: exiting after %.3f s as asked\n",
                     knobs.exit_after->count() / 1000.0);
        Die(knobs);
      }
    }
    api = std::make_unique<ClashAPIServer>(state, knobs);
    if (auto st = api->Listen(c.host, c.port); !st) return Fatal(st.error().message());
    api->Start();
    Announce(knobs, "fakecore: clash api listens on " + ListenAddressText(c.host, api->port()));
  }
  Announce(knobs, "fakecore: ready");

  // The next moment something is due: the exit, or the control API going silent.
  std::optional<Clock::time_point> api_stop_at;
  if (api && knobs.api_stop_after) api_stop_at = started + *knobs.api_stop_after;
  auto next_wait = [&]() -> std::chrono::milliseconds {
    std::chrono::milliseconds wait = remaining();
    if (api_stop_at) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*api_stop_at - Clock::now());
      if (left.count() < 0) left = std::chrono::milliseconds(0);
      if (wait.count() < 0 || left < wait) wait = left;
    }
    return wait;
  };
  for (;;) {
    int sig = stops.Wait(next_wait());
    if (handle_signal(sig)) break;
    if (sig != 0) continue;
    if (api_stop_at && Clock::now() >= *api_stop_at) {
      std::fprintf(stderr, "fakecore: control API stops answering as asked\n");
      api->Stop();
      api_stop_at.reset();
      continue;
    }
    if (knobs.exit_after && remaining().count() == 0) {
      std::fprintf(stderr, "fakecore: exiting after %.3f s as asked\n",
                   knobs.exit_after->count() / 1000.0);
      if (api) api->Stop();
      for (auto& p : proxies) p->Stop();
      Die(knobs);
    }
  }
  if (api) api->Stop();
  finish(0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Stop requests are taken synchronously by the main thread; on POSIX every other thread
  // inherits the blocked signals.
  StopRequests stops;
  std::vector<std::string> args = Utf8Args(argc, argv);
  if (args.size() < 2) return Usage();
  const std::string& command = args[1];
  if (command == "version") {
    std::printf("sing-box version 1.12.0-fakecore\n");
    return 0;
  }
  if (command != "run" && command != "check") return Usage();
  std::string config_path;
  for (size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    if ((a == "-c" || a == "--config") && i + 1 < args.size()) {
      config_path = args[++i];
    } else if ((a == "-D" || a == "--directory") && i + 1 < args.size()) {
      if (auto st = ChangeDirectory(args[++i]); !st) return Fatal(st.error().message());
    } else if (a == "--disable-color") {
      continue;
    } else {
      return Usage();
    }
  }
  if (config_path.empty()) return Usage();

  auto text = ReadFile(PathFromUtf8(config_path));
  if (!text) return Fatal("read config at " + config_path + ": " + text.error().message());
  auto config = ParseCoreConfig(*text);
  if (!config) {
    return Fatal("decode config at " + config_path + ": " + config.error().message());
  }
  if (command == "check") return 0;
  // What only a start refuses (sing-box's check builds the objects but never starts them).
  if (auto st = CheckStartable(*config); !st) return Fatal(st.error().message());

  auto knobs = KnobsFromEnvironment();
  if (!knobs) return Fatal(knobs.error().message());
  return Run(*config, *knobs, stops);
}
