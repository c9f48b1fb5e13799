// testmirror: a loopback service mirror for tests, over HTTP or HTTPS (a CA and server
// certificate made at start), serving "/client-config" and "/releases/..." with bodies the test
// registers, signed with an Ed25519 key made at test time, and with fault modes per path.
// Requests for paths nobody registered are recorded and fail the test.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace lodestel::testmirror {

// An Ed25519 key pair generated in memory. Copies share the key.
class SigningKey {
 public:
  static SigningKey Generate();
  // Standard Base64 (padded) Ed25519 signature over the exact bytes.
  std::string Sign(std::string_view body) const;
  // Standard Base64 of the DER SubjectPublicKeyInfo (60 characters).
  std::string PublicKeySpkiB64() const;

 private:
  struct Key;
  std::shared_ptr<Key> key_;
};

// PEM files of a throw-away CA and a server certificate for 127.0.0.1, ::1 and localhost.
struct TlsFiles {
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};
TlsFiles MakeTestTls(const std::filesystem::path& dir);
// Loads the server certificate (with its chain) and key of `files` into an OpenSSL context,
// reading them through wide paths on Windows. False when OpenSSL refuses them.
bool UseServerTls(ssl_ctx_st* ctx, const TlsFiles& files);

enum class SignatureMode {
  kValid,    // the mirror's key over the exact body
  kMissing,  // no "X-ZELQ-Signature" header
  kEmpty,    // the header with an empty value
  kBad,      // a well-formed signature over other bytes
  kCustom,   // Reply::custom_signature verbatim
};

// How one path answers.
struct Reply {
  std::string body;
  int status = 200;
  std::string content_type = "application/json";
  SignatureMode signature = SignatureMode::kValid;
  std::string custom_signature;
  // Sent chunked, without Content-Length.
  bool chunked = false;
  // Wait before the status line goes out.
  std::chrono::milliseconds header_delay{0};
  // A slow body: sent in pieces of chunk_bytes with this pause before each.
  std::chrono::milliseconds chunk_delay{0};
  std::size_t chunk_bytes = 16384;
  // Send this many body bytes, then stall until the mirror stops (or 60 s pass).
  std::optional<std::size_t> stall_after;
  net::Headers extra_headers;
};

struct MirrorOptions {
  bool tls = false;
  // Certificates to serve with (e.g. shared by several mirrors so one CA file trusts them all);
  // empty: a fresh CA and certificate.
  std::optional<TlsFiles> tls_files;
  // Empty: a fresh key.
  std::optional<SigningKey> key;
  // ADD_FAILURE at destruction when any request hit a path nobody registered.
  bool fail_on_unexpected = true;
};

struct SeenRequest {
  std::string method;
  std::string path;  // as sent; an absolute URL when the mirror was used as a proxy
  net::Headers headers;
  std::string body;
  int remote_port = 0;  // tells connections apart: the same port means a reused connection
};

class TestMirror {
 public:
  explicit TestMirror(MirrorOptions options = {});
  ~TestMirror();
  TestMirror(const TestMirror&) = delete;
  TestMirror& operator=(const TestMirror&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing slash.
  std::string BaseUrl() const;
  int Port() const;
  // The CA that signed the server certificate as UTF-8 text (HTTPS only; empty otherwise).
  std::string CaFile() const;
  const SigningKey& Key() const;
  std::string PublicKeySpkiB64() const { return Key().PublicKeySpkiB64(); }

  // Registers (or replaces) the answer for an exact path ("/client-config",
  // "/releases/latest.json"); the query string is ignored.
  void Set(std::string path, Reply reply);
  void SetProfile(Reply reply) { Set("/client-config", std::move(reply)); }
  void Remove(const std::string& path);

  std::vector<SeenRequest> Requests() const;
  int Count(std::string_view path) const;
  // "METHOD path" of every request nobody registered.
  std::vector<std::string> UnexpectedRequests() const;

  // Releases stalled bodies and stops serving. Called by the destructor. A client still holding
  // an idle connection delays this by up to a second: declare clients after their mirror.
  void Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace lodestel::testmirror
