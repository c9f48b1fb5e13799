#include "testmirror/test_mirror.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdlib.h>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "crypto/crypto.h"
#include "profile/signed_body.h"

namespace lodestel::testmirror {

namespace {

[[noreturn]] void Die(const std::string& what) {
  throw std::runtime_error("testmirror: " + what + ": " + std::to_string(ERR_get_error()));
}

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
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 7 * 24 * 3600);
  X509_set_pubkey(x.get(), key);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* iss = issuer ? issuer : x.get();
  X509_set_issuer_name(x.get(), X509_get_subject_name(iss));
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

void WritePem(const std::filesystem::path& p, const std::function<int(FILE*)>& write) {
  FILE* f = std::fopen(p.c_str(), "wb");
  if (f == nullptr) Die("open " + p.string());
  int ok = write(f);
  std::fclose(f);
  if (ok != 1) Die("write " + p.string());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SigningKey

struct SigningKey::Key {
  PkeyPtr pkey;
  std::string spki_b64;
};

SigningKey SigningKey::Generate() {
  SigningKey k;
  k.key_ = std::make_shared<Key>();
  k.key_->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!k.key_->pkey) Die("Ed25519 key generation");
  unsigned char* der = nullptr;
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
  bool ok = EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey.get()) == 1 &&
            EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(body.data()),
                           body.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) Die("Ed25519 sign");
  return crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), sig_len));
}

std::string SigningKey::PublicKeySpkiB64() const { return key_->spki_b64; }

// ---------------------------------------------------------------------------------------------
// Certificates

TlsFiles MakeTestTls(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  PkeyPtr ca_key = NewEcKey();
  X509Ptr ca = NewCert(ca_key.get(), "Lodestel Test CA", nullptr, nullptr, true, 1);
  PkeyPtr srv_key = NewEcKey();
  X509Ptr srv = NewCert(srv_key.get(), "127.0.0.1", ca.get(), ca_key.get(), false, 2);

  TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  WritePem(files.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  WritePem(files.cert_file, [&](FILE* f) {
    return PEM_write_X509(f, srv.get()) == 1 && PEM_write_X509(f, ca.get()) == 1 ? 1 : 0;
  });
  WritePem(files.key_file, [&](FILE* f) {
    return PEM_write_PrivateKey(f, srv_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return files;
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

  mutable std::mutex mu;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::map<std::string, Reply> routes;
  std::vector<SeenRequest> seen;
  std::vector<std::string> unexpected;

  // Waits up to `d`; true when the mirror is stopping.
  bool SleepFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return stop_cv.wait_for(lock, d, [&] { return stopping; });
  }

  void Handle(const httplib::Request& req, httplib::Response& res);
};

void TestMirror::State::Handle(const httplib::Request& req, httplib::Response& res) {
  SeenRequest seen_req{req.method, req.path, {}, req.body, req.remote_port};
  for (const auto& [k, v] : req.headers) seen_req.headers.Add(k, v);
  std::optional<Reply> reply;
  {
    std::lock_guard lock(mu);
    seen.push_back(seen_req);
    if (auto it = routes.find(req.path); it != routes.end()) {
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
      res.set_header(std::string(profile::kSignatureHeader), key.Sign(reply->body + "tampered"));
      break;
    case SignatureMode::kCustom:
      res.set_header(std::string(profile::kSignatureHeader), reply->custom_signature);
      break;
  }
  for (const auto& [k, v] : reply->extra_headers.fields()) res.set_header(k, v);

  const bool simple = !reply->chunked && reply->chunk_delay.count() == 0 && !reply->stall_after;
  if (simple) {
    res.set_content(reply->body, reply->content_type);
    return;
  }
  auto body = std::make_shared<std::string>(std::move(reply->body));
  const std::size_t step = std::max<std::size_t>(1, reply->chunk_bytes);
  const auto delay = reply->chunk_delay;
  const std::optional<std::size_t> stall = reply->stall_after;
  // Writes the next piece from `offset`; false ends the connection.
  auto send_from = [this, body, step, delay, stall](std::size_t offset, httplib::DataSink& sink) {
    if (stall && offset >= *stall) {
      SleepFor(std::chrono::seconds(60));
      return false;
    }
    if (delay.count() > 0 && SleepFor(delay)) return false;
    std::size_t n = std::min(step, body->size() - offset);
    if (stall) n = std::min(n, *stall - offset);
    return sink.write(body->data() + offset, n);
  };
  if (reply->chunked) {
    res.set_chunked_content_provider(
        reply->content_type, [body, send_from](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= body->size()) {
            sink.done();
            return true;
          }
          return send_from(offset, sink);
        });
  } else {
    res.set_content_provider(body->size(), reply->content_type,
                             [send_from](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return send_from(offset, sink);
                             });
  }
}

TestMirror::TestMirror(MirrorOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.options = std::move(options);
  s.key = s.options.key ? *s.options.key : SigningKey::Generate();
  if (s.options.tls && s.options.tls_files) {
    s.tls = *s.options.tls_files;
    s.server =
        std::make_unique<httplib::SSLServer>(s.tls.cert_file.c_str(), s.tls.key_file.c_str());
  } else if (s.options.tls) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "testmirror-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("testmirror: mkdtemp failed");
    s.tls_dir = tmpl;
    s.tls = MakeTestTls(s.tls_dir);
    s.server =
        std::make_unique<httplib::SSLServer>(s.tls.cert_file.c_str(), s.tls.key_file.c_str());
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  if (!s.server->is_valid()) throw std::runtime_error("testmirror: server setup failed");
  s.server->set_tcp_nodelay(true);
  // An idle kept-alive connection holds up stop() for this long.
  s.server->set_keep_alive_timeout(1);
  s.server->set_keep_alive_max_count(100000);
  s.server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) { s.Handle(req, res); };
  s.server->Get(".*", handler);
  s.server->Post(".*", handler);
  s.server->Put(".*", handler);
  s.server->Patch(".*", handler);
  s.server->Delete(".*", handler);
  s.server->Options(".*", handler);
  s.port = s.server->bind_to_any_port("127.0.0.1");
  if (s.port <= 0) throw std::runtime_error("testmirror: cannot bind a loopback port");
  s.thread = std::jthread([&s] { s.server->listen_after_bind(); });
  // stop() is ignored until the accept loop runs, and the server offers no event for that.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!s.server->is_running() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TestMirror::~TestMirror() {
  Stop();
  if (state_->options.fail_on_unexpected) {
    for (const auto& u : UnexpectedRequests()) ADD_FAILURE() << "test mirror: unexpected " << u;
  }
  if (!state_->tls_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(state_->tls_dir, ec);
  }
}

void TestMirror::Stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.stop_cv.notify_all();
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
  return state_->options.tls ? state_->tls.ca_file.string() : std::string();
}

const SigningKey& TestMirror::Key() const { return state_->key; }

void TestMirror::Set(std::string path, Reply reply) {
  std::lock_guard lock(state_->mu);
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
  for (const auto& r : state_->seen) n += r.path == path ? 1 : 0;
  return n;
}

std::vector<std::string> TestMirror::UnexpectedRequests() const {
  std::lock_guard lock(state_->mu);
  return state_->unexpected;
}

}  // namespace lodestel::testmirror
