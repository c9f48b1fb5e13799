/*
 * Serves a loopback HTTP or HTTPS test server whose answers come from per-path Reply entries,
 * signed in a chosen way with an Ed25519 key held in memory. For HTTPS it makes a P-256 CA and a
 * server certificate, writes them as PEM into a temporary directory, and loads them back into the
 * OpenSSL context through memory. Each request goes through State::Handle, which records it and
 * looks up its route under State::mu, then applies delays, signature headers and streamed or
 * stalled bodies. Stop sets the stopping flag and wakes every sleep before stopping the server, so
 * stalled handlers end instead of holding up the join.
 */
#include "testmirror/test_mirror.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdlib.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/file_util.h"
#include "crypto/crypto.h"
#include "profile/signed_body.h"

namespace lodestel::testmirror {

namespace {

// Appends the earliest queued OpenSSL error code and removes it from the queue; the code is 0 when
// the failure did not come from OpenSSL.
[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error("testmirror: " + what + ": " + std::to_string(ERR_get_error()));
}

// With these deleters, unique_ptr frees the OpenSSL objects on every exception path out of Die.
struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

PkeyPtr NewEcKey() {
  PkeyPtr k(EVP_EC_gen("P-256"));
  if (!k) Die("EC key generation");
  return k;
}

// The context names both issuer and subject because "keyid:always" reads the issuer's subject key
// identifier. X509_add_ext stores a copy, so the local extension is freed.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Die(std::string("extension ") + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509Ptr NewCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                long serial) {
  X509Ptr x(X509_new());
  // Version value 2 means X.509 v3, which extensions require.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  // Valid from one hour in the past for seven days, so a peer whose clock runs up to an hour
  // behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // With no issuer the certificate is self-signed: its own subject becomes the issuer name and its
  // own key signs it.
  X509* iss = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(iss));
  // The subject key identifier goes in before the authority key identifier, because for a
  // self-signed CA the issuer is this certificate and its identifier must already exist.
  AddExt(x.get(), iss, NID_subject_key_identifier, "hash");
  AddExt(x.get(), iss, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExt(x.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x.get(), iss, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(x.get(), iss, NID_ext_key_usage, "serverAuth");
    AddExt(x.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost");
  }
  if (X509_sign(x.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) Die("sign cert");
  return x;
}

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// PEM text is made in memory and written through the path itself, which is wide on Windows.
void WritePem(const std::filesystem::path& p, const std::function<int(BIO*)>& write) {
  // write must return 1 on success, as the PEM_write_bio functions do.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) Die("encode " + PathToUtf8(p));
  char* data = nullptr;
  // data points into the BIO's own buffer and stays valid only while bio lives.
  const long len = BIO_get_mem_data(bio.get(), &data);
#ifdef _WIN32
  FILE* f = _wfopen(p.c_str(), L"wb");
#else
  FILE* f = std::fopen(p.c_str(), "wb");
#endif
  if (f == nullptr) Die("open " + PathToUtf8(p));
  const bool written =
      std::fwrite(data, 1, static_cast<std::size_t>(len), f) == static_cast<std::size_t>(len);
  // A failed close counts as a failure too, since buffered bytes may not have reached the file.
  if (std::fclose(f) != 0 || !written) Die("write " + PathToUtf8(p));
}

BioPtr ReadPem(const std::filesystem::path& p) {
  Result<std::string> text = ReadFile(p);
  if (!text) Die("read " + PathToUtf8(p) + ": " + text.error().message());
  // The whole file goes into a memory BIO; a short BIO_write counts as failure.
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || BIO_write(bio.get(), text->data(), static_cast<int>(text->size())) !=
                  static_cast<int>(text->size())) {
    Die("buffer " + PathToUtf8(p));
  }
  return bio;
}

// A fresh directory for the certificates, removed by the mirror.
std::filesystem::path MakeTempDir() {
#ifdef _WIN32
  // No mkdtemp: random names until one is new (CreateDirectoryW fails on an existing one).
  static std::mutex mu;
  // One generator per process, seeded once from random_device mixed with the clock and drawn under
  // mu, so parallel callers do not race on it.
  static std::mt19937_64 rng(
      std::random_device{}() ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t n;
    {
      std::lock_guard lock(mu);
      n = rng();
    }
    // Names keep the low 12 decimal digits. create_directory returns false for a name that already
    // exists, and after 100 tries the function throws.
    std::filesystem::path dir = base / ("testmirror-" + std::to_string(n % 1000000000000ULL));
    std::error_code ec;
    if (std::filesystem::create_directory(dir, ec)) return dir;
  }
  throw std::runtime_error("testmirror: cannot make a temporary directory");
#else
  std::string tmpl = (std::filesystem::temp_directory_path() / "testmirror-XXXXXX").string();
  // mkdtemp writes the created name over the XXXXXX in tmpl, so tmpl is the new directory.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("testmirror: mkdtemp failed");
  return tmpl;
#endif
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SigningKey

struct SigningKey::Key {
  // The Base64 SPKI is computed once at generation; copies of SigningKey share this struct through
  // key_.
  PkeyPtr pkey;
  std::string spki_b64;
};

SigningKey SigningKey::Generate() {
  SigningKey k;
  k.key_ = std::make_shared<Key>();
  k.key_->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k.key_->pkey) Die("Ed25519 key generation");
  unsigned char* der = nullptr;
  // With der null, i2d_PUBKEY allocates the buffer, which is freed below with OPENSSL_free; the
  // 44-byte Ed25519 SPKI encodes to 60 Base64 characters.
  int len = i2d_PUBKEY(k.key_->pkey.get(), &der);
  if (len <= 0) Die("encode SPKI");
  k.key_->spki_b64 = crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  return k;
}

std::string SigningKey::Sign(std::string_view body) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  // Ed25519 takes no separate digest, so the one-shot EVP_DigestSign over the whole body is used
  // with no digest named; the 64-byte signature becomes 88 Base64 characters.
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey.get()) == 1 &&
            EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(body.data()),
                           body.size()) == 1;
  // The context is freed before Die, so a failure does not leak it.
  EVP_MD_CTX_free(ctx);
  if (!ok) Die("Ed25519 sign");
  return crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), sig_len));
}

std::string SigningKey::PublicKeySpkiB64() const { return key_->spki_b64; }

// ---------------------------------------------------------------------------------------------
// Certificates

TlsFiles MakeTestTls(const std::filesystem::path& dir) {
  // The CA is self-signed with serial 1 and signs the server certificate, serial 2, whose CN is
  // 127.0.0.1.
  std::filesystem::create_directories(dir);
  PkeyPtr ca_key = NewEcKey();
  X509Ptr ca = NewCert(ca_key.get(), "Lodestel Test CA", nullptr, nullptr, true, 1);
  PkeyPtr srv_key = NewEcKey();
  X509Ptr srv = NewCert(srv_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 2);

  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  WritePem(files.ca_file, [&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  // The server file holds the leaf followed by the CA, which UseServerTls loads as the leaf plus
  // its chain.
  WritePem(files.cert_file, [&](BIO* b) {
    return PEM_write_bio_X509(b, srv.get()) == 1 && PEM_write_bio_X509(b, ca.get()) == 1 ? 1 : 0;
  });
  WritePem(files.key_file, [&](BIO* b) {
    // The key is written unencrypted, so it loads without a password.
    return PEM_write_bio_PrivateKey(b, srv_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
}

bool UseServerTls(ssl_ctx_st* ctx, const TlsFiles& files) {
  // OpenSSL's own file loaders take narrow paths (the ANSI code page on Windows): the files are
  // read here and handed over from memory.
  BioPtr chain = ReadPem(files.cert_file);
  // The first certificate in the file is the leaf; any further ones form the chain.
  X509Ptr leaf(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return false;
  // Chain certificates already in the context are dropped before adding these.
  SSL_CTX_clear_chain_certs(ctx);
  while (X509* extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
    // add0 takes ownership only on success, so the certificate is freed here only when adding
    // fails.
    if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
      X509_free(extra);
      return false;
    }
  }
  ERR_clear_error();  // the end of the chain reads as "no start line"
  BioPtr key_pem = ReadPem(files.key_file);
  PkeyPtr key(PEM_read_bio_PrivateKey(key_pem.get(), nullptr, nullptr, nullptr));
  // The final check confirms that the private key matches the loaded leaf.
  return key && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1 && SSL_CTX_check_private_key(ctx) == 1;
}

// ---------------------------------------------------------------------------------------------
// TestMirror

struct TestMirror::State {
  MirrorOptions options;
  SigningKey key;
  std::filesystem::path tls_dir;  // removed at destruction
  TlsFiles tls;
  std::unique_ptr<httplib::Server> server;
  int port = 0;
  std::jthread thread;

  // mu guards stopping, routes, seen and unexpected; it is mutable so the const accessors can lock
  // it.
  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, Reply> routes;
  // Every request, registered or not, in arrival order.
  std::vector<SeenRequest> seen;
  std::vector<std::string> unexpected;

  // Waits up to `d`; true when the mirror is stopping.
  bool SleepFor(std::chrono::milliseconds d) {
    // The predicate is tested first, so after Stop every call returns true at once without
    // waiting.
    std::unique_lock lock(mu);
    return stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
};

void TestMirror::State::Handle(const httplib::Request& req, httplib::Response& res) {
  // The request is copied before taking the lock, so only the push and the lookup happen under mu.
  SeenRequest seen_req{req.method, req.path, {}, req.body, req.remote_port};
  for (const auto& [k, v] : req.headers) seen_req.headers.Add(k, v);
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mu);
    seen.push_back(seen_req);
    if (auto it = routes.find(req.path); it != routes.end()) {
      // The Reply is copied out, so a Set or Remove made during the delays below does not change
      // this answer.
      reply = it->second;
    } else {
      unexpected.push_back(req.method + " " + req.path);
    }
  }
  if (!reply) {
    res.status = 404;
    res.set_content("unexpected path", "text/plain");
    return;
  }
  // A header delay cut short by Stop answers 503 instead of the configured reply.
  if (reply->header_delay.count() > 0 && SleepFor(reply->header_delay)) {
    res.status = 503;
    return;
  }

  res.status = reply->status;
  switch (reply->signature) {
    case SignatureMode::kValid:
      res.set_header(std::string(profile::kSignatureHeader), key.Sign(reply->body));
      break;
    case SignatureMode::kMissing:
      break;
    case SignatureMode::kEmpty:
      res.set_header(std::string(profile::kSignatureHeader), "");
      break;
    case SignatureMode::kBad:
      // kBad signs other bytes with the real key, so the header is well-formed Base64 yet does not
      // verify against the body.
      res.set_header(std::string(profile::kSignatureHeader), key.Sign(reply->body + "tampered"));
      break;
    case SignatureMode::kCustom:
      res.set_header(std::string(profile::kSignatureHeader), reply->custom_signature);
      break;
  }
  for (const auto& [k, v] : reply->extra_headers.fields()) res.set_header(k, v);

  // A body with no chunking, pacing or stall goes out in one piece with a Content-Length.
  const bool simple = !reply->chunked && reply->chunk_delay.count() == 0 && !reply->stall_after;
  if (simple) {
    res.set_content(reply->body, reply->content_type);
    return;
  }
  // The body moves into a shared_ptr because the providers run after Handle returns and are stored
  // by the server.
  auto body = std::make_shared<std::string>(std::move(reply->body));
  // A chunk_bytes of 0 becomes 1, so each call still makes progress.
  const std::size_t step = std::max<std::size_t>(1, reply->chunk_bytes);
  const auto delay = reply->chunk_delay;
  const std::optional<std::size_t> stall = reply->stall_after;
  // Writes the next piece from `offset`; false ends the connection.
  auto send_from = [this, body, step, delay, stall](std::size_t offset, httplib::DataSink& sink) {
    // Once the stall offset is reached, the provider waits up to 60 s or until Stop, then returns
    // false to drop the connection.
    if (stall && offset >= *stall) {
      SleepFor(std::chrono::seconds(60));
      return false;
    }
    if (delay.count() > 0 && SleepFor(delay)) return false;
    std::size_t n = std::min(step, body->size() - offset);
    // Pieces are cut at the stall point: a 100-byte body with stall_after 40 sends 40 bytes, and
    // the next call, at offset 40, stalls.
    if (stall) n = std::min(n, *stall - offset);
    return sink.write(body->data() + offset, n);
  };
  if (reply->chunked) {
    res.set_chunked_content_provider(
        reply->content_type, [body, send_from](std::size_t offset, httplib::DataSink& sink) {
          // The chunked provider ends the stream itself once every byte has been written.
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          return send_from(offset, sink);
        });
  } else {
    // The length is announced up front, so a stalled body leaves the client short of its
    // Content-Length when the connection drops.
    res.set_content_provider(body->size(), reply->content_type,
                             [send_from](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return send_from(offset, sink);
                             });
  }
}

TestMirror::TestMirror(MirrorOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  // A key passed in the options is shared with the caller's copy, so several mirrors can sign with
  // one key.
  s.key = s.options.key ? *s.options.key : SigningKey::Generate();
  if (s.options.tls) {
    // Supplied files are used as they are, and nothing is created or removed. Otherwise a fresh
    // directory is made, which the destructor removes.
    if (s.options.tls_files) {
      s.tls = *s.options.tls_files;
    } else {
      s.tls_dir = MakeTempDir();
      s.tls = MakeTestTls(s.tls_dir);
    }
    // The settings cpp-httplib's file-path constructor makes, with the files read by UseServerTls.
    s.server = std::make_unique<httplib::SSLServer>([&s](SSL_CTX& ctx) {
      SSL_CTX_set_options(&ctx,
                          SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
      SSL_CTX_set_min_proto_version(&ctx, TLS1_1_VERSION);
      return UseServerTls(&ctx, s.tls);
    });
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  // A context that UseServerTls rejected leaves the server invalid, which throws here.
  if (!s.server->is_valid()) throw std::runtime_error("testmirror: server setup failed");
  s.server->set_tcp_nodelay(true);
  // An idle kept-alive connection holds up stop() for this long.
  s.server->set_keep_alive_timeout(1);
  s.server->set_keep_alive_max_count(100000);
  // Sixteen worker threads, so up to that many connections are served at once, stalled ones
  // included.
  s.server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.Handle(req, res); };
  // Every path for each of these methods goes to Handle; matching against the exact registered
  // path happens there.
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Options(".*", handler);
  // Bound on loopback to a port the system picks; a non-positive result throws.
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("testmirror: cannot bind a loopback port");
  s.thread = std::jthread([&s] { s.server->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, and the server offers no event for that.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every millisecond for at most 10 s; if the server never reports running, the constructor
  // returns anyway.
  while (!s.server->is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestMirror::~TestMirror() {
  // Stop runs first, so no request can join the unexpected list while it is being read.
  Stop();
  if (state_->options.fail_on_unexpected) {
    for (const auto& u : UnexpectedRequests()) ADD_FAILURE() << "test mirror: unexpected " << u;
  }
  // Only a directory this mirror created is removed, and removal errors are ignored through ec.
  if (!state_->tls_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(state_->tls_dir, ec);
  }
}

void TestMirror::Stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // The flag is set under mu before the notify, so a SleepFor that checks it cannot miss the
    // wake-up.
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  // On a second call the thread is already joined, so the server is not stopped again.
  if (s.thread.joinable()) {
    s.server->stop();
    s.thread.join();
  }
}

std::string TestMirror::BaseUrl() const {
  return std::string(state_->options.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(state_->port);
}

int TestMirror::Port() const { return state_->port; }

std::string TestMirror::CaFile() const {
  return state_->options.tls ? PathToUtf8(state_->tls.ca_file) : std::string();
}

const SigningKey& TestMirror::Key() const { return state_->key; }

void TestMirror::Set(std::string path, Reply reply) {
  std::lock_guard lock(state_->mu);
  // Replaces any earlier reply for the same path.
  state_->routes[std::move(path)] = std::move(reply);
}

void TestMirror::Remove(const std::string& path) {
  std::lock_guard lock(state_->mu);
  state_->routes.erase(path);
}

std::vector<SeenRequest> TestMirror::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->seen;
}

int TestMirror::Count(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  // Counts exact path matches, including requests to paths nobody registered.
  for (const auto& r : state_->seen) n += r.path == path ? 1 : 0;
  return n;
}

std::vector<std::string> TestMirror::UnexpectedRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->unexpected;
}

}  // namespace lodestel::testmirror
