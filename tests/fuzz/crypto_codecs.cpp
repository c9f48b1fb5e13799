// Base64, hex, DER public keys and the signature check of signed documents: codecs give their
// input back, and under a key whose private half nobody has, no fuzzed body and signature ever
// verify.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>

#include "crypto/crypto.h"
#include "fuzz_support.h"
#include "profile/signed_body.h"

using namespace lodestel;

namespace {

// A fresh Ed25519 key per run; only its public half is kept.
std::string FreshPublicKeyB64() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) std::abort();
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) std::abort();
  std::string out = crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(der), n));
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string public_key = FreshPublicKeyB64();
  const std::vector<std::string> f = fuzz::SplitFields(fuzz::AsText(data, size), 5);
  const std::string& a = f[0];

  // Encoding then decoding gives the bytes back, for any bytes.
  auto b64 = crypto::Base64Decode(crypto::Base64Encode(a));
  FUZZ_CHECK(b64 && *b64 == a, a);
  auto hex = crypto::HexDecode(crypto::HexEncode(a));
  FUZZ_CHECK(hex && *hex == a, a);

  // Decoding text: what decodes has the size its length promises, and hex re-encodes to the
  // same text in lower case.
  if (auto d = crypto::Base64Decode(a)) {
    const std::size_t pad =
        a.size() >= 2 && a[a.size() - 2] == '=' ? 2 : (!a.empty() && a.back() == '=' ? 1 : 0);
    FUZZ_CHECK(a.size() % 4 == 0 && d->size() == a.size() / 4 * 3 - pad, a);
  }
  if (auto d = crypto::HexDecode(a)) {
    std::string lower = a;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    FUZZ_CHECK(crypto::HexEncode(*d) == lower, a);
  }

  // Any DER: parsed or refused, never more.
  if (f.size() > 1) {
    if (auto k = crypto::PublicKey::ParseSpkiDer(f[1]); k && k->IsEd25519()) {
      (void)k->VerifyEd25519(a, f.size() > 2 ? f[2] : "");
    }
  }

  // No forgery under a key the fuzzer cannot know.
  const std::string body = f.size() > 3 ? f[3] : a;
  const std::string sig = f.size() > 4 ? f[4] : (f.size() > 2 ? f[2] : "");
  FUZZ_CHECK(!profile::VerifySignedBody(body, sig, public_key), sig);
  FUZZ_CHECK(!profile::VerifySignedBody(body, crypto::Base64Encode(sig), public_key), sig);
  return 0;
}
