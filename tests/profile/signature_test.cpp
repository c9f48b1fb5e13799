/*
 * Tests the Ed25519 check on profile bodies, the response check that reads its signature from a
 * header, and the JSON decoder for the client profile. Error texts are compared exactly or by
 * prefix. That pins both the wording of each failure and the order in which VerifyProfileSignature
 * checks its inputs. Keys come from a freshly generated test signing key, from a fixed P-256 key
 * that parses but has the wrong algorithm, and from the build's own public key.
 */
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "lodestel/build_settings.h"
#include "profile/profile.h"
#include "profile/signed_body.h"
#include "testmirror/test_mirror.h"

namespace lodestel::profile {
namespace {

// Turns a Status into its message, or the empty string on success, so success and every failure
// can be checked with one string comparison.
std::string ErrText(const Status& st) { return st ? "" : st.error().message(); }

// DER SubjectPublicKeyInfo of a P-256 key: well formed, but not Ed25519.
std::string EcKeyB64() {
  // The DER bytes are re-encoded as standard Base64, the form in which VerifyProfileSignature
  // takes a key.
  auto der = crypto::HexDecode(
      "3059301306072a8648ce3d020106082a8648ce3d03010703420004"
      "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
      "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  return crypto::Base64Encode(*der);
}

TEST(VerifyProfileSignatureTest, OrderedChecksAndMessages) {
  const auto key = testmirror::SigningKey::Generate();
  const std::string pub = key.PublicKeySpkiB64();
  const std::string body = R"({"version":3})";
  const std::string sig = key.Sign(body);
  // Ten bytes are valid Base64 but far short of the 64 bytes of an Ed25519 signature. This case
  // therefore passes decoding and fails only at verification.
  const std::string short_sig = crypto::Base64Encode(std::string(10, 'x'));

  struct Case {
    const char* name;
    std::string body, sig, key;
    std::string want;  // "" for success, else the exact message or its prefix ending in ": "
  };
  // Cases with two bad inputs show which check runs first: an empty signature is reported before a
  // bad key, and a non-Ed25519 key before an undecodable signature.
  const Case cases[] = {
      {"valid", body, sig, pub, ""},
      {"white space around signature and key", body, " \t" + sig + "\n", "  " + pub + " ", ""},
      {"empty signature", body, "", pub, "config: empty Ed25519 signature"},
      {"blank signature", body, " \r\n\t", pub, "config: empty Ed25519 signature"},
      {"empty signature checked before a bad key", body, "", "@@@",
       "config: empty Ed25519 signature"},
      {"key not Base64", body, sig, "MCowBQYDK2VwAyEA!", "config: decode spki: "},
      {"key unpadded", body, sig, pub.substr(0, pub.size() - 1), "config: decode spki: "},
      {"key not DER", body, sig, crypto::Base64Encode("hello world"), "config: parse spki: "},
      {"key not Ed25519", body, sig, EcKeyB64(), "config: public key is not Ed25519"},
      {"bad key checked before a bad signature", body, "!!", EcKeyB64(),
       "config: public key is not Ed25519"},
      {"signature not Base64", body, "not*base64", pub, "config: decode signature: "},
      {"signature URL alphabet", body, "ab-_", pub, "config: decode signature: "},
      {"signature wrong length", body, short_sig, pub, "config: invalid Ed25519 signature"},
      {"tampered body", body + " ", sig, pub, "config: invalid Ed25519 signature"},
      {"other key", body, testmirror::SigningKey::Generate().Sign(body), pub,
       "config: invalid Ed25519 signature"},
      // The built-in key stands in for an empty one: it decodes and parses, so only the
      // signature check itself can fail.
      {"empty key means built-in key", body, sig, "", "config: invalid Ed25519 signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = ErrText(VerifyProfileSignature(c.body, c.sig, c.key));
    // A want ending in ": " is a prefix, and the decoder's own detail follows it. For example,
    // "config: decode spki: " must match and be followed by at least one more character.
    if (c.want.empty() || !c.want.ends_with(": ")) {
      EXPECT_EQ(got, c.want);
    } else {
      EXPECT_TRUE(got.starts_with(c.want) && got.size() > c.want.size()) << got;
    }
  }
}

TEST(VerifyProfileSignatureTest, BuiltInKeyIsAnEd25519Spki) {
  auto der = crypto::Base64Decode(build::kProfilePublicKey);
  ASSERT_TRUE(der) << "the build setting must be standard Base64";
  // 44 bytes is a DER SubjectPublicKeyInfo around a 32-byte Ed25519 key: a 12-byte header plus the
  // key itself.
  EXPECT_EQ(der->size(), 44u);
  auto key = crypto::PublicKey::ParseSpkiDer(*der);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->IsEd25519());
}

TEST(VerifySignedResponseTest, UsesTheSignatureHeader) {
  const auto key = testmirror::SigningKey::Generate();
  net::Response r;
  r.body = "{}";
  // Without the x-zelq-signature header the signature is empty, giving the same error as an empty
  // signature argument. Once the header holds a signature over the exact body, verification
  // passes.
  EXPECT_EQ(ErrText(VerifySignedResponse(r, key.PublicKeySpkiB64())),
            "config: empty Ed25519 signature");
  r.headers.Set("x-zelq-signature", key.Sign(r.body));
  EXPECT_EQ(ErrText(VerifySignedResponse(r, key.PublicKeySpkiB64())), "");
}

TEST(DecodeClientProfileTest, TypedKeysAndRaw) {
  struct Case {
    const char* body;
    bool ok;
    std::size_t raw_keys = 0;
  };
  // Raw keeps every top-level member, typed or untyped, so raw_keys counts members whose value is
  // null too. A top-level null decodes like an empty object. Integral floats such as 2.0 and
  // values past the int64 range are refused for version, while negatives are accepted.
  const Case cases[] = {
      {"null", true, 0},
      {"{}", true, 0},
      {"[]", false},
      {"[{\"version\":1}]", false},
      {"\"text\"", false},
      {"42", false},
      {"{", false},
      {"", false},
      {R"({"version":7,"updated_at":"2024-01-01","node_health":{"a":"ok"},"down_nodes":["b"]})",
       true, 4},
      {R"({"version":null,"updated_at":null,"node_health":null,"down_nodes":null,"x":1})", true, 5},
      {R"({"node_health":{"a":null},"down_nodes":[null]})", true, 2},
      {R"({"version":"3"})", false},
      {R"({"version":1.5})", false},
      {R"({"version":2.0})", false},
      {R"({"version":true})", false},
      {R"({"version":18446744073709551615})", false},
      {R"({"version":-4})", true, 1},
      {R"({"updated_at":5})", false},
      {R"({"node_health":[]})", false},
      {R"({"node_health":{"a":1}})", false},
      {R"({"down_nodes":"a"})", false},
      {R"({"down_nodes":[1]})", false},
      {R"({"prg":{"host":7},"unknown":[1,2]})", true, 2},  // untyped keys are carried as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto p = DecodeClientProfile(c.body);
    // The error message is printed only when decoding failed.
    ASSERT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().message());
    if (!p) continue;
    // Even the body null gives an object Raw, never a JSON null.
    EXPECT_TRUE(p->Raw.is_object());
    EXPECT_EQ(p->Raw.size(), c.raw_keys);
  }
  auto full = DecodeClientProfile(
      R"({"version":7,"updated_at":"u","node_health":{"a":"ok"},"down_nodes":["b",null]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Version, 7);
  EXPECT_EQ(full->UpdatedAt, "u");
  EXPECT_EQ(full->NodeHealth, (std::map<std::string, std::string>{{"a", "ok"}}));
  // A null entry in down_nodes becomes an empty string, so the list keeps its length and
  // positions.
  EXPECT_EQ(full->DownNodes, (std::vector<std::string>{"b", ""}));
  auto bad = DecodeClientProfile(R"({"version":"3"})");
  // The message names the field by its JSON name and the target type, with the shape "cannot
  // unmarshal <kind> into <type>.<field> of type <type>".
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal string into ClientProfile.version of type int64");
}

}  // namespace
}  // namespace lodestel::profile
