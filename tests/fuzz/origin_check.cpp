// The devserver's Host and Origin checks against a real URL parser: whatever we accept, libcurl
// reads as the same loopback host (and, for an origin, our own scheme and port) too.
#include <curl/curl.h>

#include <optional>

#include "base/strings.h"
#include "bridge/httplib_server.h"
#include "bridge/httplib_server_internal.h"
#include "fuzz_support.h"

using namespace lodestel;

namespace {

struct Parsed {
  std::string scheme, host, port, user, path, query, fragment;
};

std::optional<Parsed> ParseUrl(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<Parsed> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto part = [&](CURLUPart p, unsigned flags = 0) {
      char* v = nullptr;
      std::string s;
      if (curl_url_get(u, p, &v, flags) == CURLUE_OK && v) s = v;
      curl_free(v);
      return s;
    };
    out = Parsed{part(CURLUPART_SCHEME),
                 ToLowerAscii(part(CURLUPART_HOST)),
                 part(CURLUPART_PORT, CURLU_DEFAULT_PORT),
                 part(CURLUPART_USER),
                 part(CURLUPART_PATH),
                 part(CURLUPART_QUERY),
                 part(CURLUPART_FRAGMENT)};
  }
  curl_url_cleanup(u);
  return out;
}

bool IsLoopbackName(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in(fuzz::AsText(data, size));
  if (in.find('\0') != std::string::npos) return 0;  // no header value carries one

  if (bridge::IsLoopbackHost(in)) {
    // As the authority of a URL, the value names a loopback host and nothing else.
    auto p = ParseUrl("http://" + std::string(TrimView(in)) + "/");
    FUZZ_CHECK(p.has_value(), in);
    FUZZ_CHECK(IsLoopbackName(p->host), in + " -> " + p->host);
    FUZZ_CHECK(p->user.empty() && p->path == "/" && p->query.empty(), in);
  }

  constexpr int kPort = 8123;
  if (bridge::internal::IsOwnOrigin(in, kPort)) {
    auto p = ParseUrl(std::string(TrimView(in)));
    FUZZ_CHECK(p.has_value(), in);
    FUZZ_CHECK(p->scheme == "http" && (p->host == "127.0.0.1" || p->host == "localhost"), in);
    FUZZ_CHECK(p->port == std::to_string(kPort), in);
    FUZZ_CHECK(p->user.empty() && (p->path.empty() || p->path == "/") && p->query.empty(), in);
  }
  // The host part never reaches beyond the value.
  const std::string_view host = bridge::internal::HostName(in);
  FUZZ_CHECK(host.empty() || in.find(host) != std::string::npos, in);
  return 0;
}
