// bridge: transport-neutral HTTP request and reply shapes shared by the middleware, the static
// file server and every transport that carries them (the desktop shell's scheme handler, the
// devserver and the test servers).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/context.h"

namespace lodestel::bridge {

// Header lines in order; names compare without regard to case, a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// First value of `name`; empty when absent.
std::string_view HeaderValue(const Headers& h, std::string_view name);
// Removes every line named `name`.
void RemoveHeader(Headers& h, std::string_view name);
// Replaces every line named `name` by one line with `value`.
void SetHeader(Headers& h, std::string_view name, std::string value);

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // percent-decoded, without the query
  std::string query;   // raw query string, without "?"
  Headers headers;
  // A transport may stop reading the body once it holds more than kMaxRequestBodyBytes; the
  // bridge never decodes further.
  std::string body;
  // The transport did not deliver the whole body (it stopped at its limit or the read failed).
  // A body longer than kMaxRequestBodyBytes counts as cut too.
  bool body_cut = false;
  // The transport can deliver a reply in flushed parts (Reply::stream).
  bool can_stream = false;
};

// The body of a request the bridge reads at most.
inline constexpr size_t kMaxRequestBodyBytes = 128 * 1024;

// Writes a streamed reply body. Used from the request's own task only.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Appends to the reply; false once the client has gone.
  virtual bool Write(std::string_view data) = 0;
  // Sends everything written so far at once; false once the client has gone.
  virtual bool Flush() = 0;
  // Cancelled when the client goes away or the transport shuts down.
  virtual const net::ContextPtr& Done() const = 0;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the transport sends the status and headers, then runs `stream` on the request's
  // task and relays each flush as it happens; `body` is ignored. Only returned for requests
  // with can_stream.
  std::function<void(StreamWriter&)> stream;
};

using Handler = std::function<Reply(const Request&)>;

// "text/plain" reply with the message and a line feed, as every bridge error is sent.
Reply ErrorReply(int status, std::string_view message);
inline constexpr std::string_view kMsgNotFound = "404 page not found";
inline constexpr std::string_view kMsgMethodNotAllowed = "method not allowed";
inline constexpr std::string_view kMsgStreamingUnsupported = "streaming unsupported";
inline constexpr std::string_view kMsgBodyTooLarge = "request body too large";

// First value of `key` in a raw query string, percent-decoded ("+" is a space); empty when
// absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);
// Percent-decoding; malformed escapes are kept as they are. With plus_as_space, "+" becomes " ".
std::string PercentDecode(std::string_view s, bool plus_as_space);

}  // namespace lodestel::bridge
