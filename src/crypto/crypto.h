// crypto: thin wrappers over OpenSSL for the digests, signatures, encodings and randomness the
// system needs: SHA-256, Ed25519 verification with DER SubjectPublicKeyInfo keys, strict standard
// Base64, hexadecimal and a cryptographic random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lodestel::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

// Streaming SHA-256: Update any number of times, then Finish once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view data);
  void Update(std::span<const std::uint8_t> data);
  Sha256Digest Finish();
  std::string FinishHex();  // lower-case

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest Sha256Of(std::string_view data);
std::string Sha256Hex(std::string_view data);  // lower-case

// Lower-case hexadecimal of bytes.
std::string HexEncode(std::span<const std::uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Either case accepted; odd length or another character fails.
Result<std::string> HexDecode(std::string_view hex);

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);
// Standard alphabet only, length a multiple of 4, padding only at the end and only as much as
// the length needs. Anything else, white space included, fails with
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// A public key parsed from DER SubjectPublicKeyInfo.
class PublicKey {
 public:
  // Fails on anything but exactly one well-formed SubjectPublicKeyInfo of a known algorithm.
  static Result<PublicKey> ParseSpkiDer(std::string_view der);

  PublicKey(PublicKey&&) noexcept;
  PublicKey& operator=(PublicKey&&) noexcept;
  ~PublicKey();

  bool IsEd25519() const;
  // Plain Ed25519 (no context, no pre-hash) over the exact message. False for a key of another
  // type and for a signature of the wrong length.
  bool VerifyEd25519(std::string_view message, std::string_view signature) const;

 private:
  struct Key;
  explicit PublicKey(std::unique_ptr<Key> key);
  std::unique_ptr<Key> key_;
};

// Fills `out` from the operating system's cryptographic random source.
Status RandomBytes(std::span<std::uint8_t> out);
// 32 random bytes.
Result<std::array<std::uint8_t, 32>> Random32();

}  // namespace lodestel::crypto
