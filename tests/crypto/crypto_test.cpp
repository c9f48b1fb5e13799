/*
 * Checks the crypto module against fixed expectations: SHA-256 digests taken in one shot and in
 * uneven streamed pieces, the hex and strict base64 codecs, Ed25519 key parsing and signature
 * checks, and the random source. Unhex turns hex literals into raw bytes for the other tests. Each
 * test stands alone, and a failing case names its input.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace lodestel::crypto {
namespace {

// A failed decode is recorded against the current test, and an empty string comes back so the test
// can go on and report its other failures.
std::string Unhex(std::string_view hex) {
  auto r = HexDecode(hex);
  EXPECT_TRUE(r) << hex;
  return r.value_or("");
}

TEST(Sha256Test, KnownVectorsOneShotAndStreaming) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.hex);
    // Uneven pieces must give the same digest as one piece.
    Sha256 h;
    // Step sizes grow as 1, 4, 13, 40 and so on, so pieces are uneven and cross block boundaries.
    // For "abc" this feeds "a", then substr(1, 4), which is "bc", and stops at offset 5.
    for (std::size_t off = 0, step = 1; off < c.input.size(); off += step, step = step * 3 + 1) {
      h.Update(std::string_view(c.input).substr(off, step));
    }
    EXPECT_EQ(h.FinishHex(), c.hex);
  }
}

TEST(HexTest, RoundTripAndRejects) {
  // The encoder writes lowercase, but the decoder below also accepts uppercase. Odd length and
  // non-hex characters must both fail.
  EXPECT_EQ(HexEncode(std::string_view("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(Unhex("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Base64Test, StrictStandardDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> want;  // nullopt: must fail
  };
  const Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYmFy", "foobar"},
      {"+/+/", "\xfb\xff\xbf"},
      {"Zg", std::nullopt},  // padding missing
      {"Zm8", std::nullopt},
      {"Zg=", std::nullopt},       // padding short
      {"Z===", std::nullopt},      // too much padding
      {"Zg==Zg==", std::nullopt},  // padding in the middle
      {"Zm9v\n", std::nullopt},    // white space is not skipped
      {" Zm9v", std::nullopt},
      {"Zm-v", std::nullopt},  // URL alphabet
      {"Zm_v", std::nullopt},
      {"Zm=v", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, *c.want) << c.text;
      // Each valid case must round-trip to exactly its text, so the encoder always pads and uses
      // the standard alphabet.
      EXPECT_EQ(Base64Encode(*r), c.text);
    } else {
      ASSERT_FALSE(r) << c.text;
      // Every rejection must carry this message prefix, whatever the cause.
      EXPECT_TRUE(r.error().message().starts_with("illegal base64 data at input byte "))
          << r.error().message();
    }
  }
}

// RFC 8032, section 7.1, test 2 (one-byte message).
constexpr std::string_view kRfcPub =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kRfcMsg = "72";
constexpr std::string_view kRfcSig =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";
constexpr std::string_view kEd25519SpkiPrefix = "302a300506032b6570032100";

TEST(Ed25519Test, VerifiesRfcVectorAndRejectsAlterations) {
  // The key is built by prefixing the raw public key with a fixed DER header.
  auto key = PublicKey::ParseSpkiDer(Unhex(std::string(kEd25519SpkiPrefix) + std::string(kRfcPub)));
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_TRUE(key->IsEd25519());
  const std::string msg = Unhex(kRfcMsg), sig = Unhex(kRfcSig);
  EXPECT_TRUE(key->VerifyEd25519(msg, sig));

  std::string flipped = sig;
  flipped[10] ^= 1;
  EXPECT_FALSE(key->VerifyEd25519(msg, flipped));
  EXPECT_FALSE(key->VerifyEd25519(msg + "x", sig));
  // Signatures one byte short, one byte long or empty must all be rejected, not just wrong bytes.
  EXPECT_FALSE(key->VerifyEd25519(msg, sig.substr(0, 63)));
  EXPECT_FALSE(key->VerifyEd25519(msg, sig + std::string(1, '\0')));
  EXPECT_FALSE(key->VerifyEd25519(msg, ""));
}

TEST(Ed25519Test, SpkiParsing) {
  const std::string good = Unhex(std::string(kEd25519SpkiPrefix) + std::string(kRfcPub));
  EXPECT_FALSE(PublicKey::ParseSpkiDer(""));
  EXPECT_FALSE(PublicKey::ParseSpkiDer("not der"));
  EXPECT_FALSE(PublicKey::ParseSpkiDer(good.substr(0, good.size() - 1)));
  EXPECT_FALSE(PublicKey::ParseSpkiDer(good + "x")) << "trailing data";
  // A P-256 key (RFC 7517-style test key): well formed, but not Ed25519.
  const std::string ec = Unhex(
      "3059301306072a8648ce3d020106082a8648ce3d03010703420004"
      "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  auto k = PublicKey::ParseSpkiDer(ec);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_FALSE(k->IsEd25519());
  EXPECT_FALSE(k->VerifyEd25519("m", std::string(64, 'x')));
}

TEST(RandomTest, DrawsDiffer) {
  // A repeated draw would shrink the set below eight.
  std::set<std::array<std::uint8_t, 32>> seen;
  for (int i = 0; i < 8; ++i) {
    auto r = Random32();
    ASSERT_TRUE(r);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace lodestel::crypto
