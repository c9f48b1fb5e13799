// "host:port" and "[v6]:port": a split that succeeds has a host and a port in range, and joining
// them back the usual way splits to the same pair.
#include <string>

#include "diag/dial.h"
#include "fuzz_support.h"

using namespace lodestel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  auto hp = diag::SplitHostPort(in);
  if (!hp) return 0;
  const auto& [host, port] = *hp;
  FUZZ_CHECK(!host.empty() && port >= 1 && port <= 65535, in);
  const std::string joined = host.find(':') != std::string::npos
                                 ? "[" + host + "]:" + std::to_string(port)
                                 : host + ":" + std::to_string(port);
  auto again = diag::SplitHostPort(joined);
  FUZZ_CHECK(again && *again == *hp, in);
  return 0;
}
