#include "bridge/httplib_server.h"

#include <httplib.h>

#ifndef _WIN32
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/strings.h"
#include "bridge/httplib_server_internal.h"

namespace lodestel::bridge {
namespace {

constexpr const char* kForbidden = "forbidden\n";

}  // namespace

namespace internal {

std::string_view HostName(std::string_view host) {
  host = TrimView(host);
  // The port, when there is one, is digits only: anything else is not a Host value.
  auto valid_port = [](std::string_view port_part) {
    if (port_part.empty()) return true;
    if (port_part.front() != ':' || port_part.size() > 6) return false;
    long value = 0;
    for (char c : port_part.substr(1)) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    return value <= 65535;
  };
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return {};
    if (!valid_port(host.substr(close + 1))) return {};
    return host.substr(0, close + 1);
  }
  const size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) != std::string_view::npos) {
    return {};  // a bare IPv6 literal is not a valid Host
  }
  if (colon != std::string_view::npos && !valid_port(host.substr(colon))) return {};
  return host.substr(0, colon);
}

bool IsOwnOrigin(std::string_view origin, int port) {
  const std::string o = ToLowerAscii(TrimView(origin));
  const std::string p = std::to_string(port);
  return o == "http://127.0.0.1:" + p || o == "http://localhost:" + p;
}

}  // namespace internal

namespace {

using internal::HostName;
using internal::IsOwnOrigin;

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

#ifdef _WIN32

// Windows has no table of this process's sockets to find the connection in, so a peer that
// closes an event stream is noticed by the next failing write, as httplib itself does.
class HangupWatcher {
 public:
  HangupWatcher(int, const net::ContextPtr&) {}
};
int DupConnectionSocket(const httplib::Request&) { return -1; }

#else

std::string NumericHost(const sockaddr_storage& ss, socklen_t len, int* port) {
  char host[NI_MAXHOST], serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), len, host, sizeof(host), serv,
                  sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return {};
  }
  *port = std::atoi(serv);
  return host;
}

bool SocketMatches(int fd, const httplib::Request& req) {
  sockaddr_storage peer{}, local{};
  socklen_t plen = sizeof(peer), llen = sizeof(local);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return false;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) return false;
  int pport = -1, lport = -1;
  return NumericHost(peer, plen, &pport) == req.remote_addr && pport == req.remote_port &&
         NumericHost(local, llen, &lport) == req.local_addr && lport == req.local_port;
}

// httplib does not hand the connection's socket to a handler, and a peer that closes is only
// noticed by a failing write. The connection is the one socket of this process with the
// request's address pair; returns a duplicate of it, or -1.
int DupConnectionSocket(const httplib::Request& req) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    if (!SocketMatches(static_cast<int>(fd), req)) continue;
    const int dup_fd = fcntl(static_cast<int>(fd), F_DUPFD_CLOEXEC, 0);
    // Re-check on the duplicate: the number may have been reused in between by another thread.
    if (dup_fd >= 0 && SocketMatches(dup_fd, req)) {
      found = dup_fd;
      break;
    }
    if (dup_fd >= 0) close(dup_fd);
  }
  closedir(dir);
  return found;
}

// Cancels `ctx` when the peer of `sock` hangs up. Owns `sock` (a duplicate) and its thread.
class HangupWatcher {
 public:
  HangupWatcher(int sock, net::ContextPtr ctx) : sock_(sock), wake_(eventfd(0, EFD_CLOEXEC)) {
    if (sock_ < 0 || wake_ < 0) return;
    thread_ = std::jthread([this, ctx = std::move(ctx)] {
      pollfd fds[2] = {{sock_, POLLRDHUP, 0}, {wake_, POLLIN, 0}};
      while (true) {
        const int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[1].revents) return;
        if (fds[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          ctx->Cancel();
          return;
        }
      }
    });
  }
  ~HangupWatcher() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!write(wake_, &one, sizeof(one));
      thread_.join();
    }
    if (wake_ >= 0) close(wake_);
    if (sock_ >= 0) close(sock_);
  }
  HangupWatcher(const HangupWatcher&) = delete;
  HangupWatcher& operator=(const HangupWatcher&) = delete;

 private:
  int sock_;
  int wake_;
  std::jthread thread_;
};

#endif  // _WIN32

class SinkWriter : public StreamWriter {
 public:
  SinkWriter(httplib::DataSink& sink, net::ContextPtr done) : sink_(sink), done_(std::move(done)) {}
  bool Write(std::string_view data) override {
    if (failed_ || done_->Done()) return false;
    pending_.append(data);
    return true;
  }
  bool Flush() override {
    if (failed_ || done_->Done()) return false;
    if (!pending_.empty()) {
      if (!sink_.write(pending_.data(), pending_.size())) {
        failed_ = true;
        done_->Cancel();
        return false;
      }
      pending_.clear();
    }
    return true;
  }
  const net::ContextPtr& Done() const override { return done_; }

 private:
  httplib::DataSink& sink_;
  net::ContextPtr done_;
  std::string pending_;
  bool failed_ = false;
};

// httplib's stop() does nothing until the listen loop has begun; closing the listening socket
// ourselves also ends a loop that has not started yet.
class StoppableServer : public httplib::Server {
 public:
  void StopNow() {
    const auto s = svr_sock_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) {
#ifdef _WIN32
      shutdown(s, SD_BOTH);
      closesocket(s);
#else
      shutdown(s, SHUT_RDWR);
      close(s);
#endif
    }
  }
};

bool IsFramingHeader(std::string_view name) {
  return EqualsIgnoreCaseAscii(name, "Content-Length") ||
         EqualsIgnoreCaseAscii(name, "Transfer-Encoding");
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  const std::string name = ToLowerAscii(HostName(host));
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

struct LoopbackHttpServer::Impl {
  Handler handler;
  LoopbackServerOptions options;
  std::atomic<int> streams{0};
  StoppableServer server;
  net::ContextPtr root = net::Context::WithCancel(net::Context::Background());
  std::jthread thread;
  std::mutex mu;
  int port = 0;
  bool stopped = false;

  void Serve(const httplib::Request& hreq, httplib::Response& hres, std::string body,
             bool body_cut) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    if (const size_t q = hreq.target.find('?'); q != std::string::npos) {
      req.query = hreq.target.substr(q + 1);
    }
    for (const auto& [k, v] : hreq.headers) req.headers.emplace_back(k, v);
    req.body = std::move(body);
    req.body_cut = body_cut;
    req.can_stream = true;

    Reply reply = handler(req);
    hres.status = reply.status;
    if (!reply.stream) {
      for (auto& [k, v] : reply.headers) {
        if (!IsFramingHeader(k)) hres.headers.emplace(k, v);
      }
      hres.body = std::move(reply.body);
      return;
    }
    std::string content_type(HeaderValue(reply.headers, "Content-Type"));
    for (auto& [k, v] : reply.headers) {
      if (!IsFramingHeader(k) && !EqualsIgnoreCaseAscii(k, "Content-Type")) {
        hres.headers.emplace(k, v);
      }
    }
    if (streams.fetch_add(1) >= options.max_streams) {
      streams.fetch_sub(1);
      hres.status = 503;
      hres.headers.clear();
      hres.set_content("too many open streams\n", "text/plain; charset=utf-8");
      return;
    }
    // Released when httplib drops the provider, whether or not the stream ever ran.
    std::shared_ptr<void> slot(nullptr, [this](void*) { streams.fetch_sub(1); });
    net::ContextPtr done = net::Context::WithCancel(root);
    auto stream = std::move(reply.stream);
    hres.set_chunked_content_provider(
        content_type, [stream, done, slot, hreq_copy = hreq](size_t, httplib::DataSink& sink) {
          HangupWatcher watcher(DupConnectionSocket(hreq_copy), done);
          SinkWriter writer(sink, done);
          stream(writer);
          done->Cancel();
          sink.done();
          return true;
        });
  }
};

LoopbackHttpServer::LoopbackHttpServer(Handler handler, LoopbackServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  auto& srv = impl_->server;
  Impl* impl = impl_.get();
  const int workers = std::max(1, impl->options.workers);
  srv.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  // httplib compares this with Content-Length only; the body reader below counts the rest.
  srv.set_payload_max_length(impl->options.body_cap);
  // Short, so that Stop() does not wait long for idle keep-alive connections.
  srv.set_keep_alive_timeout(1);
  // Small replies and stream frames must not wait for the peer's delayed acknowledgement.
  srv.set_tcp_nodelay(true);
  srv.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    const bool host_ok = IsLoopbackHost(req.get_header_value("Host"));
    const bool origin_ok =
        !req.has_header("Origin") || IsOwnOrigin(req.get_header_value("Origin"), impl->port);
    bool token_ok = true;
    const auto& o = impl->options;
    if (!o.token.empty() && StartsWith(req.path, o.token_prefix)) {
      const std::string header(kAccessTokenHeader), param(kAccessTokenParam);
      token_ok =
          (req.has_header(header.c_str()) &&
           SameSecret(req.get_header_value(header.c_str()), o.token)) ||
          (req.has_param(param.c_str()) && SameSecret(req.get_param_value(param.c_str()), o.token));
    }
    if (host_ok && origin_ok && token_ok) return httplib::Server::HandlerResponse::Unhandled;
    res.status = 403;
    res.set_content(kForbidden, "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });

  // Every path and every method reaches the handler, which does its own routing.
  const std::string any = "[\\s\\S]*";
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res, req.body.substr(0, kMaxRequestBodyBytes),
                req.body.size() > kMaxRequestBodyBytes);
  };
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    std::string body;
    // A chunked or length-less body is not bounded by httplib; count it here, in bytes and in
    // time, so that neither a huge nor a trickling upload holds a worker for long.
    const auto deadline = std::chrono::steady_clock::now() + impl->options.body_deadline;
    size_t total = 0;
    bool cut = false;
    int refusal = 0;
    auto within_bounds = [&](size_t len) {
      total += len;
      if (total > impl->options.body_cap) {
        refusal = 413;
      } else if (std::chrono::steady_clock::now() > deadline) {
        refusal = 408;
      }
      return refusal == 0;
    };
    // Read to the end so the connection stays usable, keeping only what the bridge reads.
    auto keep = [&](const char* data, size_t len) {
      if (!within_bounds(len)) return false;
      const size_t room = kMaxRequestBodyBytes - body.size();
      if (len > room) cut = true;
      body.append(data, std::min(len, room));
      return true;
    };
    bool read_ok = false;
    if (req.is_multipart_form_data()) {
      read_ok = reader([](const httplib::MultipartFormData&) { return true; },
                       [&](const char*, size_t len) { return within_bounds(len); });
    } else {
      read_ok = reader(keep);
    }
    // httplib itself refuses a declared length over the cap (413) and a malformed body (400).
    if (refusal == 0 && !read_ok) refusal = res.status == 413 ? 413 : 400;
    if (refusal != 0) {
      // The rest of the body may still be on the wire: this connection cannot carry another
      // request.
      res.status = refusal;
      res.set_header("Connection", "close");
      res.set_content(refusal == 413   ? "request body too large\n"
                      : refusal == 408 ? "request body too slow\n"
                                       : "malformed request body\n",
                      "text/plain; charset=utf-8");
      return;
    }
    impl->Serve(req, res, std::move(body), cut);
  };
  srv.Get(any, plain);
  srv.Options(any, plain);
  srv.Post(any, with_body);
  srv.Put(any, with_body);
  srv.Patch(any, with_body);
  srv.Delete(any, with_body);
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

Result<int> LoopbackHttpServer::Start(int port) {
  std::lock_guard lock(impl_->mu);
  if (impl_->thread.joinable() || impl_->stopped) return Fail("httpserver: already started");
  int bound = 0;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (impl_->server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  } else {
    bound = -1;
  }
  if (bound <= 0) return Fail(StrFormat("httpserver: cannot bind 127.0.0.1:%d", port));
  impl_->port = bound;
  impl_->thread = std::jthread([impl = impl_.get()] { impl->server.listen_after_bind(); });
  return bound;
}

void LoopbackHttpServer::Stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  // Streams first: their tasks must end before the server waits for its workers.
  impl_->root->Cancel();
  impl_->server.StopNow();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackHttpServer::Port() const { return impl_->port; }

}  // namespace lodestel::bridge
