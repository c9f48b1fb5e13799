/*
 * Wraps OpenSSL for SHA-256, Ed25519 verification and random bytes, and does hex and strict Base64
 * by hand. Sha256 and PublicKey keep their OpenSSL handles in private structs whose destructors
 * free them, so each object owns its handle through a unique_ptr. Operations that can fail return
 * Result or Status, with messages drawn from the OpenSSL error queue when a library call fails.
 */
#include "crypto/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>

namespace lodestel::crypto {

namespace {

// Takes only the oldest queued error and then clears the queue, so a later call does not report
// stale errors; an empty queue gives "unknown error".
std::string OpenSslErrorText() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kBase64Alphabet: 'A' is 0, 'a' is 26, '0' is 52; every other character gives -1, so
// "=" must be handled before this call.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error IllegalBase64(std::size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SHA-256

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

// The context is created and set up for SHA-256 here, so Update can be called at once; State's
// destructor frees it.
Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

void Sha256::Update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}

Sha256Digest Sha256::Finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

std::string Sha256::FinishHex() { return HexEncode(Finish()); }

Sha256Digest Sha256Of(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Finish();
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256Of(data)); }

// ---------------------------------------------------------------------------------------------
// Hex and Base64

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xf]);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked before any output, so "abc" fails at once without partial decoding.
  if (hex.size() % 2 != 0) return Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]);
    int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // The offset points at the bad character itself: for "0g", hi is fine and lo fails, so the
      // offset is 1.
      return Fail("encoding/hex: invalid byte at offset " + std::to_string(hi < 0 ? i : i + 1));
    }
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes becomes four characters: 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes packed as 24 bits are split into four 6-bit indexes, most significant first.
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  // One leftover byte gives two characters plus "==", two give three plus "=": "M" encodes as
  // "TQ==", "Ma" as "TWE=".
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = at(i) << 16;
    if (rest == 2) v |= at(i + 1) << 8;
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::size_t i = 0;
  while (i < text.size()) {
    // One quantum of four characters; the last one may end in one or two "=".
    int vals[4];
    int have = 0;
    for (; have < 4; ++have) {
      // Running out of input inside a quantum fails at the first missing position, so "QUJD"
      // passes but "QUJ" fails at byte 3.
      if (i + have >= text.size()) return Fail(IllegalBase64(i + have));
      char c = text[i + have];
      if (c == '=') break;
      vals[have] = Base64Value(c);
      if (vals[have] < 0) return Fail(IllegalBase64(i + have));
    }
    if (have < 4) {
      // Padding: needs at least two data characters, and exactly 4 - have "=" ending the input.
      if (have < 2) return Fail(IllegalBase64(i + have));
      for (int k = have; k < 4; ++k) {
        if (i + k >= text.size() || text[i + k] != '=') return Fail(IllegalBase64(i + k));
      }
      // Padding is allowed only in the last quantum: "TQ==TQ==" fails at byte 4.
      if (i + 4 != text.size()) return Fail(IllegalBase64(i + 4));
    }
    std::uint32_t v = 0;
    // Each 6-bit value lands in its place in a 24-bit word; two values yield one byte, three yield
    // two, four yield three.
    for (int k = 0; k < have; ++k) v |= static_cast<std::uint32_t>(vals[k]) << (18 - 6 * k);
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    if (have >= 3) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (have == 4) out.push_back(static_cast<char>(v & 0xff));
    i += 4;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Public keys

struct PublicKey::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

PublicKey::PublicKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;
PublicKey::~PublicKey() = default;

Result<PublicKey> PublicKey::ParseSpkiDer(std::string_view der) {
  // d2i_PUBKEY takes a long length, so a larger input is refused before the cast.
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return Fail("asn1: structure too large");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* start = p;
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pkey == nullptr) return Fail("asn1: malformed SubjectPublicKeyInfo: " + OpenSslErrorText());
  auto key = std::make_unique<Key>();
  key->pkey = pkey;
  // d2i_PUBKEY moves p past what it parsed; bytes left over mean more than one structure, and the
  // unique_ptr frees the key on this return.
  if (static_cast<std::size_t>(p - start) != der.size()) {
    return Fail("asn1: trailing data after SubjectPublicKeyInfo");
  }
  return PublicKey(std::move(key));
}

bool PublicKey::IsEd25519() const { return key_ && EVP_PKEY_id(key_->pkey) == EVP_PKEY_ED25519; }

bool PublicKey::VerifyEd25519(std::string_view message, std::string_view signature) const {
  // Ed25519 signatures are 64 bytes, so other lengths are refused before OpenSSL is called.
  if (!IsEd25519() || signature.size() != 64) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  // Ed25519 takes no digest, so null is passed for it and the whole message goes through the
  // one-shot EVP_DigestVerify.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
            EVP_DigestVerify(
                ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  // A failed check leaves entries in the OpenSSL error queue; clearing them keeps them out of a
  // later OpenSSL error message.
  ERR_clear_error();
  return ok;
}

// ---------------------------------------------------------------------------------------------
// Randomness

Status RandomBytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length; draw in pieces so any span works.
  std::size_t off = 0;
  while (off < out.size()) {
    // Pieces of at most 1 MiB keep each length within int.
    int n = static_cast<int>(std::min<std::size_t>(out.size() - off, 1 << 20));
    if (RAND_bytes(out.data() + off, n) != 1) {
      return Fail("crypto/rand: " + OpenSslErrorText());
    }
    off += static_cast<std::size_t>(n);
  }
  return Ok();
}

Result<std::array<std::uint8_t, 32>> Random32() {
  std::array<std::uint8_t, 32> out{};
  if (auto st = RandomBytes(out); !st) return Fail(st.error());
  return out;
}

}  // namespace lodestel::crypto
