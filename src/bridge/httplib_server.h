// bridge: serves a bridge handler over HTTP on 127.0.0.1 with cpp-httplib. For the devserver and
// the test servers only; the shipped app never listens on a socket.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bridge/http_types.h"

namespace lodestel::bridge {

// True for "localhost", "127.0.0.1" and "[::1]", each with or without a port.
bool IsLoopbackHost(std::string_view host);

// The header a tool sends the access token in; pages send it as the query parameter "token".
inline constexpr std::string_view kAccessTokenHeader = "X-Lodestel-Token";
inline constexpr std::string_view kAccessTokenParam = "token";

struct LoopbackServerOptions {
  // When set, every request under `token_prefix` must carry this token (header or query
  // parameter); the pages and scripts outside it are public anyway.
  std::string token;
  std::string token_prefix = "/api/";
  // A body beyond this is refused with 413, however it is framed.
  std::size_t body_cap = 64u << 20;
  // Reading one request's body may take this long in all; a slower upload gets 408.
  std::chrono::milliseconds body_deadline{30000};
  // Event streams open at once; one more is answered 503, so streams cannot hold every worker.
  int max_streams = 8;
  // Workers serving connections.
  int workers = 32;
};

class LoopbackHttpServer {
 public:
  // Requests whose Host is not a loopback name, or that carry an Origin other than this
  // server's own, or that lack the access token where one is required, are refused with 403
  // before they reach the handler: a web site in the user's browser, or a page served by another
  // local server, must not be able to drive the backend through this listener.
  explicit LoopbackHttpServer(Handler handler, LoopbackServerOptions options = {});
  ~LoopbackHttpServer();  // Stop()
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Binds 127.0.0.1:port (0 picks a free port) and serves on a thread of its own. Connections
  // made once this returns are served. Returns the bound port.
  Result<int> Start(int port);
  // Ends open event streams, stops accepting and waits for the serving thread. Idempotent.
  void Stop();
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lodestel::bridge
