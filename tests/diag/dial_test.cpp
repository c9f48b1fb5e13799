#include "diag/dial.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <poll.h>
#include <pthread.h>

#include <csignal>
#endif

#include <future>
#include <thread>

#include "loopback_targets.h"
#include "test_support.h"

namespace lodestel::diag {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::Loopback;

// The few socket calls the test's own servers make, per system.
#ifdef _WIN32
using RawSocket = SOCKET;
constexpr RawSocket kNoSocket = INVALID_SOCKET;
using AddrLen = int;
RawSocket NewSocket(bool nonblocking) {
  testing::StartWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (nonblocking && s != INVALID_SOCKET) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
  }
  return s;
}
void CloseSocket(RawSocket s) { closesocket(s); }
bool WaitReadable(RawSocket s, int timeout_ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return WSAPoll(&p, 1, timeout_ms) == 1;
}
void SetReceiveTimeout(RawSocket s, int seconds) {
  DWORD ms = static_cast<DWORD>(seconds) * 1000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}
// Writes to a dropped connection fail with an error here; there is no signal to block.
void IgnoreBrokenPipes() {}
#else
using RawSocket = int;
constexpr RawSocket kNoSocket = -1;
using AddrLen = socklen_t;
RawSocket NewSocket(bool nonblocking) {
  return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}
void CloseSocket(RawSocket s) { close(s); }
bool WaitReadable(RawSocket s, int timeout_ms) {
  pollfd p{s, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}
void SetReceiveTimeout(RawSocket s, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
// The client drops the connection right after its handshake; a write then must not kill the
// test (SIGPIPE from a write is directed at the writing thread).
void IgnoreBrokenPipes() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}
#endif

// A loopback listener, optionally with its accept queue filled so that further connects hang in
// the handshake, never completing (the kernel drops their SYNs).
class Listener {
 public:
  explicit Listener(bool saturate = false) {
    sock_ = NewSocket(/*nonblocking=*/false);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    AddrLen len = sizeof a;
    EXPECT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(sock_, saturate ? 0 : 16), 0);
    getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (saturate) {
      for (int i = 0; i < 3; ++i) {
        RawSocket c = NewSocket(/*nonblocking=*/true);
        (void)connect(c, reinterpret_cast<sockaddr*>(&a), len);
        fillers_.push_back(c);
      }
      std::this_thread::sleep_for(50ms);  // let the queued handshakes settle
    }
  }
  ~Listener() {
    for (RawSocket c : fillers_) CloseSocket(c);
    CloseSocket(sock_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  RawSocket sock() const { return sock_; }
  int port() const { return port_; }

 private:
  RawSocket sock_ = kNoSocket;
  int port_ = 0;
  std::vector<RawSocket> fillers_;
};

// A one-connection TLS server over OpenSSL that reports the server name it was offered and how
// many application bytes arrived after the handshake.
class RawTlsServer {
 public:
  struct Seen {
    bool handshake_ok = false;
    std::string sni;
    size_t app_bytes = 0;
  };

  RawTlsServer(const testmirror::TlsFiles& files, int max_version) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_security_level(ctx_, 0);
    SSL_CTX_set_min_proto_version(ctx_, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx_, max_version);
    EXPECT_TRUE(testmirror::UseServerTls(ctx_, files));
    seen_ = std::async(std::launch::async, [this] { return Serve(); });
  }
  ~RawTlsServer() {
    if (seen_.valid()) seen_.wait();
    SSL_CTX_free(ctx_);
  }
  int port() const { return listener_.port(); }
  Seen Wait() { return seen_.get(); }

 private:
  Seen Serve() {
    IgnoreBrokenPipes();
    Seen seen;
    if (!WaitReadable(listener_.sock(), 10000)) return seen;
    RawSocket c = accept(listener_.sock(), nullptr, nullptr);
    if (c == kNoSocket) return seen;
    SetReceiveTimeout(c, 10);  // never wait forever on a broken client
    SSL* ssl = SSL_new(ctx_);
    // OpenSSL takes a Windows socket handle through its int parameter too.
    SSL_set_fd(ssl, static_cast<int>(c));
    if (SSL_accept(ssl) == 1) {
      seen.handshake_ok = true;
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.sni = name;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) seen.app_bytes += static_cast<size_t>(n);
    }
    SSL_free(ssl);
    CloseSocket(c);
    return seen;
  }

  Listener listener_;
  SSL_CTX* ctx_ = nullptr;
  std::future<Seen> seen_;
};

TEST(SplitHostPortTest, Forms) {
  struct Case {
    std::string in;
    bool ok;
    std::string host;
    int port;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:443", true, "127.0.0.1", 443},
      {"api.example.org:8443", true, "api.example.org", 8443},
      {"[::1]:80", true, "::1", 80},
      {"::1:80", false, "", 0},
      {"[::1]", false, "", 0},
      {"host", false, "", 0},
      {":443", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:44x", false, "", 0},
      {"", false, "", 0},
      // A bracket inside the host would read differently once the address is written back.
      {"[[::1]:80", false, "", 0},
      {"[a[b]:80", false, "", 0},
      {"a]:80", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(DialTCPTest, ConnectsByAddressAndByName) {
  Listener l;
  for (std::string addr : {Loopback(l.port()), "localhost:" + std::to_string(l.port())}) {
    auto s = DialTCP(net::Context::Background(), addr, 3s);
    ASSERT_TRUE(s) << addr << ": " << s.error().message();
    EXPECT_GE(s->fd(), 0);
  }
}

TEST(DialTCPTest, RefusedConnectFailsAtOnce) {
  auto s = DialTCP(net::Context::Background(), Loopback(ClosedPort()), 3s);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().Is(Error::Kind::kTimeout));
  EXPECT_NE(s.error().message().find("dial tcp 127.0.0.1:"), std::string::npos);
}

TEST(DialTCPTest, AHangingConnectEndsAtItsTimeoutOrOnCancel) {
  Listener full(/*saturate=*/true);
  auto timed = DialTCP(net::Context::Background(), Loopback(full.port()), 200ms);
  ASSERT_FALSE(timed);
#ifdef _WIN32
  // Windows' own stack answers a full queue with a reset (Wine's, on Linux, drops the SYN).
  if (!timed.error().Is(Error::Kind::kTimeout)) GTEST_SKIP() << "a full queue refuses here";
#endif
  EXPECT_TRUE(timed.error().Is(Error::Kind::kTimeout)) << timed.error().message();

  auto ctx = net::Context::WithCancel(net::Context::Background());
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->Cancel();
  });
  auto cancelled = DialTCP(ctx, Loopback(full.port()), 20s);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(Error::Kind::kCancelled)) << cancelled.error().message();
}

class TLSHandshakeTest : public ::testing::Test {
 protected:
  lodestel::testing::TempDir dir_;
  testmirror::TlsFiles files_ = testmirror::MakeTestTls(dir_.path());
};

TEST_F(TLSHandshakeTest, HandshakesWithTheServerNameAndSendsNothing) {
  struct Case {
    std::string server_name;
    int server_max;
    bool ok;
    std::string sni_seen;
  };
  const std::vector<Case> cases = {
      {"portal.example", TLS1_3_VERSION, true, "portal.example"},
      {"portal.example", TLS1_2_VERSION, true, "portal.example"},
      {"127.0.0.1", TLS1_3_VERSION, true, ""},  // no SNI for an address
      {"portal.example", TLS1_1_VERSION, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_name + " max " + std::to_string(c.server_max));
    RawTlsServer server(files_, c.server_max);
    // The certificate is for 127.0.0.1 and localhost and signed by an unknown CA: not checked.
    Status st =
        TLSHandshake(net::Context::Background(), Loopback(server.port()), c.server_name, 3s);
    RawTlsServer::Seen seen = server.Wait();
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    EXPECT_EQ(seen.handshake_ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(seen.sni, c.sni_seen);
      EXPECT_EQ(seen.app_bytes, 0u);
    }
  }
}

TEST_F(TLSHandshakeTest, NonTLSPeersAndSilentPeersFail) {
  testmirror::TestMirror plain(testing::Lenient());
  Status st = TLSHandshake(net::Context::Background(), Loopback(plain.Port()), "x.example", 3s);
  EXPECT_FALSE(st);

  // Accepted by the kernel, never answered: the handshake's own limit ends it.
  Listener silent;
  st = TLSHandshake(net::Context::Background(), Loopback(silent.port()), "x.example", 300ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(Error::Kind::kTimeout)) << st.error().message();

  st = TLSHandshake(net::Context::Background(), Loopback(ClosedPort()), "x.example", 3s);
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace lodestel::diag
