// net: the HTTP(S) client behind every outgoing request: a whole-request time limit, a connection
// pool of its own, an explicit proxy choice, optional redirects, body read limits that cut
// silently, TLS 1.2+ with verification, and cancellation through a Context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/context.h"

namespace lodestel::net {

// An ordered list of header fields with case-insensitive names.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  // Replaces every field of that name by one field.
  void Set(std::string name, std::string value);
  // Appends a field, keeping others of the same name.
  void Add(std::string name, std::string value);
  void Remove(std::string_view name);

  // The first value of that name, or "" when absent.
  std::string Get(std::string_view name) const;
  // The first value of that name, or nullopt when absent (an empty value is present).
  std::optional<std::string> Find(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

enum class ProxyMode {
  // Straight to the server; every proxy setting of the system and the environment
  // (http_proxy, https_proxy, all_proxy, no_proxy...) is ignored.
  kDirect,
  // Through the HTTP proxy at ClientOptions::proxy_url (HTTPS goes through CONNECT). Only a
  // loopback proxy is accepted ("http://127.0.0.1:<port>", "http://localhost:<port>",
  // "http://[::1]:<port>"); any other value silently leaves the client direct.
  kHttpProxy,
  // Whatever the environment says (http_proxy and friends), as a default client would do.
  kEnvironment,
};

struct PoolOptions {
  // Idle kept-alive connections kept in total; more are closed oldest first. 0: four per request
  // in flight.
  int max_idle_total = 100;
  // Idle connections per host. Advisory: the pool enforces only the total and the idle time.
  int max_idle_per_host = 2;
  // Idle connections older than this are closed instead of reused.
  std::chrono::seconds idle_timeout{90};
};

struct ClientOptions {
  // Limit for a whole request: connecting, TLS, redirects, headers and the body (for Stream, the
  // whole streaming). Zero means no limit of the client's own; the context still applies, and
  // the shorter of the two wins.
  std::chrono::milliseconds timeout{0};
  PoolOptions pool;
  ProxyMode proxy = ProxyMode::kDirect;
  std::string proxy_url;  // kHttpProxy only
  bool follow_redirects = true;
  int max_redirects = 10;
  // A PEM file of CA certificates trusted in addition to the system's (tests use it for the
  // loopback mirror's CA). Empty: the system store only.
  std::string extra_ca_file;
  // The system store itself: a PEM bundle used instead of libcurl's built-in one (on Debian
  // /etc/ssl/certs/ca-certificates.crt, which the ca-certificates package provides; on Windows
  // the system's root certificates). Empty: the built-in one. Tests name a missing file here to
  // see a system without a store.
  std::string system_ca_file;
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  Headers headers;
  std::string body;  // sent when non-empty (or always for POST/PUT/PATCH)
  // Bytes of body read at most; a longer body is cut there without error (Response::truncated
  // tells). nullopt: no limit.
  std::optional<std::uint64_t> max_body_bytes;

  static Request Get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;                  // empty for Stream: the body went to the handler
  std::int64_t content_length = -1;  // from Content-Length; -1 when unknown
  bool truncated = false;            // the body was cut at max_body_bytes
  std::string url;                   // final URL after redirects
};

// Callbacks of a streaming request; both run on the calling thread, one after the other.
struct StreamHandler {
  // Once, when status and headers are known (with the first body bytes, or at the end of a
  // response without body) and before any body chunk. An error stops the
  // transfer (no body is read) and is returned by Stream. May be empty.
  std::function<Status(const Response& head)> on_head;
  // Each body chunk, at most chunk_size bytes, in order. An error stops the transfer and is
  // returned by Stream.
  std::function<Status(std::string_view chunk)> on_chunk;
  std::size_t chunk_size = 32768;
};

// Safe for concurrent use from any number of threads. Copies share one pool: the client is a
// handle. Requests keep the pool alive, so a client may be dropped while its requests finish.
//
// Errors: a request that cannot be built fails with a message naming the URL; a transport failure
// reads `<Method> "<url>": <reason>`. A cancelled context gives an error of kind kCancelled, a
// passed deadline or the client's own limit kind kTimeout, a system certificate store that is
// missing or unreadable kind kNoCertStore. A status code is never an error.
class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = default;
  HttpClient& operator=(const HttpClient&) = default;

  const ClientOptions& options() const;

  // Sends the request and reads the body (up to max_body_bytes) into Response::body.
  Result<Response> Do(const ContextPtr& ctx, const Request& req) const;
  Result<Response> Get(const ContextPtr& ctx, std::string url,
                       std::optional<std::uint64_t> max_body_bytes = std::nullopt) const;

  // Sends the request and hands the body to `handler` as it arrives (up to max_body_bytes).
  // Returns the head (status, headers, content length, truncated) once the body has ended.
  Result<Response> Stream(const ContextPtr& ctx, const Request& req,
                          const StreamHandler& handler) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

using HttpClientPtr = std::shared_ptr<HttpClient>;

}  // namespace lodestel::net
