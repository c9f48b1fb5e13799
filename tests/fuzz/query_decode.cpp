// Query strings and percent-decoding: decoding what was encoded gives the bytes back, a value is
// found under its own key whatever surrounds it, and raw input never breaks the decoder.
#include "bridge/http_types.h"
#include "fuzz_support.h"

using namespace lodestel;

namespace {

std::string Encode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = fuzz::AsText(data, size);

  // Raw: decoding never grows the text, and without "%" and "+" it is the identity.
  const std::string raw = bridge::PercentDecode(in, true);
  FUZZ_CHECK(raw.size() <= in.size(), in);
  if (in.find_first_of("%+") == std::string_view::npos) FUZZ_CHECK(raw == in, in);
  (void)bridge::QueryValue(in, "since");

  // Round trip through an encoder, for both spellings of the space.
  const std::vector<std::string> f = fuzz::SplitFields(in, 3);
  for (const std::string& field : f) {
    FUZZ_CHECK(bridge::PercentDecode(Encode(field), true) == field, field);
    FUZZ_CHECK(bridge::PercentDecode(Encode(field), false) == field, field);
  }

  // A key and value placed among other pairs are found again; the first occurrence wins.
  const std::string key = f[0];
  const std::string value = f.size() > 1 ? f[1] : "";
  const std::string noise = f.size() > 2 ? f[2] : "";
  if (!key.empty()) {
    std::string q;
    // Pairs before ours must not answer for our key.
    for (const std::string& pair : {std::string("x=1"), Encode(noise) + "=2"}) {
      if (bridge::PercentDecode(pair.substr(0, pair.find('=')), true) == key) return 0;
      q += pair + "&";
    }
    q += Encode(key) + "=" + Encode(value) + "&" + Encode(key) + "=later";
    FUZZ_CHECK(bridge::QueryValue(q, key) == value, q);
  }
  return 0;
}
