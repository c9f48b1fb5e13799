// profile: the one signature check for every signed body the mirrors serve (the client profile
// and the release manifest "latest.json"): an Ed25519 signature, standard Base64, over the exact
// body bytes, sent in the "X-ZELQ-Signature" response header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_util.h"
#include "net/context.h"
#include "net/http_client.h"

namespace lodestel::profile {

inline constexpr std::string_view kSignatureHeader = "X-ZELQ-Signature";

// Checks `signature` (standard Base64, white space around it ignored) over `body` with the
// Ed25519 key `public_key` (standard Base64 of its DER SubjectPublicKeyInfo; empty: the built-in
// key), stopping at the first failure:
//   "config: empty Ed25519 signature", "config: decode spki: %w", "config: parse spki: %w",
//   "config: public key is not Ed25519", "config: decode signature: %w",
//   "config: invalid Ed25519 signature".
Status VerifySignedBody(std::string_view body, std::string_view signature,
                        std::string_view public_key);

// VerifySignedBody over a response's body and its "X-ZELQ-Signature" header; a missing header
// fails as an empty signature. A body cut at its read limit fails the check.
Status VerifySignedResponse(const net::Response& resp, std::string_view public_key);

// GET `url`, read at most `max_body_bytes`, and accept the body only when the status is 200, the
// signature checks out and the body is one JSON object. Errors: transport errors unchanged;
// "%s HTTP %d" (url, status); the signature errors above; "invalid JSON: %s".
// Callers that need their own wording for the status or the JSON step use VerifySignedResponse
// between their own steps instead.
struct SignedJSON {
  net::Response response;
  json document;  // always an object
};
Result<SignedJSON> FetchSignedJSON(const net::ContextPtr& ctx, const net::HttpClient& client,
                                   const std::string& url, std::uint64_t max_body_bytes,
                                   std::string_view public_key, const net::Headers& headers = {});

}  // namespace lodestel::profile
