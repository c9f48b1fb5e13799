/*
 * Runs an HTTP or SOCKS5 proxy inbound. A listener thread accepts connections and gives each one a
 * thread of its own, keyed by a rising ID in connections_. Each connection thread parses its
 * handshake in ServeHTTP or ServeSOCKS, then hands the destination to Forward. Forward asks
 * CoreState for a route, dials, registers a TrackedConnection and relays bytes while counting
 * them. A finished thread records its ID in finished_ under mu_; the accept loop joins those
 * threads before adding the next connection, and Stop joins all that remain. The shared stop_
 * signal is passed to every wait, dial and relay.
 */
#include "proxy_server.h"

#include <chrono>
#include <cstdio>

#include "base/strings.h"

namespace lodestel::fakecore {

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kHandshakeTimeout{30000};
constexpr size_t kMaxHeadBytes = 64 * 1024;

// The UTC time, floored to whole seconds, as "YYYY-MM-DDTHH:MM:SSZ"; the time of day is the
// remainder left after flooring to days.
std::string NowRFC3339() {
  using namespace std::chrono;
  auto now = floor<seconds>(system_clock::now());
  auto day = floor<days>(now);
  year_month_day ymd(day);
  hh_mm_ss hms(now - day);
  return StrFormat("%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                   static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                   static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                   static_cast<int>(hms.seconds().count()));
}

// Splits "host:port" or "[v6]:port"; false when malformed.
bool SplitHostPort(std::string_view s, int default_port, std::string* host, int* port) {
  std::string_view h = s;
  std::string_view p;
  // In the bracketed form the host is what lies between '[' and the first ']', and anything after
  // the bracket must be ":" plus a port; "[::1]" alone keeps the default port.
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    h = s.substr(1, close - 1);
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
    }
  } else if (size_t colon = s.rfind(':'); colon != std::string_view::npos) {
    h = s.substr(0, colon);
    p = s.substr(colon + 1);
    // For example "::1:80" splits at the last colon into "::1" and "80", but the host still holds
    // a colon, so it is refused.
    if (h.find(':') != std::string_view::npos) return false;  // bare IPv6 needs brackets
  }
  if (h.empty()) return false;
  int value = default_port;
  // A trailing colon with no digits, as in "host:", is refused rather than falling back to the
  // default. More than five digits are refused before the loop, so value cannot overflow.
  if (!p.empty() || s.back() == ':') {
    if (p.empty() || p.size() > 5) return false;
    value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
  }
  // With default_port 0 a missing port fails here, so a CONNECT target must name one; "host:99999"
  // passes the digit loop and fails here.
  if (value <= 0 || value > 65535) return false;
  *host = std::string(h);
  *port = value;
  return true;
}

// Matches the header name before the first colon, trimmed and compared without regard to case; a
// line with no colon never matches.
bool HeaderIs(std::string_view line, std::string_view name) {
  size_t colon = line.find(':');
  return colon != std::string_view::npos &&
         EqualsIgnoreCaseAscii(TrimView(line.substr(0, colon)), name);
}

// Builds a complete reply that closes the connection, with the status text as its body: 400 gives
// the body "400 Bad Request\n" and Content-Length 16.
std::string SimpleResponse(int status, const char* reason) {
  std::string body = StrFormat("%d %s\n", status, reason);
  return StrFormat(
             "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\n"
             "Connection: close\r\n\r\n",
             status, reason, body.size()) +
         body;
}

}  // namespace

ProxyServer::ProxyServer(Kind kind, CoreState& state, const Knobs& knobs)
    : kind_(kind), state_(state), knobs_(knobs) {}

ProxyServer::~ProxyServer() { Stop(); }

// On failure listener_ is left as it was and the error is returned.
Status ProxyServer::Listen(const std::string& ip, int port) {
  auto fd = ListenTCP(ip, port);
  if (!fd) return Fail(fd.error());
  listener_ = std::move(*fd);
  return Ok();
}

void ProxyServer::Start() {
  // The loop waits on listener_, so Listen comes first.
  accept_thread_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
}

void ProxyServer::Stop() {
  // Raising stop_ first lets the accept wait, and the reads, dials and relays that share the
  // signal, return, which the joins below depend on.
  stop_.Raise();
  if (accept_thread_.joinable()) accept_thread_.join();
  // Threads are moved out under the lock and joined after it is released, because a connection
  // thread ending in Serve takes mu_ to add its ID to finished_.
  std::map<std::uint64_t, std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
    // These IDs name threads that are about to be joined here, so they are dropped.
    finished_.clear();
  }
  threads.clear();  // joins every connection thread; each ends on the stop signal
  // Closed only after the accept thread is joined, since the accept loop reads listener_.
  listener_.Reset();
}

// Called by the accept loop before each new connection, so finished threads are joined lazily,
// when the next client arrives.
void ProxyServer::ReapFinished() {
  // Filled under the lock; its destructor at the end of the function joins each moved thread.
  std::vector<std::jthread> done;
  {
    std::lock_guard lock(mu_);
    for (std::uint64_t id : finished_) {
      auto it = connections_.find(id);
      if (it != connections_.end()) {
        done.push_back(std::move(it->second));
        connections_.erase(it);
      }
    }
    finished_.clear();
  }
  // Joined outside the lock: a finishing thread still needs the lock to report itself.
}

void ProxyServer::AcceptLoop(std::stop_token) {
  for (;;) {
    // Any result but kOk ends the loop, which is what lets Stop join this thread.
    if (WaitAcceptable(listener_.get(), stop_) != IoResult::kOk) return;
    Fd c = Accept(listener_.get());
    // A failed accept is skipped and the loop waits again.
    if (!c.valid()) continue;
    ReapFinished();
    // The ID is taken and the thread stored under mu_. A connection that finishes at once still
    // waits for this lock before reporting its ID, so ReapFinished finds it in connections_.
    std::lock_guard lock(mu_);
    std::uint64_t id = next_id_++;
    connections_.emplace(
        id, std::jthread([this, fd = std::move(c), id]() mutable { Serve(std::move(fd), id); }));
  }
}

// The ID is reported only after the handler returns, so ReapFinished joins only threads whose work
// is done.
void ProxyServer::Serve(Fd client, std::uint64_t id) {
  if (kind_ == Kind::kHTTP) {
    ServeHTTP(std::move(client));
  } else {
    ServeSOCKS(std::move(client));
  }
  std::lock_guard lock(mu_);
  finished_.push_back(id);
}

void ProxyServer::Forward(NativeSocket client, const std::string& host, int port,
                          const std::string& early_upload, const std::function<bool()>& on_ready,
                          const std::function<void(Refusal)>& on_refused) {
  // The checks run in order: a reject rule, then a route naming an outbound that is missing, then
  // the loopback limit, then the dial. Each failure answers through on_refused, and nothing gets
  // tracked.
  RouteDecision route = state_.Route(host, port);
  if (route.reject) {
    on_refused(Refusal::kRejected);
    return;
  }
  if (route.missing) {
    // Logs the first chain entry as the name of the missing outbound.
    std::fprintf(stderr, "fakecore: outbound not found: %s\n", route.chains.front().c_str());
    on_refused(Refusal::kDialFailed);
    return;
  }
  // Unless allow_external is set, only loopback hosts are dialled.
  if (!knobs_.allow_external && !IsLoopbackHost(host)) {
    std::fprintf(stderr, "fakecore: refusing non-loopback destination %s:%d\n", host.c_str(), port);
    on_refused(Refusal::kNotLoopback);
    return;
  }
  // The dial uses the route's own timeout and is also given stop_.
  auto upstream = DialTCP(host, port, route.dial_timeout, stop_);
  if (!upstream) {
    // A timeout maps to kDialTimeout (504, or SOCKS code 6); any other dial error maps to
    // kDialFailed.
    on_refused(upstream.error().Is(Error::Kind::kTimeout) ? Refusal::kDialTimeout
                                                          : Refusal::kDialFailed);
    return;
  }

  // Tracked before the success reply goes out, so the connection is listed for its whole relay;
  // every path after Track reaches Untrack.
  auto conn = std::make_shared<TrackedConnection>();
  conn->id = state_.NewConnectionID();
  conn->inbound_type = kind_ == Kind::kHTTP ? "HTTP" : "SOCKS5";
  std::tie(conn->source_ip, conn->source_port) = PeerAddress(client);
  conn->host = host;
  conn->port = port;
  conn->chains = route.chains;
  conn->rule = route.rule;
  conn->start = NowRFC3339();
  conn->client_fd = client;
  conn->upstream_fd = upstream->get();
  state_.Track(conn);

  // The success reply goes to the client before any early bytes go upstream; for plain HTTP
  // on_ready writes nothing and returns true.
  bool ok = on_ready();
  if (ok && !early_upload.empty()) {
    ok = WriteAll(upstream->get(), early_upload, stop_, kHandshakeTimeout) == IoResult::kOk;
    // Early bytes are counted as upload, the same as relayed ones.
    if (ok) state_.CountUpload(*conn, early_upload.size());
  }
  if (ok) {
    // The counting lambdas capture conn by reference, which holds because conn lives until Forward
    // returns.
    Relay(
        client, upstream->get(), stop_, conn->interrupted,
        [&](size_t n) { state_.CountUpload(*conn, n); },
        [&](size_t n) { state_.CountDownload(*conn, n); });
  }
  state_.Untrack(conn->id);
}

void ProxyServer::ServeHTTP(Fd client) {
  std::string buf;
  size_t head_end = std::string::npos;
  char chunk[4096];
  // Reads until the blank line that ends the head. The size limit is checked only while no
  // terminator has been seen. A head refused with 431 is one still unterminated past 65536 bytes,
  // and one read can add up to 4096 bytes beyond that first.
  while (head_end == std::string::npos) {
    size_t got = 0;
    if (ReadSome(client.get(), chunk, sizeof(chunk), &got, stop_, kHandshakeTimeout) !=
        IoResult::kOk) {
      // A read result other than kOk drops the connection without a reply.
      return;
    }
    buf.append(chunk, got);
    head_end = buf.find("\r\n\r\n");
    if (head_end == std::string::npos && buf.size() > kMaxHeadBytes) {
      WriteAll(client.get(), SimpleResponse(431, "Request Header Fields Too Large"), stop_,
               kHandshakeTimeout);
      return;
    }
  }
  std::string head = buf.substr(0, head_end);
  // Bytes after the head, such as the start of a body or of tunnelled data, are sent upstream
  // after the head.
  std::string early = buf.substr(head_end + 4);
  std::vector<std::string> lines;
  // Splits on CRLF. The last piece has no CRLF, so lines holds at least one entry and
  // lines.front() below is valid.
  for (size_t pos = 0;;) {
    size_t eol = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
    if (eol == std::string::npos) break;
    pos = eol + 2;
  }
  std::vector<std::string> request_line = Split(lines.front(), ' ');
  auto bad_request = [&] {
    WriteAll(client.get(), SimpleResponse(400, "Bad Request"), stop_, kHandshakeTimeout);
  };
  if (request_line.size() != 3 || !StartsWith(request_line[2], "HTTP/1.")) return bad_request();
  const std::string& method = request_line[0];
  const std::string& target = request_line[1];

  // Maps refusals to statuses: 403 for a rule or loopback refusal, 504 for a dial timeout, 502 for
  // other dial failures.
  auto refused = [&](Refusal r) {
    switch (r) {
      case Refusal::kRejected:
      case Refusal::kNotLoopback:
        WriteAll(client.get(), SimpleResponse(403, "Forbidden"), stop_, kHandshakeTimeout);
        break;
      case Refusal::kDialTimeout:
        WriteAll(client.get(), SimpleResponse(504, "Gateway Timeout"), stop_, kHandshakeTimeout);
        break;
      case Refusal::kDialFailed:
        WriteAll(client.get(), SimpleResponse(502, "Bad Gateway"), stop_, kHandshakeTimeout);
        break;
    }
  };

  std::string host;
  int port = 0;
  // A CONNECT target has no default port: "host:443" gives port 443, while "host" alone is a bad
  // request.
  if (method == "CONNECT") {
    if (!SplitHostPort(target, 0, &host, &port)) return bad_request();
    Forward(
        client.get(), host, port, early,
        [&] {
          // Only a successful write of this line lets Forward start relaying.
          return WriteAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n", stop_,
                          kHandshakeTimeout) == IoResult::kOk;
        },
        refused);
    return;
  }

  // A plain request names the absolute URL; it goes upstream in origin form, one request per
  // connection.
  if (target.size() < 7 || !EqualsIgnoreCaseAscii(target.substr(0, 7), "http://")) {
    return bad_request();
  }
  std::string rest = target.substr(7);
  size_t path_start = rest.find_first_of("/?");
  std::string authority = rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : rest.substr(path_start);
  if (!path.empty() && path.front() == '?') path.insert(0, "/");
  if (!SplitHostPort(authority, 80, &host, &port)) return bad_request();

  // The client's HTTP version is kept in the rewritten request line.
  std::string upstream_head = method + " " + path + " " + request_line[2] + "\r\n";
  bool has_host = false;
  // Proxy and hop-by-hop headers are dropped and the rest pass through in order; a Host header is
  // added from the authority only when the client sent none.
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (HeaderIs(line, "Proxy-Connection") || HeaderIs(line, "Proxy-Authorization") ||
        HeaderIs(line, "Connection") || HeaderIs(line, "Keep-Alive")) {
      continue;
    }
    has_host = has_host || HeaderIs(line, "Host");
    upstream_head += line + "\r\n";
  }
  if (!has_host) upstream_head += "Host: " + authority + "\r\n";
  // Later requests on the same client connection would pass through the raw relay without this
  // rewrite, so the upstream is told to close after one.
  upstream_head += "Connection: close\r\n\r\n";
  // No proxy reply is owed, so on_ready just returns true and the rewritten head plus any early
  // bytes go upstream first.
  Forward(
      client.get(), host, port, upstream_head + early, [] { return true; }, refused);
}

void ProxyServer::ServeSOCKS(Fd client) {
  NativeSocket fd = client.get();
  unsigned char hello[2];
  // The greeting must carry version 5 and a method count; anything else drops the connection
  // silently.
  if (ReadExact(fd, reinterpret_cast<char*>(hello), 2, stop_, kHandshakeTimeout) != IoResult::kOk ||
      hello[0] != 5) {
    return;
  }
  // A method count of zero reads nothing and then fails the check below.
  std::string methods(hello[1], '\0');
  if (ReadExact(fd, methods.data(), methods.size(), stop_, kHandshakeTimeout) != IoResult::kOk) {
    return;
  }
  // Only method 0, no authentication, is accepted; otherwise the 0xFF "no acceptable methods"
  // answer is sent.
  if (methods.find('\0') == std::string::npos) {
    WriteAll(fd, std::string("\x05\xff", 2), stop_, kHandshakeTimeout);
    return;
  }
  if (WriteAll(fd, std::string("\x05\x00", 2), stop_, kHandshakeTimeout) != IoResult::kOk) return;

  // The request header holds version, command, a reserved byte and the address type.
  unsigned char req[4];
  if (ReadExact(fd, reinterpret_cast<char*>(req), 4, stop_, kHandshakeTimeout) != IoResult::kOk) {
    return;
  }
  // Every reply carries the IPv4 type with a zero address and port; only the code in byte 1
  // changes.
  auto reply = [&](unsigned char code) {
    std::string r("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
    r[1] = static_cast<char>(code);
    return WriteAll(fd, r, stop_, kHandshakeTimeout) == IoResult::kOk;
  };
  if (req[0] != 5) return;
  std::string host;
  // Address types 1 (4 bytes), 4 (16 bytes) and 3 (a length byte, then the name) are read;
  // AddressText turns the raw bytes into host text.
  if (req[3] == 1) {
    unsigned char a[4];
    if (ReadExact(fd, reinterpret_cast<char*>(a), 4, stop_, kHandshakeTimeout) != IoResult::kOk) {
      return;
    }
    host = AddressText(a, sizeof a);
  } else if (req[3] == 4) {
    unsigned char a[16];
    if (ReadExact(fd, reinterpret_cast<char*>(a), 16, stop_, kHandshakeTimeout) != IoResult::kOk) {
      return;
    }
    host = AddressText(a, sizeof a);
  } else if (req[3] == 3) {
    unsigned char len = 0;
    if (ReadExact(fd, reinterpret_cast<char*>(&len), 1, stop_, kHandshakeTimeout) !=
        IoResult::kOk) {
      return;
    }
    host.resize(len);
    if (ReadExact(fd, host.data(), len, stop_, kHandshakeTimeout) != IoResult::kOk) return;
  } else {
    reply(8);  // address type not supported
    return;
  }
  unsigned char port_bytes[2];
  if (ReadExact(fd, reinterpret_cast<char*>(port_bytes), 2, stop_, kHandshakeTimeout) !=
      IoResult::kOk) {
    return;
  }
  // The port is big-endian: bytes 0x1F 0x90 give 8080.
  int port = (port_bytes[0] << 8) | port_bytes[1];
  // The command is checked only after the full address and port are read, so the reply follows a
  // complete request.
  if (req[1] != 1) {
    reply(7);  // only CONNECT
    return;
  }
  // There are no early bytes. on_ready sends success code 0, and whether that write succeeds
  // decides if the relay starts.
  Forward(
      fd, host, port, "", [&] { return reply(0); },
      [&](Refusal r) {
        switch (r) {
          case Refusal::kRejected:
          case Refusal::kNotLoopback:
            reply(2);  // not allowed by ruleset
            break;
          case Refusal::kDialTimeout:
            reply(6);  // TTL expired: the closest code for a connect timeout
            break;
          case Refusal::kDialFailed:
            reply(5);  // connection refused
            break;
        }
      });
}

}  // namespace lodestel::fakecore
