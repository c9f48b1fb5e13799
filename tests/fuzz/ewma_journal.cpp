// The latency journal: a journal that decodes encodes again, unless a score is not finite, and
// the encoded text decodes to the same scores; encoding is byte-stable.
#include <cmath>

#include "fuzz_support.h"
#include "routing/ewma.h"

using namespace lodestel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto scores = routing::DecodeEWMAJournal(text);
  if (!scores) return 0;
  bool finite = true;
  for (const auto& [k, e] : *scores) {
    finite = finite && std::isfinite(e.ScoreMS) && std::isfinite(e.SuccessRate);
  }
  auto encoded = routing::EncodeEWMAJournal(*scores);
  FUZZ_CHECK(static_cast<bool>(encoded) == finite, text);
  if (!encoded) return 0;
  auto back = routing::DecodeEWMAJournal(*encoded);
  FUZZ_CHECK(back.has_value(), *encoded);
  if (fuzz::IsValidUtf8(text)) {
    // Keys that are not UTF-8 cannot come from parsed JSON; every key round-trips.
    FUZZ_CHECK(*back == *scores, *encoded);
  }
  auto again = routing::EncodeEWMAJournal(*back);
  FUZZ_CHECK(again && *again == *encoded, *encoded);
  return 0;
}
