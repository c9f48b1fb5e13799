#include "diag/dial.h"

#include <charconv>

namespace lodestel::diag {

Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t close_br = addr.find(']');
    if (close_br == std::string_view::npos || close_br + 1 >= addr.size() ||
        addr[close_br + 1] != ':') {
      return Fail("address " + std::string(addr) + ": missing port");
    }
    host = addr.substr(1, close_br - 1);
    port = addr.substr(close_br + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail("address " + std::string(addr) + ": missing port");
    }
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Fail("address " + std::string(addr) + ": too many colons");
    }
  }
  // Brackets only enclose a whole IPv6 host; inside a host they make it mean something else
  // once written back.
  if (host.find_first_of("[]") != std::string_view::npos) {
    return Fail("address " + std::string(addr) + ": invalid host or port");
  }
  int p = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (host.empty() || port.empty() || ec != std::errc() || ptr != port.data() + port.size() ||
      p < 1 || p > 65535) {
    return Fail("address " + std::string(addr) + ": invalid host or port");
  }
  return std::pair<std::string, int>(std::string(host), p);
}

}  // namespace lodestel::diag
