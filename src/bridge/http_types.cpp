/*
 * Helpers over the bridge's request and reply shapes: case-insensitive lookup, removal and
 * replacement on an ordered header list, plain-text error replies, and percent-decoding.
 * QueryValue splits a raw query on '&' and decodes each key and value with PercentDecode.
 */
#include "bridge/http_types.h"

#include <algorithm>

#include "base/strings.h"

namespace lodestel::bridge {

std::string_view HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualsIgnoreCaseAscii(k, name)) return v;
  }
  return {};
}

void RemoveHeader(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return EqualsIgnoreCaseAscii(kv.first, name); });
}

// Removing first leaves exactly one line for the name; the new line goes at the end, not where the
// old one stood.
void SetHeader(Headers& h, std::string_view name, std::string value) {
  RemoveHeader(h, name);
  h.emplace_back(std::string(name), std::move(value));
}

Reply ErrorReply(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

namespace {
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // An escape needs two characters after '%', so a trailing "%4" or a "%zz" is copied literally.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives hi 4 and lo 1, so 4*16+1 = 65, which is 'A'.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  for (const std::string& pair : Split(raw_query, '&')) {
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    const std::string_view raw_key = std::string_view(pair).substr(0, eq);
    // Keys are compared after decoding, so "a%62=1" matches the key "ab".
    if (PercentDecode(raw_key, true) != key) continue;
    // A key with no '=' yields an empty value, the same as an absent key.
    if (eq == std::string::npos) return {};
    return PercentDecode(std::string_view(pair).substr(eq + 1), true);
  }
  return {};
}

}  // namespace lodestel::bridge
