// fakecore: the Clash-compatible control API of the double (cpp-httplib), behind the bearer
// secret of the configuration.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "core_state.h"
#include "knobs.h"
#include "net_io.h"

namespace httplib {
class Server;
}

namespace lodestel::fakecore {

class ClashAPIServer {
 public:
  ClashAPIServer(CoreState& state, const Knobs& knobs);
  ~ClashAPIServer();
  ClashAPIServer(const ClashAPIServer&) = delete;
  ClashAPIServer& operator=(const ClashAPIServer&) = delete;

  // Port 0 lets the system choose; port() tells which.
  Status Listen(const std::string& host, int port);
  int port() const { return port_; }
  // Serves on a thread of its own; returns once the server accepts connections.
  void Start();
  // Stops accepting and wakes handlers that wait (delay tests). Idle kept-alive connections are
  // not waited for: the process exits right after, as the real core does.
  void Stop();

 private:
  void Routes();

  CoreState& state_;
  const Knobs& knobs_;
  StopSignal stop_;
  std::unique_ptr<httplib::Server> server_;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_ = false;
  int port_ = 0;
};

}  // namespace lodestel::fakecore
