// Helpers for the proxycore suites: raw loopback sockets, loopback servers, a full test profile
// and a running core test double on ports it chose itself.
#pragma once

#include <httplib.h>  // before anything that includes <windows.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/file_util.h"
#include "base/json_util.h"
#include "fakecore_process.h"
#include "proxycore/config_gen.h"
#include "test_support.h"

namespace lodestel::testing {

// The few places where Winsock and POSIX sockets differ.
#ifdef _WIN32
using TestSocket = SOCKET;
using SockLen = int;
inline constexpr int kNoSigPipe = 0;
inline void StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline void CloseSocket(TestSocket s) { closesocket(s); }
inline void SetIoTimeout(TestSocket s, int seconds) {
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
inline void ShutdownSend(TestSocket s) { shutdown(s, SD_SEND); }
#else
using TestSocket = int;
using SockLen = socklen_t;
inline constexpr int kNoSigPipe = MSG_NOSIGNAL;
inline void StartSockets() {}
inline void CloseSocket(TestSocket s) { close(s); }
inline void SetIoTimeout(TestSocket s, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}
inline void ShutdownSend(TestSocket s) { shutdown(s, SHUT_WR); }
inline bool RunningUnderWine() { return false; }
#endif

// A port that was free on 127.0.0.1 a moment ago: for a client that should find nothing there.
// Not for a child to bind later (the port can be taken in between): let it bind port 0.
inline int FreeLoopbackPort() {
  StartSockets();
  TestSocket fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  SockLen len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  CloseSocket(fd);
  return ntohs(a.sin_port);
}

// A blocking loopback TCP connection with a receive timeout so that a broken peer cannot hang a
// test.
class RawConn {
 public:
  explicit RawConn(int port) : fd_((StartSockets(), socket(AF_INET, SOCK_STREAM, 0))) {
    SetIoTimeout(fd_, 10);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~RawConn() { CloseSocket(fd_); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      auto n = send(fd_, data.data(), static_cast<int>(data.size()), kNoSigPipe);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads exactly n bytes; fewer on end of stream, error or timeout.
  std::string Read(size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
      auto r = recv(fd_, buf, static_cast<int>(std::min(sizeof(buf), n - out.size())), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // Reads until the peer closes (or the receive timeout).
  std::string ReadAll() { return Read(static_cast<size_t>(-1) / 2); }
  // Reads up to and including the first "\r\n\r\n".
  std::string ReadHead() {
    std::string out;
    char c;
    while (out.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) out += c;
    return out;
  }
  void ShutdownWrite() { ShutdownSend(fd_); }

 private:
  TestSocket fd_;
  bool connected_ = false;
};

// An in-process loopback HTTP server for origin and fault cases. Register handlers on `server`
// before Start.
class LoopbackServer {
 public:
  LoopbackServer() {
    // The task queue is made once the server loop runs: the moment Start waits for.
    server.new_task_queue = [this] {
      {
        std::lock_guard lock(mu_);
        serving_ = true;
      }
      cv_.notify_all();
      return new httplib::ThreadPool(8);
    };
    server.set_keep_alive_timeout(1);
    server.set_tcp_nodelay(true);
  }
  ~LoopbackServer() { server.stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int Start() {
    port_ = server.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server.listen_after_bind(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return serving_; });
    return port_;
  }
  int port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  httplib::Server server;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  int port_ = 0;
  std::jthread thread_;  // after `server`: joined before the server is destroyed
};

inline json TestProfile() {
  return json::parse(R"({
    "prg": {"host": "prg.example.net", "reality": {"uuid": "11111111-1111-4111-8111-111111111111",
      "public_key": "AAsWISw3Qk1YY255hI-apbC7xtHc5_L9CBMeKTQ_SlU", "short_id": "0123abcd"}},
    "exit": {"ip": "198.51.100.7", "hy2": {"password": "p", "salamander": "s"},
      "reality_max": {"uuid": "22222222-2222-4222-8222-222222222222",
        "public_key": "JTA7RlFcZ3J9iJOeqbS_ytXg6_YBDBciLThDTllkb3o"},
      "tuic": {"uuid": "33333333-3333-4333-8333-333333333333"}},
    "ru_relays": [{"host": "msk.example.net", "uuid": "44444444-4444-4444-8444-444444444444",
      "public_key": "SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8"}],
    "yc_relay": {"host": "yc.example.net",
      "caddy_httpupgrade": {"uuid": "55555555-5555-4555-8555-555555555555"},
      "reality_ozon": {"uuid": "66666666-6666-4666-8666-666666666666",
        "public_key": "b3qFkJumsbzH0t3o8_4JFB8qNUBLVmFsd4KNmKOuucQ"}}
  })");
}

// The generated configuration for the test profile, running in the double.
struct RunningCore {
  int api_port = 0;
  int http_port = 0;
  int socks_port = 0;
  std::string secret;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<fakecore::FakeCoreProcess> process;

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(api_port); }
  std::string ConfigPath() const { return PathToUtf8(dir->path() / "sing-box.json"); }

  // Takes the ports the double reported listening on; those it has not reported yet (a start
  // without waiting for ready) stay 0 until this is called again after the wait.
  void AdoptPorts() {
    api_port = process->ApiPort();
    http_port = process->InboundPort("http-in");
    socks_port = process->InboundPort("socks-in");
  }
};

// Starts the double; fails the test on error. Ports left at 0 are chosen by the double as it
// binds (listen_port 0, an external controller on port 0) and read back from its ready output:
// a port picked here and bound later by the child could be taken in between. `edit` changes the
// generated document before the double reads it.
inline Result<RunningCore> StartCore(const fakecore::LaunchOptions& options = {},
                                     const std::string& secret = "test-secret",
                                     std::string_view active_tag = "prg-reality", int api_port = 0,
                                     int http_port = 0, int socks_port = 0,
                                     const std::function<void(json&)>& edit = {}) {
  RunningCore core;
  core.secret = secret;
  // The generator writes the product's fixed ports for 0; those asked for 0 are set afterwards.
  auto text = proxycore::GenerateSingBoxConfig(api_port, secret, http_port, socks_port, active_tag,
                                               false, false, {}, TestProfile());
  if (!text) return Fail(text.error());
  json doc = json::parse(*text);
  if (api_port == 0) doc["experimental"]["clash_api"]["external_controller"] = "127.0.0.1:0";
  for (json& in : doc["inbounds"]) {
    const bool chosen_by_double =
        (in["tag"] == "http-in" && http_port == 0) || (in["tag"] == "socks-in" && socks_port == 0);
    if (chosen_by_double) in["listen_port"] = 0;
  }
  if (edit) edit(doc);
  core.dir = std::make_unique<TempDir>();
  if (auto st = AtomicWriteFile(PathFromUtf8(core.ConfigPath()), doc.dump(2), kPermFile); !st) {
    return Fail(st.error());
  }
  auto p = fakecore::FakeCoreProcess::Start(core.ConfigPath(), options);
  if (!p) return Fail(p.error());
  core.process = std::move(*p);
  core.AdoptPorts();
  return core;
}

// The outbound with that tag in a generated document; nullptr when there is none.
inline json* OutboundOf(json& doc, std::string_view tag) {
  for (json& o : doc["outbounds"]) {
    if (o["tag"] == tag) return &o;
  }
  return nullptr;
}

}  // namespace lodestel::testing
