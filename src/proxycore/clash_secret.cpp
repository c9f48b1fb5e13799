#include "proxycore/clash_secret.h"

#include <cstdlib>

#include "crypto/crypto.h"

namespace lodestel::proxycore {

std::string RotateClashSecret() {
  auto raw = crypto::Random32();
  // Without a working random source any secret would be guessable; there is nothing safe to
  // fall back to.
  if (!raw) std::abort();
  return crypto::HexEncode(*raw);
}

}  // namespace lodestel::proxycore
