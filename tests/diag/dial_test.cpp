#include "diag/dial.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>

#include <csignal>

#include <future>
#include <thread>

#include "loopback_targets.h"
#include "test_support.h"

namespace lodestel::diag {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::Loopback;

// A loopback listener, optionally with its accept queue filled so that further connects hang in
// the handshake, never completing (the kernel drops their SYNs).
class Listener {
 public:
  explicit Listener(bool saturate = false) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(listen(fd_, saturate ? 0 : 16), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (saturate) {
      for (int i = 0; i < 3; ++i) {
        int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        (void)connect(c, reinterpret_cast<sockaddr*>(&a), len);
        fillers_.push_back(c);
      }
      std::this_thread::sleep_for(50ms);  // let the queued handshakes settle
    }
  }
  ~Listener() {
    for (int c : fillers_) close(c);
    close(fd_);
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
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
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, files.cert_file.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, files.key_file.c_str(), SSL_FILETYPE_PEM), 1);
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
    // The client drops the connection right after its handshake; a write then must not kill
    // the test (SIGPIPE from a write is directed at the writing thread).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    Seen seen;
    pollfd p{listener_.fd(), POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return seen;
    int c = accept(listener_.fd(), nullptr, nullptr);
    timeval tv{10, 0};  // never wait forever on a broken client
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      seen.handshake_ok = true;
      if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) seen.sni = name;
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) seen.app_bytes += static_cast<size_t>(n);
    }
    SSL_free(ssl);
    close(c);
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
    Status st = TLSHandshake(net::Context::Background(), Loopback(server.port()), c.server_name,
                             3s);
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
