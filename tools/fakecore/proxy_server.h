// fakecore: the HTTP (plain requests and CONNECT) and SOCKS5 (CONNECT) inbounds. Traffic goes
// straight to the destination and is counted for /connections.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core_state.h"
#include "knobs.h"
#include "net_io.h"

namespace lodestel::fakecore {

class ProxyServer {
 public:
  enum class Kind { kHTTP, kSOCKS };

  ProxyServer(Kind kind, CoreState& state, const Knobs& knobs);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Port 0 lets the system choose; port() tells which.
  Status Listen(const std::string& ip, int port);
  int port() const { return LocalPort(listener_.get()); }
  // Starts the accept loop; connections run on threads of their own.
  void Start();
  // Stops accepting, ends every connection and joins every thread.
  void Stop();

 private:
  enum class Refusal { kRejected, kNotLoopback, kDialFailed, kDialTimeout };

  void AcceptLoop(std::stop_token st);
  void Serve(Fd client, std::uint64_t id);
  void ServeHTTP(Fd client);
  void ServeSOCKS(Fd client);
  // Routes, checks the destination, dials, tracks and relays. `on_ready` writes the inbound's
  // success reply to the client; `early_upload` is sent upstream first (a rewritten request
  // head, bytes that came with it). `on_refused` answers a refusal.
  void Forward(NativeSocket client, const std::string& host, int port,
               const std::string& early_upload, const std::function<bool()>& on_ready,
               const std::function<void(Refusal)>& on_refused);
  void ReapFinished();

  const Kind kind_;
  CoreState& state_;
  const Knobs& knobs_;
  StopSignal stop_;
  Fd listener_;
  std::jthread accept_thread_;

  std::mutex mu_;
  std::map<std::uint64_t, std::jthread> connections_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_id_ = 1;
};

}  // namespace lodestel::fakecore
