// profile: the service's client profile: fetched from the mirrors, checked against the
// service's Ed25519 signature, cached as "client_profile.json" in the runtime directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_util.h"
#include "net/context.h"
#include "net/http_client.h"

namespace lodestel::profile {

inline constexpr std::string_view kProfileCacheFileName = "client_profile.json";
inline constexpr std::string_view kProfilePath = "/client-config";
inline constexpr std::string_view kDiagTokenHeader = "X-Diag-Token";
inline constexpr std::string_view kProfileUserAgent = "Lodestel-Windows/3.5.3";
inline constexpr std::uint64_t kMaxProfileBytes = 512 * 1024;

// The decoded profile. The four typed fields are decoded (a wrong JSON type rejects the document,
// null is accepted and leaves the zero value) but only Raw drives later work.
struct ClientProfile {
  std::int64_t Version = 0;
  std::string UpdatedAt;
  std::map<std::string, std::string> NodeHealth;
  std::vector<std::string> DownNodes;
  // The whole document when it is a JSON object; an empty object otherwise.
  json Raw = json::object();
};

// Decodes a profile document: a JSON object or null. Arrays, scalars and malformed text fail;
// so does a typed key of another type (a string or fractional "version", say).
Result<ClientProfile> DecodeClientProfile(std::string_view body);

// The signature check of every fetched profile (see VerifySignedBody for the ordered checks and
// their messages).
Status VerifyProfileSignature(std::string_view body, std::string_view signature,
                              std::string_view public_key);

// A client with the profile fetch's settings: 6 s for a whole request, a pool of its own,
// direct connections only.
net::HttpClient NewProfileHTTPClient();

class ConfigSync {
 public:
  // Built-in mirrors, public key and diagnostic token; a client from NewProfileHTTPClient().
  explicit ConfigSync(std::string runtime_dir);

  std::string RuntimeDir;  // empty: no cache
  std::vector<std::string> Mirrors;
  std::string PubKeySPKIB64;
  std::string DiagToken;
  // When null, a client with the same 6 s limit and the environment's proxy settings is used.
  std::shared_ptr<net::HttpClient> HTTPClient;

  // Walks the mirrors in order; the first that answers 200 with a correctly signed, decodable
  // profile wins and its exact body replaces the cache. Otherwise the last mirror's error, or
  // "config: no mirrors configured".
  Result<ClientProfile> FetchProfile(const net::ContextPtr& ctx) const;

  // The cached profile, unchecked (only checked bodies are ever cached). Without a runtime
  // directory, a file-not-found error.
  Result<ClientProfile> LoadCachedProfile() const;
};

}  // namespace lodestel::profile
