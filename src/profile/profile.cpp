/*
 * Decodes and checks the client profile and fetches it from the built-in mirrors.
 * ConfigSync::FetchProfile tries each mirror in order, verifies the body's signature against the
 * built-in public key, decodes it with DecodeClientProfile and writes the accepted body to the
 * runtime directory, where LoadCachedProfile later reads it. Decode errors name the field and
 * wanted type in a fixed "json: cannot unmarshal" form.
 */
#include "profile/profile.h"

#include <filesystem>
#include <limits>

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/strings.h"
#include "lodestel/build_settings.h"
#include "profile/signed_body.h"

namespace lodestel::profile {

namespace {

constexpr std::chrono::seconds kProfileRequestTimeout{6};

// The JSON type as a decoder error names it; numbers show their text.
std::string Describe(const json& v) {
  // Example: a value of 3.5 gives "number 3.5"; strings, arrays and objects use the library's type
  // name.
  if (v.is_number()) return "number " + v.dump();
  if (v.is_boolean()) return "bool";
  return v.type_name();
}

Error TypeError(const json& v, std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal " + Describe(v) + " into ClientProfile." + std::string(key) +
               " of type " + std::string(want));
}

}  // namespace

Result<ClientProfile> DecodeClientProfile(std::string_view body) {
  // The depth check runs first, so overly nested input is refused before any parse tree is built.
  if (!JsonDepthWithin(body)) return Fail("json: " + JsonTooDeepMessage());
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
  ClientProfile p;
  // A body of literally null yields an empty profile, not an error.
  if (doc.is_null()) return p;
  if (!doc.is_object()) {
    return Fail("json: cannot unmarshal " + Describe(doc) + " into ClientProfile");
  }

  if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
    // is_number_integer() also holds for unsigned values, which may not fit.
    if (it->is_number_unsigned()) {
      // Example: 9223372036854775808 is one above the int64 maximum, so it is refused instead of
      // wrapping to a negative version.
      if (it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Fail(TypeError(*it, "version", "int64"));
      }
      p.Version = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
      p.Version = it->get<std::int64_t>();
    } else {
      return Fail(TypeError(*it, "version", "int64"));
    }
  }
  if (auto it = doc.find("updated_at"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(TypeError(*it, "updated_at", "string"));
    p.UpdatedAt = it->get<std::string>();
  }
  if (auto it = doc.find("node_health"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail(TypeError(*it, "node_health", "map[string]string"));
    for (const auto& [k, v] : it->items()) {
      // A null value still creates the key, holding an empty string.
      if (v.is_null()) {
        p.NodeHealth[k] = "";
      } else if (v.is_string()) {
        p.NodeHealth[k] = v.get<std::string>();
      } else {
        return Fail(TypeError(v, "node_health", "string"));
      }
    }
  }
  if (auto it = doc.find("down_nodes"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(TypeError(*it, "down_nodes", "[]string"));
    for (const auto& v : *it) {
      if (v.is_null()) {
        // A null element still takes a slot as an empty string, so positions match the JSON array.
        p.DownNodes.emplace_back();
      } else if (v.is_string()) {
        p.DownNodes.push_back(v.get<std::string>());
      } else {
        return Fail(TypeError(v, "down_nodes", "string"));
      }
    }
  }
  // Raw keeps the whole document, including keys this decoder does not read.
  p.Raw = std::move(doc);
  return p;
}

Status VerifyProfileSignature(std::string_view body, std::string_view signature,
                              std::string_view public_key) {
  return VerifySignedBody(body, signature, public_key);
}

net::HttpClient NewProfileHTTPClient() {
  net::ClientOptions o;
  o.timeout = kProfileRequestTimeout;
  // Direct: the profile request ignores any configured proxy, unlike the fallback in FetchProfile,
  // which takes the environment's.
  o.proxy = net::ProxyMode::kDirect;
  return net::HttpClient(o);
}

ConfigSync::ConfigSync(std::string runtime_dir)
    : RuntimeDir(std::move(runtime_dir)),
      PubKeySPKIB64(build::kProfilePublicKey),
      DiagToken(build::kDiagToken),
      HTTPClient(std::make_shared<net::HttpClient>(NewProfileHTTPClient())) {
  for (std::string_view m : build::kMirrors) Mirrors.emplace_back(m);
}

Result<ClientProfile> ConfigSync::FetchProfile(const net::ContextPtr& ctx) const {
  if (Mirrors.empty()) return Fail("config: no mirrors configured");
  std::optional<net::HttpClient> fallback;
  // Only a null HTTPClient takes this fallback, which uses the environment's proxy instead of
  // going direct.
  if (!HTTPClient) {
    net::ClientOptions o;
    o.timeout = kProfileRequestTimeout;
    o.proxy = net::ProxyMode::kEnvironment;
    fallback.emplace(o);
  }
  const net::HttpClient& client = HTTPClient ? *HTTPClient : *fallback;

  std::string token = Trim(DiagToken);
  if (token.empty()) token = std::string(build::kDiagToken);

  Error last;
  for (const std::string& mirror : Mirrors) {
    std::string base = mirror;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base.append(kProfilePath);
    net::Request req = net::Request::Get(std::move(base));
    req.headers.Set("User-Agent", std::string(kProfileUserAgent));
    req.headers.Set(std::string(kDiagTokenHeader), token);
    req.max_body_bytes = kMaxProfileBytes;

    // Streamed so that a body read failing after the status line is told apart from a failed
    // request, as the mirror-status message wants.
    std::optional<int> status;
    std::string body;
    net::StreamHandler handler;
    handler.on_head = [&](const net::Response& head) {
      status = head.status;
      return Ok();
    };
    handler.on_chunk = [&](std::string_view chunk) {
      body.append(chunk);
      return Ok();
    };
    auto resp = client.Stream(ctx, req, handler);
    // No status was seen, so the request itself failed and its error is kept unchanged.
    if (!resp && !status) {
      last = resp.error();
      continue;
    }
    // A status arrived; the message records it and whether the body read then failed, e.g. a 503
    // read fully gives "mirror M status=503 err=<nil>".
    if (!resp || *status != 200) {
      std::string read_err = resp ? "<nil>" : resp.error().message();
      std::string text =
          StrFormat("mirror %s status=%d err=%s", mirror.c_str(), *status, read_err.c_str());
      last = resp ? Error(text) : Error::Wrap(text, resp.error());
      continue;
    }
    resp->body = std::move(body);
    // The signature covers the exact bytes received and is checked before decoding, so an unsigned
    // or altered body reaches neither the decoder nor the cache.
    if (auto st =
            VerifyProfileSignature(resp->body, resp->headers.Get(kSignatureHeader), PubKeySPKIB64);
        !st) {
      last = st.error();
      continue;
    }
    auto profile = DecodeClientProfile(resp->body);
    if (!profile) {
      last = profile.error();
      continue;
    }
    if (!RuntimeDir.empty()) {
      // A failed write keeps the previous cache and must not fail the fetch.
      (void)AtomicWriteFile(PathFromUtf8(RuntimeDir) / kProfileCacheFileName, resp->body,
                            kPermFile);
    }
    return profile;
  }
  // When every mirror fails, only the last mirror's error is returned.
  return Fail(last);
}

Result<ClientProfile> ConfigSync::LoadCachedProfile() const {
  // No runtime directory behaves like a missing cache file, with a kNotFound error that callers
  // can test for.
  if (RuntimeDir.empty()) {
    return Fail("open " + std::string(kProfileCacheFileName) + ": no such file or directory",
                Error::Kind::kNotFound);
  }
  auto data = ReadFile(PathFromUtf8(RuntimeDir) / kProfileCacheFileName);
  if (!data) return Fail(data.error());
  // The cache is decoded without a signature check; FetchProfile writes it only after a body has
  // been verified.
  return DecodeClientProfile(*data);
}

}  // namespace lodestel::profile
