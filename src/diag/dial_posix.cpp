/*
 * Opens TCP connections and times bare TLS handshakes on POSIX, each bounded by a child context
 * that carries the caller's timeout. DialTCP splits the address and resolves it: numeric hosts are
 * resolved at once, names through glibc's getaddrinfo_a so the wait can stop at the deadline. It
 * then tries each address with a non-blocking connect. Every socket wait goes through WaitFd,
 * which polls the socket together with a CancelWaker eventfd and uses the context's remaining time
 * as poll's timeout. TLSHandshake dials first, then repeats SSL_connect, waiting in whichever
 * direction OpenSSL asks for, while SigpipeGuard holds SIGPIPE off.
 */
#include "diag/dial.h"
#include "diag/dial_internal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace lodestel::diag {

namespace {

using Clock = net::Context::Clock;

std::string ErrnoText(int err) { return std::strerror(err); }

Error ContextError(const net::ContextPtr& ctx) {
  // A context that is done but reports no error is treated as a passed deadline, with kTimeout as
  // its kind.
  if (auto e = ctx->Err()) return *e;
  return Error("context deadline exceeded", Error::Kind::kTimeout);
}

// An eventfd that becomes readable once the context is cancelled, so that poll() wakes for
// cancellation as it does for the socket. Deadlines are handled by poll()'s own timeout.
class CancelWaker {
 public:
  explicit CancelWaker(net::ContextPtr ctx) : ctx_(std::move(ctx)) {
    // If eventfd fails, no callback is registered and WaitFd polls the socket alone.
    fd_ = std::make_shared<Fd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (fd_->fd < 0) return;
    // The callback may still run after RemoveCallback; it keeps the descriptor open itself.
    id_ = ctx_->OnCancel([fd = fd_] {
      // Adding 1 to the counter makes the eventfd readable; nothing reads it back, so it stays
      // readable for the waker's lifetime.
      std::uint64_t one = 1;
      (void)!write(fd->fd, &one, sizeof one);
    });
  }
  ~CancelWaker() { ctx_->RemoveCallback(id_); }
  CancelWaker(const CancelWaker&) = delete;
  CancelWaker& operator=(const CancelWaker&) = delete;

  int fd() const { return fd_->fd; }

 private:
  // Shared between the waker and its cancel callback; the descriptor is closed when the last owner
  // drops it.
  struct Fd {
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
      if (fd >= 0) close(fd);
    }
    int fd;
  };
  net::ContextPtr ctx_;
  std::shared_ptr<Fd> fd_;
  net::Context::CallbackId id_ = 0;
};

// Waits until `fd` reports `events` (or an error/hang-up); fails once the context is done.
Status WaitFd(int fd, short events, const net::ContextPtr& ctx, const CancelWaker& waker) {
  while (true) {
    if (ctx->Done()) return Fail(ContextError(ctx));
    int timeout_ms = -1;
    if (auto left = ctx->Remaining()) {
      // Rounded up so that, for example, 0.4 ms left still waits 1 ms instead of returning at
      // once; capped because poll takes an int.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      timeout_ms = static_cast<int>(std::min<long long>(ms, INT_MAX));
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.fd(), POLLIN, 0}};
    const nfds_t n = waker.fd() >= 0 ? 2 : 1;
    int r = poll(fds, n, timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail("poll: " + ErrnoText(errno));
    }
    // Cancellation is checked before readiness, so it wins when both fire in the same poll.
    if (n == 2 && fds[1].revents != 0) return Fail(ContextError(ctx));
    // revents also carries POLLERR or POLLHUP, which were not requested; success here only means
    // the caller should look, and getsockopt or SSL then reports the error.
    if (fds[0].revents != 0) return Ok();
    // Timed out: the loop's check reports the deadline.
  }
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

std::vector<Address> CopyAddresses(const addrinfo* list) {
  std::vector<Address> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Entries too large for sockaddr_storage are skipped, so the list can come back empty.
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    a.family = ai->ai_family;
    out.push_back(a);
  }
  return out;
}

// One asynchronous name lookup. glibc's notification thread and the waiter each hold a
// reference, so whoever finishes last frees it, and an abandoned lookup cleans up after itself.
struct Lookup {
  // The request's ar_name and ar_service point into these strings, so they live in Lookup, which
  // may outlive Resolve.
  std::string host;
  std::string service;
  addrinfo hints{};
  gaicb cb{};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;

  ~Lookup() {
    if (cb.ar_result != nullptr) freeaddrinfo(cb.ar_result);
  }
};

void OnLookupDone(sigval v) {
  auto* ref = static_cast<std::shared_ptr<Lookup>*>(v.sival_ptr);
  {
    std::lock_guard lock((*ref)->mu);
    (*ref)->done = true;
  }
  (*ref)->cv.notify_all();
  delete ref;
}

Result<std::vector<Address>> Resolve(const net::ContextPtr& ctx, const std::string& host,
                                     int port) {
  const std::string service = std::to_string(port);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  if (internal::IsIPLiteral(host)) {
    // A numeric lookup answers at once without asking any resolver.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
      return Fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
    }
    std::vector<Address> out = CopyAddresses(res);
    freeaddrinfo(res);
    return out;
  }

  // getaddrinfo() itself cannot be interrupted; the asynchronous form lets the check give up at
  // its deadline while the lookup finishes in the background.
  auto lk = std::make_shared<Lookup>();
  lk->host = host;
  lk->service = service;
  lk->hints = hints;
  // The service is always a decimal port string.
  lk->hints.ai_flags = AI_NUMERICSERV;
  lk->cb.ar_name = lk->host.c_str();
  lk->cb.ar_service = lk->service.c_str();
  lk->cb.ar_request = &lk->hints;
  // A second reference, on the heap, for the notification thread, passed through sival_ptr and
  // deleted by OnLookupDone.
  auto* ref = new std::shared_ptr<Lookup>(lk);
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD;
  sev.sigev_notify_function = &OnLookupDone;
  sev.sigev_value.sival_ptr = ref;
  gaicb* list[1] = {&lk->cb};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &sev); rc != 0) {
    // Submission failed, so no notification will come and the reference is reclaimed here.
    delete ref;
    return Fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
  }

  // Cancellation wakes the wait below; the callback captures its own reference to the Lookup.
  auto cb_id = ctx->OnCancel([lk] {
    {
      std::lock_guard lock(lk->mu);
      lk->cancelled = true;
    }
    lk->cv.notify_all();
  });
  bool done;
  {
    std::unique_lock lock(lk->mu);
    auto ready = [&] { return lk->done || lk->cancelled; };
    if (auto deadline = ctx->Deadline()) {
      // At the deadline wait_until returns with neither flag set, so done stays false.
      lk->cv.wait_until(lock, *deadline, ready);
    } else {
      lk->cv.wait(lock, ready);
    }
    done = lk->done;
  }
  ctx->RemoveCallback(cb_id);
  if (!done) {
    // A request still queued is dropped and will never notify; one already running notifies
    // later and releases its own reference then.
    if (gai_cancel(&lk->cb) == EAI_CANCELED) delete ref;
    return Fail(
        Error::Wrap("lookup " + host + ": " + ContextError(ctx).message(), ContextError(ctx)));
  }
  // Once done, gai_error gives the lookup's result code.
  if (int rc = gai_error(&lk->cb); rc != 0) {
    return Fail(std::string("lookup ") + host + ": " + gai_strerror(rc));
  }
  std::vector<Address> out = CopyAddresses(lk->cb.ar_result);
  if (out.empty()) return Fail("lookup " + host + ": no addresses");
  return out;
}

Result<Socket> ConnectOne(const net::ContextPtr& ctx, const Address& a, const CancelWaker& waker) {
  // Non-blocking, so connect returns EINPROGRESS instead of blocking past the deadline.
  Socket s(socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.fd() < 0) return Fail("socket: " + ErrnoText(errno));
  if (connect(s.fd(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return s;
  if (errno != EINPROGRESS) return Fail(ErrnoText(errno));
  if (auto st = WaitFd(s.fd(), POLLOUT, ctx, waker); !st) return Fail(st.error());
  int soerr = 0;
  socklen_t len = sizeof soerr;
  // Once the socket is writable, SO_ERROR holds the connect outcome; if getsockopt itself fails,
  // its errno is reported.
  if (getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) return Fail(ErrnoText(soerr));
  return s;
}

// Keeps SIGPIPE from a write to a reset connection away from the process: blocked on this
// thread while the handshake runs, and a signal raised meanwhile is consumed.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending before the guard is left for the restored mask to deliver; only
    // one raised during the handshake is consumed.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        timespec zero{};
        (void)sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Result<Socket> DialTCP(const net::ContextPtr& parent, std::string_view addr,
                       std::chrono::milliseconds timeout) {
  const std::string prefix = "dial tcp " + std::string(addr) + ": ";
  // A null parent falls back to Background; the timeout covers resolution and every connect
  // attempt together.
  auto ctx = net::Context::WithTimeout(parent ? parent : net::Context::Background(), timeout);
  auto hp = SplitHostPort(addr);
  if (!hp) return Fail(Error::Wrap(prefix + hp.error().message(), hp.error()));
  auto addrs = Resolve(ctx, hp->first, hp->second);
  if (!addrs) return Fail(Error::Wrap(prefix + addrs.error().message(), addrs.error()));
  // Created after resolution and shared by all the connect attempts.
  CancelWaker waker(ctx);
  return internal::ConnectFirst(ctx, prefix, *addrs,
                                [&](const Address& a) { return ConnectOne(ctx, a, waker); });
}

Status TLSHandshake(const net::ContextPtr& parent, std::string_view addr,
                    std::string_view server_name, std::chrono::milliseconds timeout) {
  const std::string prefix = "tls handshake " + std::string(addr) + ": ";
  // DialTCP derives its own child from this context, so TCP and TLS share one budget: with 3500 ms
  // and a connect taking 1000 ms, the handshake has 2500 ms left.
  auto ctx = net::Context::WithTimeout(parent ? parent : net::Context::Background(), timeout);
  auto sock = DialTCP(ctx, addr, timeout);
  // DialTCP's error already carries its own "dial tcp" prefix.
  if (!sock) return Fail(sock.error());

  auto tls = internal::NewTlsClient(sock->fd(), server_name);
  if (!tls) return Fail(prefix + tls.error().message());
  SSL* ssl = tls->ssl.get();

  SigpipeGuard no_sigpipe;
  CancelWaker waker(ctx);
  while (true) {
    // Clearing both first means a failure reflects only this SSL_connect call.
    ERR_clear_error();
    errno = 0;
    int r = SSL_connect(ssl);
    if (r == 1) return Ok();
    int e = SSL_get_error(ssl, r);
    short events;
    if (e == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (e == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else if (e == SSL_ERROR_SYSCALL && errno != 0) {
      return Fail(prefix + ErrnoText(errno));
    } else {
      return Fail(prefix + internal::SslErrorText());
    }
    // Waits in the direction OpenSSL asked for, then loops to resume the handshake.
    if (auto st = WaitFd(sock->fd(), events, ctx, waker); !st) {
      return Fail(Error::Wrap(prefix + st.error().message(), st.error()));
    }
  }
}

}  // namespace lodestel::diag
