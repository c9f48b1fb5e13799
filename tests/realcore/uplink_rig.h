// A home network with two uplinks, for network changes with the real core. The caller's network
// namespace is the desktop ("client"); the rig makes three more, each held by a process of its
// own so they vanish with the rig (or with the test, should it die):
//
//   client: cli0 192.168.50.2 ─┐                       ┌─ inet: inet0 203.0.113.2, lo 198.51.100.10
//           cli1 192.168.60.2 ─┴─ router: lan0 .50.1,  │        hysteria2 server on :443/udp,
//                                         lan1 .60.1,  │        direct web on :8080, the probe's
//                                         wan 203.0.113.1        TLS origin; forwards nothing
//                                                                └─ web: 198.51.100.80:80
// The web namespace is reachable only from the inet namespace's own processes (the proxy
// server): a request that reaches it went through the tunnel. Free of GoogleTest so the
// benchmark can use it too. Needs root (or CAP_NET_ADMIN and CAP_SYS_ADMIN).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_rig.h"

namespace lodestel::realcore {

// Where requests go in the rig.
inline constexpr const char* kTunnelOnlyHost = "198.51.100.80";
inline constexpr const char* kDirectHost = "198.51.100.10";
inline constexpr int kDirectPort = 8080;
inline constexpr const char* kUplink0Gateway = "192.168.50.1";
inline constexpr const char* kUplink1Gateway = "192.168.60.1";

class UplinkRig {
 public:
  explicit UplinkRig(fs::path dir) : dir_(std::move(dir)) {}
  ~UplinkRig() {
    // Listeners inside the namespaces first, then the server, then the holders (their
    // namespaces and every link in them go with the last process).
    if (web_) web_->stop();
    if (web_thread_.joinable()) web_thread_.join();
    if (direct_) direct_->stop();
    if (direct_thread_.joinable()) direct_thread_.join();
    origin_.reset();
    server_.reset();
    holders_.clear();
    (void)Sh("ip link del cli0");
    (void)Sh("ip link del cli1");
  }
  UplinkRig(const UplinkRig&) = delete;
  UplinkRig& operator=(const UplinkRig&) = delete;

  Status Start() {
    fs::create_directories(dir_);
    for (auto* ns : {&router_, &inet_, &web_ns_}) {
      auto h = Child::Start(
          {"/usr/bin/unshare", "-n", "/bin/sh", "-c", "echo ready; exec sleep 1000000"});
      if (!h) return Fail(h.error().message());
      if (!(*h)->WaitForOutput("ready", std::chrono::seconds(10))) return Fail("netns holder");
      *ns = std::to_string((*h)->pid());
      holders_.push_back(std::move(*h));
    }
    const std::string r = In(router_), i = In(inet_), w = In(web_ns_);
    const std::vector<std::string> cmds = {
        "ip link add cli0 type veth peer name lan0 netns " + router_,
        "ip link add cli1 type veth peer name lan1 netns " + router_,
        r + "ip link add wan type veth peer name inet0 netns " + inet_,
        i + "ip link add web-link type veth peer name web0 netns " + web_ns_,
        "ip addr add 192.168.50.2/24 dev cli0",
        "ip addr add 192.168.60.2/24 dev cli1",
        r + "ip addr add 192.168.50.1/24 dev lan0",
        r + "ip addr add 192.168.60.1/24 dev lan1",
        r + "ip addr add 203.0.113.1/24 dev wan",
        i + "ip addr add 203.0.113.2/24 dev inet0",
        i + "ip addr add 198.51.100.10/32 dev lo",
        i + "ip addr add 10.99.0.1/30 dev web-link",
        w + "ip addr add 10.99.0.2/30 dev web0",
        w + "ip addr add 198.51.100.80/32 dev lo",
        "ip link set cli0 up",
        "ip link set cli1 up",
        r + "ip link set lo up",
        r + "ip link set lan0 up",
        r + "ip link set lan1 up",
        r + "ip link set wan up",
        i + "ip link set lo up",
        i + "ip link set inet0 up",
        i + "ip link set web-link up",
        w + "ip link set lo up",
        w + "ip link set web0 up",
        r + "ip route add 198.51.100.0/24 via 203.0.113.2",
        r + "sysctl -qw net.ipv4.ip_forward=1",
        i + "ip route add default via 203.0.113.1",
        i + "ip route add 198.51.100.80/32 via 10.99.0.2",
        w + "ip route add default via 10.99.0.1",
        "ip route add default via " + std::string(kUplink0Gateway) + " dev cli0",
    };
    for (const auto& c : cmds) {
      if (!Sh(c)) return Fail("rig: " + c);
    }
    // Keys made by the core under test: the server's certificate and the probe origin's, which
    // the client core must trust (SSL_CERT_FILE).
    if (auto st = TlsPair("www.bing.com"); !st) return st;
    if (auto st = TlsPair("cp.cloudflare.com"); !st) return st;
    cert_bundle_ = dir_ / "cp.cloudflare.com.crt";

    InNamespace(inet_, [&] {
      origin_ = std::make_unique<TlsOrigin>(dir_ / "cp.cloudflare.com.crt",
                                            dir_ / "cp.cloudflare.com.key");
    });
    if (!origin_ || !origin_->ok()) return Fail("rig: probe origin");
    direct_ = std::make_unique<httplib::Server>();
    direct_->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("direct", "text/plain");
    });
    direct_thread_ = ServeIn(inet_, *direct_, kDirectHost, kDirectPort);
    web_ = std::make_unique<httplib::Server>();
    web_->Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("tunnel", "text/plain");
    });
    // /blob?size=N: N bytes, streamed (the benchmarks' downloads).
    web_->Get("/blob", [](const httplib::Request& req, httplib::Response& res) {
      const size_t size = std::strtoull(req.get_param_value("size").c_str(), nullptr, 10);
      res.set_content_provider(size, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(64 * 1024, 'x');
                                 (void)offset;
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    });
    web_thread_ = ServeIn(web_ns_, *web_, kTunnelOnlyHost, 80);

    const fs::path config = dir_ / "server.json";
    testing::WriteTextFile(config, ServerConfig().dump(2));
    auto child = Child::Start({"/usr/bin/nsenter", "-t", inet_, "-n", CorePath(), "run", "-c",
                               config.string()});
    if (!child) return Fail(child.error().message());
    if (!(*child)->WaitForOutput("sing-box started", std::chrono::seconds(20))) {
      return Fail("rig: server did not start: " + (*child)->Output());
    }
    server_ = std::move(*child);
    return WaitListening();
  }

  // The client profile: one route, hysteria2 to the server in the inet namespace.
  static json Profile() {
    return json{{"exit",
                 {{"ip", kDirectHost},
                  {"hy2", {{"port", 443}, {"password", "hy2-pass"}, {"salamander", "salt"}}}}}};
  }
  const fs::path& CertBundle() const { return cert_bundle_; }
  std::string ServerOutput() const { return server_ ? server_->Output() : ""; }

  // A shell command in the caller's (client) namespace; true when it succeeded.
  static bool Sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  // The uplinks as the tests and the benchmark change them.
  static bool BaseState() {
    (void)Sh("ip link set cli0 up");
    (void)Sh("ip link set cli1 up");
    (void)Sh("ip route del default");
    return Sh("ip route add default via " + std::string(kUplink0Gateway) + " dev cli0");
  }
  static bool Uplink0Down() { return Sh("ip link set cli0 down"); }
  static bool Uplink0Back() {
    return Sh("ip link set cli0 up") &&
           Sh("ip route add default via " + std::string(kUplink0Gateway) + " dev cli0");
  }
  static bool SwitchToUplink1() {
    return Sh("ip route add default via " + std::string(kUplink1Gateway) + " dev cli1");
  }
  static bool DefaultRouteRemoved() { return Sh("ip route del default"); }
  static bool DefaultRouteRestored() {
    return Sh("ip route add default via " + std::string(kUplink0Gateway) + " dev cli0");
  }

  // One GET of `host:port/` (through the core's HTTP listener when `proxied`) with a 1 s limit
  // for the whole exchange; the body, or empty on failure.
  static std::string Get(const char* host, int port, bool proxied) {
    httplib::Client c(host, port);
    if (proxied) c.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
    c.set_connection_timeout(std::chrono::seconds(1));
    c.set_read_timeout(std::chrono::seconds(1));
    c.set_write_timeout(std::chrono::seconds(1));
    c.set_keep_alive(false);
    auto res = c.Get("/");
    return res && res->status == 200 ? res->body : "";
  }
  static std::string ThroughTunnel() { return Get(kTunnelOnlyHost, 80, true); }
  static std::string Direct() { return Get(kDirectHost, kDirectPort, false); }

 private:
  static std::string In(const std::string& pid) { return "nsenter -t " + pid + " -n "; }

  // Runs `f` on a thread inside namespace `pid`: sockets it makes live there, and threads it
  // starts stay there.
  template <typename F>
  static void InNamespace(const std::string& pid, F f) {
    std::thread([&] {
      const std::string path = "/proc/" + pid + "/ns/net";
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      f();
    }).join();
  }
  static std::thread ServeIn(const std::string& pid, httplib::Server& s, const char* host,
                             int port) {
    return std::thread([&s, pid, host, port] {
      const std::string path = "/proc/" + pid + "/ns/net";
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      if (s.bind_to_port(host, port)) s.listen_after_bind();
    });
  }

  Status TlsPair(const std::string& name) {
    auto r = Run({CorePath(), "generate", "tls-keypair", name});
    const auto cert_at = r.output.find("-----BEGIN CERTIFICATE-----");
    if (r.code != 0 || cert_at == std::string::npos) {
      return Fail("tls-keypair " + name + ": " + r.output);
    }
    testing::WriteTextFile(dir_ / (name + ".key"), r.output.substr(0, cert_at));
    testing::WriteTextFile(dir_ / (name + ".crt"), r.output.substr(cert_at));
    return Ok();
  }

  json ServerConfig() const {
    json in = {{"type", "hysteria2"},
               {"tag", "in"},
               {"listen", kDirectHost},
               {"listen_port", 443},
               {"users", json::array({{{"password", "hy2-pass"}}})},
               {"obfs", {{"type", "salamander"}, {"password", "salt"}}},
               {"tls",
                {{"enabled", true},
                 {"server_name", "www.bing.com"},
                 {"alpn", json::array({"h3"})},
                 {"certificate_path", (dir_ / "www.bing.com.crt").string()},
                 {"key_path", (dir_ / "www.bing.com.key").string()}}}};
    // The delay probe's HTTPS goes to the local TLS origin; everything else out directly.
    json probe = {{"inbound", json::array({"in"})},
                  {"port", json::array({443})},
                  {"action", "route"},
                  {"outbound", "direct"},
                  {"override_address", "127.0.0.1"},
                  {"override_port", origin_->port()}};
    return json{{"log", {{"level", "info"}}},
                {"inbounds", json::array({in})},
                {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
                {"route", {{"rules", json::array({probe})}, {"final", "direct"}}}};
  }

  // The listeners answer before the rig is handed over (a cold listener refused first probes).
  Status WaitListening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Direct() == "direct") return Ok();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Fail("rig: the direct web server does not answer from the client");
  }

  fs::path dir_;
  std::string router_, inet_, web_ns_;  // holder pids
  std::vector<std::unique_ptr<Child>> holders_;
  fs::path cert_bundle_;
  std::unique_ptr<TlsOrigin> origin_;
  std::unique_ptr<httplib::Server> direct_, web_;
  std::thread direct_thread_, web_thread_;
  std::unique_ptr<Child> server_;
};

}  // namespace lodestel::realcore
