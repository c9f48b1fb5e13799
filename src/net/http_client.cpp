#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/file_util.h"
#include "base/strings.h"

namespace lodestel::net {

// ---------------------------------------------------------------------------------------------
// Headers

Headers::Headers(std::initializer_list<std::pair<std::string, std::string>> fields)
    : fields_(fields) {}

void Headers::Set(std::string name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return EqualsIgnoreCaseAscii(f.first, name); });
}

std::optional<std::string> Headers::Find(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCaseAscii(n, name)) return v;
  }
  return std::nullopt;
}

std::string Headers::Get(std::string_view name) const { return Find(name).value_or(""); }

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (EqualsIgnoreCaseAscii(n, name)) out.push_back(v);
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes a streaming transfer buffers ahead of its consumer before the transfer pauses.
constexpr std::size_t kStreamHighWater = 256 * 1024;
// Longest single wait of the transfer loop when curl names no timer; wake-ups end it earlier.
constexpr int kIdlePollMs = 60'000;
constexpr int kActivePollCapMs = 1000;

void EnsureCurlGlobal() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "Get", "Post": the way transport errors name the method.
std::string MethodLabel(std::string_view method) {
  std::string s = ToLowerAscii(method);
  if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string ErrorPrefix(std::string_view method, std::string_view url) {
  return MethodLabel(method) + " \"" + std::string(url) + "\": ";
}

bool IsLoopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" || host == "::1";
}

// Returns the proxy URL when it is a well-formed loopback HTTP proxy, else "".
std::string ValidLoopbackProxy(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, 0);
    if (scheme && host && port && std::string_view(scheme) == "http" && IsLoopbackHost(host)) {
      out = url;
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// Empty on success, else the reason the URL cannot be requested.
std::string CheckRequestUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "out of memory";
  std::string err;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    err = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    std::string s = scheme ? scheme : "";
    curl_free(scheme);
    if (s != "http" && s != "https") err = "unsupported protocol scheme \"" + s + "\"";
  }
  curl_url_cleanup(u);
  return err;
}

// Where a redirect leads: the absolute target and its origin.
struct RedirectTarget {
  std::string url;
  std::string scheme;
  std::string host;
  std::string port;
};

// Resolves `location` against `base` (a relative reference is allowed); nullopt when either is
// not a usable http(s) URL.
std::optional<RedirectTarget> ResolveRedirect(const std::string& base,
                                              const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<RedirectTarget> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart what, unsigned flags) {
      char* v = nullptr;
      std::string s;
      if (curl_url_get(u, what, &v, flags) == CURLUE_OK && v != nullptr) s = v;
      curl_free(v);
      return s;
    };
    RedirectTarget t{part(CURLUPART_URL, 0), ToLowerAscii(part(CURLUPART_SCHEME, 0)),
                     ToLowerAscii(part(CURLUPART_HOST, 0)),
                     part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    if ((t.scheme == "http" || t.scheme == "https") && !t.host.empty()) out = std::move(t);
  }
  curl_url_cleanup(u);
  return out;
}

bool SameOrigin(const RedirectTarget& a, const RedirectTarget& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

std::string ToUpperMethod(std::string m) {
  for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return m;
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Certificates trusted on top of the system store, parsed once per client.
class ExtraCa {
 public:
  static Result<std::shared_ptr<ExtraCa>> Load(const std::string& path) {
    // Read through a wide path on Windows; the text is parsed from memory.
    auto text = ReadFile(PathFromUtf8(path));
    if (!text) return Fail("open CA file " + path + ": cannot read");
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(text->data(), static_cast<int>(text->size())), &BIO_free);
    if (!bio) return Fail("CA file " + path + ": out of memory");
    auto ca = std::make_shared<ExtraCa>();
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      ca->certs_.push_back(cert);
    }
    ERR_clear_error();  // the read loop ends on an expected "no start line"
    if (ca->certs_.empty()) return Fail("CA file " + path + ": no PEM certificate");
    return ca;
  }
  ~ExtraCa() {
    for (X509* c : certs_) X509_free(c);
  }
  void AddTo(SSL_CTX* ctx) const {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* c : certs_) X509_STORE_add_cert(store, c);  // a duplicate is harmless
    ERR_clear_error();
  }

 private:
  std::vector<X509*> certs_;
};

CURLcode SslCtxCallback(CURL*, void* ssl_ctx, void* userptr) {
  static_cast<const ExtraCa*>(userptr)->AddTo(static_cast<SSL_CTX*>(ssl_ctx));
  return CURLE_OK;
}

// One request in flight. The caller's thread sets it up and consumes its body; the client's
// transfer thread drives curl. Fields under `mu` are shared; the rest belong to one side.
struct Transfer {
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Set before submission, read-only afterwards.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string method;
  std::string url;
  std::string body;
  std::optional<std::uint64_t> limit;
  bool streaming = false;
  std::optional<Clock::time_point> deadline;
  bool deadline_is_context = false;  // the context's deadline comes before the client's limit
  std::chrono::milliseconds client_timeout{0};
  char errbuf[CURL_ERROR_SIZE] = {};

  bool follows_redirects = false;  // a redirect of this transfer is going to be followed

  // Transfer thread only (curl callbacks).
  Headers cur_headers;
  int cur_status = 0;
  std::uint64_t received = 0;

  std::mutex mu;
  std::condition_variable cv;
  bool head_ready = false;
  Response head;
  std::string pending;  // body bytes not yet handed to the caller
  bool paused = false;
  bool resume_requested = false;
  bool truncated = false;
  std::optional<Error> abort;  // asked by the caller, a cancellation or the deadline
  bool done = false;
  std::optional<Error> error;

  void BuildHeadLocked() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    head.status = static_cast<int>(code);
    head.headers = cur_headers;
    curl_off_t cl = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) != CURLE_OK) cl = -1;
    head.content_length = cl >= 0 ? static_cast<std::int64_t>(cl) : -1;
    char* eff = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &eff);
    head.url = eff ? eff : url;
    head_ready = true;
  }
};

size_t OnHeaderLine(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (StartsWith(line, "HTTP/")) {
    t->cur_headers = Headers();  // a new response: an interim one or a redirect came before
    t->cur_status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
      std::string_view code = line.substr(sp + 1, 3);
      if (std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        t->cur_status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
  } else if (line.empty() && t->follows_redirects && IsRedirectStatus(t->cur_status) &&
             t->cur_headers.Has("Location")) {
    // The end of a redirect's head, before anything follows it: leaving TLS for plain HTTP
    // would hand the rest of the exchange to anyone on the path.
    char* eff = nullptr;
    curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &eff);
    const std::string here = eff ? eff : t->url;
    auto target = ResolveRedirect(here, t->cur_headers.Get("Location"));
    if (target && target->scheme == "http" && ToLowerAscii(here.substr(0, 8)) == "https://") {
      std::lock_guard lock(t->mu);
      if (!t->abort) {
        t->abort = Error(ErrorPrefix(t->method, t->url) +
                         "refusing a redirect from https to http (" + target->url + ")");
      }
      return 0;
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->cur_headers.Add(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t len = size * n;
  std::lock_guard lock(t->mu);
  if (t->abort) return 0;
  if (!t->head_ready) t->BuildHeadLocked();
  if (t->streaming && t->pending.size() >= kStreamHighWater) {
    t->paused = true;  // curl keeps this data and hands it again after the resume
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t take = len;
  if (t->limit) {
    std::uint64_t room = *t->limit - t->received;
    if (take > room) {
      take = static_cast<size_t>(room);
      t->truncated = true;
    }
  }
  t->pending.append(data, take);
  t->received += take;
  t->cv.notify_all();
  // Stopping short ends the transfer; Finish treats that as success when the limit was hit.
  return t->truncated ? 0 : len;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Impl: one curl multi handle (hence one connection pool) and the thread that drives it.

class HttpClient::Impl : public std::enable_shared_from_this<HttpClient::Impl> {
 public:
  explicit Impl(ClientOptions options) : options_(std::move(options)) {
    EnsureCurlGlobal();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS,
                      static_cast<long>(std::max(0, options_.pool.max_idle_total)));
    if (options_.proxy == ProxyMode::kHttpProxy) {
      proxy_url_ = ValidLoopbackProxy(options_.proxy_url);
    }
    if (!options_.extra_ca_file.empty()) {
      auto ca = ExtraCa::Load(options_.extra_ca_file);
      if (ca) {
        extra_ca_ = *ca;
      } else {
        ca_error_ = ca.error();
      }
    }
  }

  ~Impl() {
    if (worker_.joinable()) {
      worker_.request_stop();
      curl_multi_wakeup(multi_);
      worker_.join();
    }
    curl_multi_cleanup(multi_);
  }

  const ClientOptions& options() const { return options_; }

  Result<Response> Perform(const ContextPtr& ctx, const Request& req, const StreamHandler* handler);

 private:
  // One exchange. With `hold_redirects`, curl does not follow a redirect and its reply is not
  // handed to `handler`: Perform follows it itself.
  Result<Response> PerformOnce(const ContextPtr& ctx, const Request& req,
                               const StreamHandler* handler, bool hold_redirects);
  Result<std::shared_ptr<Transfer>> Prepare(const ContextPtr& ctx, const Request& req,
                                            bool streaming, bool hold_redirects);
  void Submit(std::shared_ptr<Transfer> t);
  void Wake() { curl_multi_wakeup(multi_); }
  void Loop(std::stop_token st);
  void Service(std::vector<std::shared_ptr<Transfer>>& active);
  void Finish(std::vector<std::shared_ptr<Transfer>>& active, CURL* easy, CURLcode rc);
  // Asks the transfer thread to stop `t` with `err` (the first reason wins).
  void Abort(Transfer& t, Error err) {
    {
      std::lock_guard lock(t.mu);
      if (t.done || t.abort) return;
      t.abort = std::move(err);
    }
    Wake();
  }

  const ClientOptions options_;
  CURLM* multi_ = nullptr;
  std::string proxy_url_;  // valid loopback proxy, or "" for direct
  std::shared_ptr<ExtraCa> extra_ca_;
  std::optional<Error> ca_error_;

  std::mutex mu_;
  std::vector<std::shared_ptr<Transfer>> incoming_;
  std::jthread worker_;
};

Result<std::shared_ptr<Transfer>> HttpClient::Impl::Prepare(const ContextPtr& ctx,
                                                            const Request& req, bool streaming,
                                                            bool hold_redirects) {
  if (ca_error_)
    return Fail(Error::Wrap(ErrorPrefix(req.method, req.url) + ca_error_->message(), *ca_error_));
  std::string method = req.method.empty() ? "GET" : req.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (std::string why = CheckRequestUrl(req.url); !why.empty()) {
    return Fail("parse \"" + req.url + "\": " + why);
  }

  auto t = std::make_shared<Transfer>();
  t->method = method;
  t->url = req.url;
  t->body = req.body;
  t->limit = req.max_body_bytes;
  t->streaming = streaming;
  t->client_timeout = options_.timeout;
  if (options_.timeout.count() > 0) t->deadline = Clock::now() + options_.timeout;
  if (auto cd = ctx->Deadline(); cd && (!t->deadline || *cd <= *t->deadline)) {
    t->deadline = cd;
    t->deadline_is_context = true;
  }

  CURL* e = curl_easy_init();
  if (e == nullptr) return Fail(ErrorPrefix(method, req.url) + "cannot create transfer");
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  t->follows_redirects = options_.follow_redirects;
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION,
                   options_.follow_redirects && !hold_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(options_.max_redirects));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.system_ca_file.empty()) {
    // In place of the system's store, not beside it: the bundle alone decides.
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.system_ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  } else {
#ifdef _WIN32
    // OpenSSL has no store of its own on Windows: trust the system's root certificates.
    curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  curl_easy_setopt(
      e, CURLOPT_MAXAGE_CONN,
      static_cast<long>(std::max<std::int64_t>(1, options_.pool.idle_timeout.count())));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  if (extra_ca_) {
    // A cached CA store would be shared with transfers that must not see these certificates.
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &SslCtxCallback);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, extra_ca_.get());
  }

  switch (options_.proxy) {
    case ProxyMode::kEnvironment:
      break;  // curl reads http_proxy and friends
    case ProxyMode::kHttpProxy:
      if (!proxy_url_.empty()) {
        curl_easy_setopt(e, CURLOPT_PROXY, proxy_url_.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");  // even loopback targets go through it
        break;
      }
      [[fallthrough]];
    case ProxyMode::kDirect:
      // An empty proxy disables the environment's; "*" also overrides no_proxy handling.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
      curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
      break;
  }

  const bool sends_body =
      !t->body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || sends_body) {
    if (sends_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    }
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  }

  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    if (curl_slist* n = curl_slist_append(list, line.c_str())) list = n;
  };
  for (const auto& [name, value] : req.headers.fields()) {
    // "Name;" is curl's way of sending a header with an empty value.
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  append("Expect:");
  if (sends_body && !req.headers.Has("Content-Type")) append("Content-Type:");
  t->header_list = list;
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  return t;
}

void HttpClient::Impl::Submit(std::shared_ptr<Transfer> t) {
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(t));
    if (!worker_.joinable()) {
      worker_ = std::jthread([this](std::stop_token st) { Loop(st); });
    }
  }
  Wake();
}

Result<Response> HttpClient::Impl::Perform(const ContextPtr& ctx, const Request& req,
                                           const StreamHandler* handler) {
  // curl repeats every header we add (a diagnostic token, say) to whatever host a redirect
  // names. With headers of our own the redirects are followed here, and the headers go only to
  // the origin they were meant for.
  if (!options_.follow_redirects || req.headers.empty()) {
    return PerformOnce(ctx, req, handler, false);
  }
  const auto origin = ResolveRedirect(req.url, req.url);
  Request cur = req;
  for (int hops = 0;; ++hops) {
    const bool ours = !cur.headers.empty();
    auto r = PerformOnce(ctx, cur, handler, ours);
    if (!ours || !r || !IsRedirectStatus(r->status) || !r->headers.Has("Location")) return r;
    if (hops >= options_.max_redirects) {
      return Fail(ErrorPrefix(req.method.empty() ? "GET" : req.method, req.url) + "stopped after " +
                  std::to_string(options_.max_redirects) + " redirects");
    }
    auto target = ResolveRedirect(r->url, r->headers.Get("Location"));
    if (!target) {
      return Fail(ErrorPrefix(req.method.empty() ? "GET" : req.method, req.url) +
                  "redirect to an unusable location \"" + r->headers.Get("Location") + "\"");
    }
    if (!origin || !SameOrigin(*origin, *target)) cur.headers = Headers();
    // As browsers and curl do: 303, and 301/302 after a POST, continue as a GET without body.
    std::string method = cur.method.empty() ? "GET" : ToUpperMethod(cur.method);
    if (r->status == 303 || ((r->status == 301 || r->status == 302) && method == "POST")) {
      if (method != "HEAD") cur.method = "GET";
      cur.body.clear();
    }
    cur.url = target->url;
  }
}

Result<Response> HttpClient::Impl::PerformOnce(const ContextPtr& ctx_in, const Request& req,
                                               const StreamHandler* handler, bool hold_redirects) {
  const ContextPtr& ctx = ctx_in ? ctx_in : Context::Background();
  if (auto err = ctx->Err()) {
    return Fail(Error::Wrap(
        ErrorPrefix(req.method.empty() ? "GET" : req.method, req.url) + err->message(), *err));
  }
  auto prepared = Prepare(ctx, req, handler != nullptr, hold_redirects);
  if (!prepared) return Fail(prepared.error());
  std::shared_ptr<Transfer> t = *prepared;
  auto self = shared_from_this();

  Submit(t);
  auto cb = ctx->OnCancel([self, t, ctx_weak = std::weak_ptr<Context>(ctx)] {
    Error why("context canceled", Error::Kind::kCancelled);
    if (auto c = ctx_weak.lock()) {
      if (auto e = c->Err()) why = *e;
    }
    self->Abort(*t, Error::Wrap(ErrorPrefix(t->method, t->url) + why.message(), why));
  });

  bool head_delivered = false;
  bool held_redirect = false;
  std::optional<Error> handler_error;
  std::string body;
  std::unique_lock lock(t->mu);
  while (true) {
    t->cv.wait(lock, [&] {
      return t->done || !t->pending.empty() ||
             (handler != nullptr && t->head_ready && !head_delivered);
    });
    if (handler == nullptr) {
      if (!t->pending.empty()) {
        if (body.empty()) {
          body.swap(t->pending);
        } else {
          body += t->pending;
          t->pending.clear();
        }
      }
      if (t->done) break;
      continue;
    }

    // Streaming: hand over what arrived, without holding the lock.
    if (t->head_ready && !head_delivered) {
      head_delivered = true;
      if (hold_redirects && IsRedirectStatus(t->head.status) && t->head.headers.Has("Location")) {
        held_redirect = true;  // Perform follows it; the caller sees only the final reply
        continue;
      }
      Response head = t->head;
      lock.unlock();
      Status st = handler->on_head ? handler->on_head(head) : Ok();
      lock.lock();
      if (!st) {
        handler_error = st.error();
        lock.unlock();
        Abort(*t, st.error());
        lock.lock();
        t->cv.wait(lock, [&] { return t->done; });
        break;
      }
      continue;
    }
    if (!t->pending.empty() && held_redirect) {
      t->pending.clear();
      if (t->paused) {
        t->paused = false;
        t->resume_requested = true;
        lock.unlock();
        Wake();
        lock.lock();
      }
      continue;
    }
    if (!t->pending.empty() && !handler_error) {
      std::string chunk;
      chunk.swap(t->pending);
      const bool resume = t->paused;
      if (resume) {
        t->paused = false;
        t->resume_requested = true;
      }
      lock.unlock();
      if (resume) Wake();
      const std::size_t step = std::max<std::size_t>(1, handler->chunk_size);
      for (std::size_t off = 0; off < chunk.size() && !handler_error; off += step) {
        if (!handler->on_chunk) continue;
        Status st = handler->on_chunk(std::string_view(chunk).substr(off, step));
        if (!st) handler_error = st.error();
      }
      if (handler_error) Abort(*t, *handler_error);
      lock.lock();
      if (handler_error) {
        t->cv.wait(lock, [&] { return t->done; });
        break;
      }
      continue;
    }
    if (t->done) break;
  }

  Response out = t->head;
  out.truncated = t->truncated;
  std::optional<Error> err = t->error;
  lock.unlock();
  ctx->RemoveCallback(cb);

  if (handler_error) return Fail(*handler_error);
  if (err) return Fail(*err);
  out.body = std::move(body);
  return out;
}

void HttpClient::Impl::Loop(std::stop_token st) {
  std::vector<std::shared_ptr<Transfer>> active;
  while (!st.stop_requested()) {
    {
      std::lock_guard lock(mu_);
      for (auto& t : incoming_) {
        curl_multi_add_handle(multi_, t->easy);
        active.push_back(std::move(t));
      }
      incoming_.clear();
    }
    Service(active);

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) Finish(active, msg->easy_handle, msg->data.result);
    }

    long curl_ms = -1;
    curl_multi_timeout(multi_, &curl_ms);
    int wait_ms = active.empty() ? kIdlePollMs : kActivePollCapMs;
    if (curl_ms >= 0) wait_ms = static_cast<int>(std::min<long>(wait_ms, curl_ms));
    const auto now = Clock::now();
    for (const auto& t : active) {
      if (!t->deadline) continue;
      auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(*t->deadline - now).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left_ms, 0, wait_ms));
    }
    if (wait_ms > 0) curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
  for (auto& t : active) curl_multi_remove_handle(multi_, t->easy);
}

// Applies aborts, deadlines and resumes to the transfers in flight.
void HttpClient::Impl::Service(std::vector<std::shared_ptr<Transfer>>& active) {
  const auto now = Clock::now();
  for (auto it = active.begin(); it != active.end();) {
    Transfer& t = **it;
    std::unique_lock lock(t.mu);
    if (!t.abort && t.deadline && now >= *t.deadline) {
      if (t.deadline_is_context) {
        Error cause("context deadline exceeded", Error::Kind::kTimeout);
        t.abort = Error::Wrap(ErrorPrefix(t.method, t.url) + cause.message(), cause);
      } else {
        t.abort = Error(ErrorPrefix(t.method, t.url) + "client timeout of " +
                            std::to_string(t.client_timeout.count()) + " ms exceeded",
                        Error::Kind::kTimeout);
      }
    }
    if (t.abort) {
      t.error = t.abort;
      t.done = true;
      t.cv.notify_all();
      lock.unlock();
      curl_multi_remove_handle(multi_, t.easy);
      it = active.erase(it);
      continue;
    }
    if (t.resume_requested) {
      t.resume_requested = false;
      lock.unlock();
      curl_easy_pause(t.easy, CURLPAUSE_CONT);  // may call OnBody at once
    }
    ++it;
  }
}

void HttpClient::Impl::Finish(std::vector<std::shared_ptr<Transfer>>& active, CURL* easy,
                              CURLcode rc) {
  auto it =
      std::find_if(active.begin(), active.end(), [&](const auto& t) { return t->easy == easy; });
  if (it == active.end()) return;
  std::shared_ptr<Transfer> t = *it;
  active.erase(it);
  curl_multi_remove_handle(multi_, easy);

  std::lock_guard lock(t->mu);
  const bool ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t->truncated && !t->abort);
  if (ok) {
    if (!t->head_ready) t->BuildHeadLocked();
  } else if (t->abort) {
    t->error = t->abort;
  } else {
    std::string why = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    Error::Kind kind = Error::Kind::kGeneric;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      kind = Error::Kind::kTimeout;
    } else if (rc == CURLE_SSL_CACERT_BADFILE) {
      // The store could not be loaded at all (curl names the file), as opposed to a peer that
      // failed verification against it: a missing package, not a hostile network.
      kind = Error::Kind::kNoCertStore;
      why = "no system certificate store: " + why;
    }
    t->error = Error(ErrorPrefix(t->method, t->url) + why, kind);
  }
  t->done = true;
  t->cv.notify_all();
}

// ---------------------------------------------------------------------------------------------
// HttpClient

HttpClient::HttpClient(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

HttpClient::~HttpClient() = default;

const ClientOptions& HttpClient::options() const { return impl_->options(); }

Result<Response> HttpClient::Do(const ContextPtr& ctx, const Request& req) const {
  return impl_->Perform(ctx, req, nullptr);
}

Result<Response> HttpClient::Get(const ContextPtr& ctx, std::string url,
                                 std::optional<std::uint64_t> max_body_bytes) const {
  Request req = Request::Get(std::move(url));
  req.max_body_bytes = max_body_bytes;
  return impl_->Perform(ctx, req, nullptr);
}

Result<Response> HttpClient::Stream(const ContextPtr& ctx, const Request& req,
                                    const StreamHandler& handler) const {
  return impl_->Perform(ctx, req, &handler);
}

}  // namespace lodestel::net
