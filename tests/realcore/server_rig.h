// Real sing-box servers on loopback for every route the generator writes (VLESS+REALITY+Vision,
// Hysteria2+salamander, TUIC, VLESS+TLS+HTTP upgrade), one server process per route so a route
// can be stopped alone. Keys and certificates are made at set-up by the binary under test. Every
// proxied destination is rewritten by the server to a loopback origin of its route, which names
// the route in its answers; port 443 goes to a TLS origin that answers the delay probe's URL with
// 204. The servers take fixed ports: run the suite in a network namespace of its own.
#pragma once

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../proxycore/core_test_util.h"
#include "base/json_util.h"
#include "realcore_util.h"

namespace lodestel::realcore {

namespace fs = std::filesystem;

// The route tags in the order the generator builds them.
inline const std::vector<std::string>& RouteTags() {
  static const std::vector<std::string> tags = {"prg-reality",    "exit-hy2",  "exit-reality-max",
                                                "exit-tuic",      "msk-bridge", "yc-xhttp-max",
                                                "yc-vision-ozon"};
  return tags;
}

// A TLS listener on 127.0.0.1 that serves each connection on a thread of its own. The threads
// end with their connection (its 5 s timeouts) or when the listener stops, and are joined then.
// A derived class calls Stop() first thing in its destructor, while Serve can still run.
class TlsListener {
 public:
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;
  bool ok() const { return ok_; }
  int port() const { return port_; }

 protected:
  TlsListener(const fs::path& cert, const fs::path& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = ctx_ && SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
          ::pipe2(stop_, O_CLOEXEC) == 0;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  virtual ~TlsListener() {
    Stop();
    ::close(fd_);
    if (stop_[0] >= 0) ::close(stop_[0]);
    if (stop_[1] >= 0) ::close(stop_[1]);
    SSL_CTX_free(ctx_);
  }
  // Listens on `port` (0: any) and starts accepting.
  bool Listen(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ok_ = ok_ && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 256) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (!ok_) return false;
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { AcceptLoop(); });
    return true;
  }
  void Stop() {
    if (stopping_.exchange(true)) return;
    if (stop_[1] >= 0) (void)::write(stop_[1], "x", 1);
    if (accept_.joinable()) accept_.join();
    for (auto& t : conns_) t.join();
  }
  // One accepted connection, TLS not yet accepted; closed by the caller afterwards.
  virtual void Serve(SSL* ssl, int fd) = 0;
  bool stopping() const { return stopping_.load(); }
  int stop_fd() const { return stop_[0]; }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      conns_.emplace_back([this, c] {
        timeval tv{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        Serve(ssl, c);
        SSL_free(ssl);
        ::close(c);
      });
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  bool ok_ = false;
  std::atomic<bool> stopping_{false};
  std::thread accept_;
  std::vector<std::thread> conns_;
};

// A TLS origin on 127.0.0.1 that answers every request with "204 No Content": the delay
// probe's URL, reached through a route.
class TlsOrigin : public TlsListener {
 public:
  TlsOrigin(const fs::path& cert, const fs::path& key) : TlsListener(cert, key) { Listen(0); }
  ~TlsOrigin() override { Stop(); }
  int served() const { return served_.load(); }

 private:
  void Serve(SSL* ssl, int) override {
    // Keeps the connection for further requests, as the real check URL's servers do: the QUIC
    // routes lose an answer whose server closes the moment it has sent it.
    if (SSL_accept(ssl) != 1) return;
    std::string data;
    char buf[1024];
    for (;;) {
      const size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (data.size() > 65536) break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        continue;
      }
      data.erase(0, end + 4);
      // A server a network away: on loopback the answer would come within the core's
      // millisecond, and the core reports a delay of 0 ms as a failed test.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      static constexpr char kAnswer[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      if (SSL_write(ssl, kAnswer, sizeof kAnswer - 1) <= 0) break;
      served_.fetch_add(1);
    }
    SSL_shutdown(ssl);
  }

  std::atomic<int> served_{0};
};

// A plain origin that names its route: GET /whoami answers the tag, /blob?size=N sends N bytes,
// /stream sends 1 KiB every 20 ms for up to a minute (a download that stays open).
class RouteOrigin {
 public:
  explicit RouteOrigin(std::string tag) : tag_(std::move(tag)) {
    auto& s = server_.server;
    s.Get("/whoami", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(tag_, "text/plain");
    });
    s.Get("/blob", [](const httplib::Request& req, httplib::Response& res) {
      const size_t size = std::stoull(req.has_param("size") ? req.get_param_value("size") : "0");
      res.set_content_provider(size, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(64 * 1024, 'x');
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    });
    s.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this](size_t offset, httplib::DataSink& sink) {
                                         if (stopping_ || offset >= 3000 * 1024) {
                                           sink.done();
                                           return true;
                                         }
                                         std::this_thread::sleep_for(
                                             std::chrono::milliseconds(20));
                                         static const std::string kb(1024, 's');
                                         return sink.write(kb.data(), kb.size());
                                       });
    });
    port_ = server_.Start();
  }
  ~RouteOrigin() { stopping_ = true; }
  int port() const { return port_; }

 private:
  std::string tag_;
  std::atomic<bool> stopping_{false};
  testing::LoopbackServer server_;
  int port_ = 0;
};

// Accepts connections and holds them open until destroyed, reading and dropping what arrives:
// the far end of tunnels a test keeps open.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1024);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Sink() {
    ::write(stop_[1], "x", 1);
    thread_.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  int port() const { return port_; }

 private:
  void Loop() {
    for (;;) {
      std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      for (int c : conns_) p.push_back({c, POLLIN, 0});
      if (::poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) return;
      if (p[1].revents) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) conns_.push_back(c);
      }
      for (size_t i = 2; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        char buf[4096];
        if (::read(p[i].fd, buf, sizeof buf) <= 0) {
          ::close(p[i].fd);
          std::erase(conns_, p[i].fd);
        }
      }
    }
  }
  int fd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::vector<int> conns_;
  std::thread thread_;
};

// What stands in front of the HTTP-upgrade relay in production: a TLS-terminating reverse proxy
// that forwards the upgrade request, waits for the upstream's answer, and only then joins the two
// streams. sing-box's own HTTP-upgrade server drops bytes that arrive together with the upgrade
// request (it discards the buffered reader when it hijacks the connection), and its client writes
// the first payload right behind the request, so the two meeting directly fail at random.
class UpgradeRelay : public TlsListener {
 public:
  UpgradeRelay(const fs::path& cert, const fs::path& key, int upstream_port)
      : TlsListener(cert, key), upstream_port_(upstream_port) {}
  ~UpgradeRelay() override { Stop(); }
  using TlsListener::Listen;  // on the fixed port the profile names

 private:
  // Reads through `read` until a blank line; the head, and in `rest` what came after it.
  template <typename Read>
  static bool ReadHead(Read read, std::string* head, std::string* rest) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos && data.size() < 65536) {
      int n = read(buf, static_cast<int>(sizeof buf));
      if (n <= 0) return false;
      data.append(buf, static_cast<size_t>(n));
    }
    const size_t end = data.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    *head = data.substr(0, end + 4);
    *rest = data.substr(end + 4);
    return true;
  }
  static bool SendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  static bool SslWriteAll(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void Serve(SSL* ssl, int c) override {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string head, early, answer, rest;
    auto ssl_read = [ssl](char* b, int n) { return SSL_read(ssl, b, n); };
    auto up_read = [up](char* b, int n) { return static_cast<int>(::recv(up, b, n, 0)); };
    if (SSL_accept(ssl) == 1 && ReadHead(ssl_read, &head, &early) &&
        ::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SendAll(up, head) &&
        ReadHead(up_read, &answer, &rest) && SslWriteAll(ssl, answer + rest) &&
        SendAll(up, early)) {
      Pipe(ssl, c, up);
    }
    ::close(up);
  }
  // Copies both ways until either side ends or the relay stops.
  void Pipe(SSL* ssl, int c, int up) {
    char buf[16384];
    for (;;) {
      // Bytes OpenSSL already decrypted do not show on the socket.
      if (SSL_pending(ssl) == 0) {
        pollfd p[3] = {{c, POLLIN, 0}, {up, POLLIN, 0}, {stop_fd(), POLLIN, 0}};
        if (::poll(p, 3, -1) < 0) continue;
        if (p[2].revents || stopping()) return;
        if (p[1].revents) {
          ssize_t n = ::recv(up, buf, sizeof buf, 0);
          if (n <= 0 || !SslWriteAll(ssl, std::string_view(buf, static_cast<size_t>(n)))) return;
        }
        if (!p[0].revents) continue;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) {
        if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) continue;
        return;
      }
      if (!SendAll(up, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
  }

  int upstream_port_ = 0;
};

// One server core per route, with its origin, on fixed ports.
class ServerRig {
 public:
  static constexpr int kFirstPort = 24401;        // route i listens on kFirstPort + i
  static constexpr int kFirstTargetPort = 24451;  // REALITY handshake target of route i
  static constexpr int kUpgradeUpstreamPort = 24480;  // the HTTP-upgrade server behind its proxy
  static constexpr int kSinkPort = 9;  // a destination whose connections the far end holds open

  explicit ServerRig(fs::path dir) : dir_(std::move(dir)) {}

  // Keys, certificates, origins and every route's server; an error names what failed.
  Status Start() {
    const std::string core = CorePath();
    if (core.empty()) return Fail("LODESTEL_REAL_CORE is not set");
    auto keys = Run({core, "generate", "reality-keypair"});
    if (keys.code != 0) return Fail("reality-keypair: " + keys.output);
    private_key_ = Field(keys.output, "PrivateKey:");
    public_key_ = Field(keys.output, "PublicKey:");
    if (private_key_.empty() || public_key_.empty()) return Fail("reality-keypair: " + keys.output);
    for (const char* name : {"www.microsoft.com", "www.bing.com", "relay.test", "cp.cloudflare.com"}) {
      if (auto st = TlsPair(core, name); !st) return st;
    }
    // What the client core trusts (through SSL_CERT_FILE): the HTTP-upgrade relay and the
    // probe's origin, each a self-signed leaf.
    cert_bundle_ = dir_ / "trusted.pem";
    testing::WriteTextFile(cert_bundle_, testing::ReadTextFile(Cert("relay.test")) +
                                             testing::ReadTextFile(Cert("cp.cloudflare.com")));
    tls_origin_ = std::make_unique<TlsOrigin>(Cert("cp.cloudflare.com"), Key("cp.cloudflare.com"));
    if (!tls_origin_->ok()) return Fail("tls origin did not start");
    for (const auto& tag : RouteTags()) origins_[tag] = std::make_unique<RouteOrigin>(tag);
    sink_ = std::make_unique<Sink>();
    upgrade_front_ = std::make_unique<UpgradeRelay>(Cert("relay.test"), Key("relay.test"),
                                                    kUpgradeUpstreamPort);
    if (!upgrade_front_->Listen(kFirstPort + Index("yc-xhttp-max"))) {
      return Fail("the HTTP-upgrade front did not start");
    }
    for (const auto& tag : RouteTags()) {
      if (auto st = StartRoute(tag); !st) return st;
    }
    return Ok();
  }

  // The client profile that reaches every route of this rig.
  json Profile() const {
    auto port = [](const std::string& tag) { return kFirstPort + Index(tag); };
    return json{
        {"prg",
         {{"host", "127.0.0.1"},
          {"reality",
           {{"port", port("prg-reality")},
            {"uuid", Uuid("prg-reality")},
            {"public_key", public_key_},
            {"short_id", "0123abcd"}}}}},
        {"exit",
         {{"ip", "127.0.0.1"},
          {"hy2", {{"port", port("exit-hy2")}, {"password", "hy2-pass"}, {"salamander", "salt"}}},
          {"reality_max",
           {{"port", port("exit-reality-max")},
            {"uuid", Uuid("exit-reality-max")},
            {"public_key", public_key_}}},
          {"tuic",
           {{"port", port("exit-tuic")}, {"uuid", Uuid("exit-tuic")}, {"password", "tuic-pass"}}}}},
        {"ru_relays", json::array({{{"host", "127.0.0.1"},
                                    {"vision_port", port("msk-bridge")},
                                    {"uuid", Uuid("msk-bridge")},
                                    {"public_key", public_key_},
                                    {"short_id", "ab"}}})},
        {"yc_relay",
         {{"host", "127.0.0.1"},
          {"caddy_httpupgrade",
           {{"uuid", Uuid("yc-xhttp-max")},
            {"port", port("yc-xhttp-max")},
            {"sni", "relay.test"},
            {"path", "/hu"}}},
          {"reality_ozon",
           {{"port", port("yc-vision-ozon")},
            {"uuid", Uuid("yc-vision-ozon")},
            {"public_key", public_key_}}}}},
    };
  }

  // The PEM bundle the client core must trust (set SSL_CERT_FILE to it).
  const fs::path& CertBundle() const { return cert_bundle_; }
  const TlsOrigin& ProbeOrigin() const { return *tls_origin_; }
  // The port of the origin behind a route.
  int OriginPort(const std::string& tag) const { return origins_.at(tag)->port(); }

  Status StartRoute(const std::string& tag) {
    const fs::path config = dir_ / (tag + ".json");
    testing::WriteTextFile(config, ServerConfig(tag).dump(2));
    auto child = Child::Start({CorePath(), "run", "-c", config.string()});
    if (!child) return Fail(child.error().message());
    if (!(*child)->WaitForOutput("sing-box started", std::chrono::seconds(20))) {
      return Fail("server " + tag + " did not start: " + (*child)->Output());
    }
    servers_[tag] = std::move(*child);
    return Ok();
  }
  // Ends the route's server (its port then refuses).
  void StopRoute(const std::string& tag) { servers_.erase(tag); }
  std::string ServerOutput(const std::string& tag) const {
    auto it = servers_.find(tag);
    return it == servers_.end() ? "" : it->second->Output();
  }

 private:
  static int Index(const std::string& tag) {
    const auto& tags = RouteTags();
    return static_cast<int>(std::find(tags.begin(), tags.end(), tag) - tags.begin());
  }
  static std::string Uuid(const std::string& tag) {
    return StrFormat("%08d-0000-4000-8000-00000000000%d", Index(tag) + 1, Index(tag) + 1);
  }
  static std::string Field(const std::string& text, const std::string& name) {
    auto at = text.find(name);
    if (at == std::string::npos) return {};
    at += name.size();
    while (at < text.size() && text[at] == ' ') ++at;
    auto end = text.find_first_of("\r\n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  fs::path Cert(const std::string& name) const { return dir_ / (name + ".crt"); }
  fs::path Key(const std::string& name) const { return dir_ / (name + ".key"); }

  // `generate tls-keypair NAME` prints the PEM key, then the self-signed PEM certificate.
  Status TlsPair(const std::string& core, const std::string& name) {
    auto r = Run({core, "generate", "tls-keypair", name});
    const auto cert_at = r.output.find("-----BEGIN CERTIFICATE-----");
    if (r.code != 0 || cert_at == std::string::npos) {
      return Fail("tls-keypair " + name + ": " + r.output);
    }
    testing::WriteTextFile(Key(name), r.output.substr(0, cert_at));
    testing::WriteTextFile(Cert(name), r.output.substr(cert_at));
    return Ok();
  }

  json Tls(const std::string& name) const {
    return {{"enabled", true},
            {"server_name", name},
            {"certificate_path", Cert(name).string()},
            {"key_path", Key(name).string()}};
  }

  json ServerConfig(const std::string& tag) const {
    const int i = Index(tag);
    const int port = kFirstPort + i;
    json inbounds = json::array();
    json in = {{"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
    if (tag == "exit-hy2") {
      in["type"] = "hysteria2";
      in["users"] = json::array({{{"password", "hy2-pass"}}});
      in["obfs"] = {{"type", "salamander"}, {"password", "salt"}};
      in["tls"] = Tls("www.bing.com");
      in["tls"]["alpn"] = json::array({"h3"});
    } else if (tag == "exit-tuic") {
      in["type"] = "tuic";
      in["users"] = json::array({{{"uuid", Uuid(tag)}, {"password", "tuic-pass"}}});
      in["congestion_control"] = "bbr";
      in["tls"] = Tls("www.bing.com");
      in["tls"]["alpn"] = json::array({"h3"});
    } else if (tag == "yc-xhttp-max") {
      // Plain behind the TLS-terminating front (UpgradeRelay), as behind its proxy in production.
      in["type"] = "vless";
      in["listen_port"] = kUpgradeUpstreamPort;
      in["users"] = json::array({{{"uuid", Uuid(tag)}}});
      in["transport"] = {{"type", "httpupgrade"}, {"host", "relay.test"}, {"path", "/hu"}};
    } else {
      // REALITY borrows the handshake of a real TLS 1.3 server: an http inbound with TLS in the
      // same process.
      const int target = kFirstTargetPort + i;
      inbounds.push_back({{"type", "http"},
                          {"tag", "reality-target"},
                          {"listen", "127.0.0.1"},
                          {"listen_port", target},
                          {"tls", Tls("www.microsoft.com")}});
      in["type"] = "vless";
      in["users"] = json::array({{{"uuid", Uuid(tag)}, {"flow", "xtls-rprx-vision"}}});
      in["tls"] = {{"enabled", true},
                   {"server_name", "www.microsoft.com"},
                   {"reality",
                    {{"enabled", true},
                     {"handshake", {{"server", "127.0.0.1"}, {"server_port", target}}},
                     {"private_key", private_key_},
                     {"short_id", json::array({"0123abcd", "ab", ""})}}}};
    }
    inbounds.push_back(in);
    auto to = [](int origin_port) {
      return json{{"inbound", json::array({"in"})},
                  {"action", "route"},
                  {"outbound", "direct"},
                  {"override_address", "127.0.0.1"},
                  {"override_port", origin_port}};
    };
    json probe_rule = to(tls_origin_->port());
    probe_rule["port"] = json::array({443});
    json sink_rule = to(sink_->port());
    sink_rule["port"] = json::array({kSinkPort});
    return json{
        {"log", {{"level", "info"}}},
        {"inbounds", inbounds},
        {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
        {"route",
         {{"rules", json::array({probe_rule, sink_rule, to(origins_.at(tag)->port())})},
          {"final", "direct"}}},
    };
  }

  fs::path dir_;
  std::string private_key_, public_key_;
  fs::path cert_bundle_;
  std::unique_ptr<TlsOrigin> tls_origin_;
  std::map<std::string, std::unique_ptr<RouteOrigin>> origins_;
  std::unique_ptr<Sink> sink_;
  std::unique_ptr<UpgradeRelay> upgrade_front_;
  std::map<std::string, std::unique_ptr<Child>> servers_;
};

// What answers GET http://origin.test/whoami through the core's HTTP listener: the route's tag,
// or empty on failure.
inline std::string WhoAnswers() {
  httplib::Client client("origin.test", 80);
  client.set_proxy("127.0.0.1", proxycore::kHTTPInboundPort);
  client.set_connection_timeout(3);
  client.set_read_timeout(5);
  auto res = client.Get("/whoami");
  return res && res->status == 200 ? res->body : "";
}

}  // namespace lodestel::realcore
