// bridge: serves a bridge handler over HTTP on 127.0.0.1 with cpp-httplib. For the devserver and
// the test servers only; the shipped app never listens on a socket.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "bridge/http_types.h"

namespace lodestel::bridge {

// True for "localhost", "127.0.0.1" and "[::1]", each with or without a port.
bool IsLoopbackHost(std::string_view host);

class LoopbackHttpServer {
 public:
  // Requests whose Host is not a loopback name, or that carry an Origin of another host, are
  // refused with 403 before they reach the handler: a web site in the user's browser must not
  // be able to drive the backend through this listener.
  explicit LoopbackHttpServer(Handler handler);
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
