/*
 * Checks Ed25519 signatures over the exact bytes of bodies the mirrors serve, and builds a signed
 * JSON fetch on that check. VerifySignedBody runs the ordered checks. VerifySignedResponse passes
 * it a response's body and its signature header. FetchSignedJSON sends the GET, requires status
 * 200, verifies the signature before any JSON parsing, and then accepts only a top-level object.
 */
#include "profile/signed_body.h"

#include "base/json_util.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "lodestel/build_settings.h"

namespace lodestel::profile {

namespace {
// Puts the cause's message after the prefix and keeps the cause as the wrapped error, so a caller
// sees e.g. "config: parse spki: <cause>" and can still reach the original error.
std::unexpected<Error> WrapFail(const std::string& prefix, const Error& cause) {
  return Fail(Error::Wrap(prefix + cause.message(), cause));
}
}  // namespace

Status VerifySignedBody(std::string_view body, std::string_view signature,
                        std::string_view public_key) {
  std::string_view sig = TrimView(signature);
  if (sig.empty()) return Fail("config: empty Ed25519 signature");

  std::string_view key_text = TrimView(public_key);
  // An empty or all-blank key argument selects the built-in key, so passing "" still verifies
  // against a real key.
  if (key_text.empty()) key_text = build::kProfilePublicKey;
  auto der = crypto::Base64Decode(key_text);
  if (!der) return WrapFail("config: decode spki: ", der.error());
  auto key = crypto::PublicKey::ParseSpkiDer(*der);
  if (!key) return WrapFail("config: parse spki: ", key.error());
  if (!key->IsEd25519()) return Fail("config: public key is not Ed25519");

  auto raw_sig = crypto::Base64Decode(sig);
  if (!raw_sig) return WrapFail("config: decode signature: ", raw_sig.error());
  // Only the signature and the key text are trimmed; the body is verified byte for byte as
  // received.
  if (!key->VerifyEd25519(body, *raw_sig)) {
    return Fail("config: invalid Ed25519 signature");
  }
  return Ok();
}

Status VerifySignedResponse(const net::Response& resp, std::string_view public_key) {
  return VerifySignedBody(resp.body, resp.headers.Get(kSignatureHeader), public_key);
}

Result<SignedJSON> FetchSignedJSON(const net::ContextPtr& ctx, const net::HttpClient& client,
                                   const std::string& url, std::uint64_t max_body_bytes,
                                   std::string_view public_key, const net::Headers& headers) {
  net::Request req = net::Request::Get(url);
  req.headers = headers;
  req.max_body_bytes = max_body_bytes;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(StrFormat("%s HTTP %d", url.c_str(), resp->status));
  if (auto st = VerifySignedResponse(*resp, public_key); !st) return Fail(st.error());
  // This runs only after the signature has passed, so an unsigned body is never parsed; the depth
  // check limits nesting before the parser sees the text.
  if (!JsonDepthWithin(resp->body)) return Fail("invalid JSON: " + JsonTooDeepMessage());
  // Parses without exceptions; a malformed body comes back as a discarded value, which the next
  // line tests.
  json doc = json::parse(resp->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("invalid JSON: malformed document");
  if (!doc.is_object()) return Fail(std::string("invalid JSON: top level is ") + doc.type_name());
  // The whole response moves into the result, so callers keep its status, headers and body next to
  // the parsed object.
  return SignedJSON{std::move(*resp), std::move(doc)};
}

}  // namespace lodestel::profile
