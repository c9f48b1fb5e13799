/*
 * Finds the core binaries in a fixed list of directories, and downloads them when none are found.
 * The download tries each mirror in turn: it fetches a signed latest.json, takes the archive's URL
 * and SHA-256 from it, and streams the archive into an exclusive temp file while hashing it. Only
 * after the hash matches does it unpack, from that same descriptor and only the entries named in a
 * fixed table. Each entry is written through a temp file and renamed into place. A hash manifest
 * for the executables is generated when the archive brings none. ensureCoreBinaries ties these
 * steps together and resolves the binaries again afterwards.
 */
#include "proxycore/provisioning.h"

#include <zip.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "base/fd_io.h"
#include "base/file_util.h"
#include "base/json_util.h"
#ifdef _WIN32
#include "base/win_util.h"
#endif
#include "base/strings.h"
#include "crypto/crypto.h"
#include "lodestel/build_settings.h"
#include "profile/signed_body.h"
#include "proxycore/provisioning_internal.h"

namespace lodestel::proxycore {

namespace fs = std::filesystem;

#ifdef _WIN32
// Windows names; zip_key, zip_name_key and zip_sha256_key select the platform's members in
// latest.json.
const CoreBundleNames kCoreBundle = {
    .bin_dir = "bin",
    .core = "sing-box.exe",
    .second = "xray.exe",
    .hash_manifest = "bin_hashes.json",
    .zip_key = "windows_zip",
    .zip_name_key = "windows_zip_name",
    .zip_sha256_key = "windows_zip_sha256",
    .data_dir = "Lodestel",
    .data_root_env = "LOCALAPPDATA",
};
#else
// Linux names; data_root_env names the variable that gives the base of the per-user data
// directory.
const CoreBundleNames kCoreBundle = {
    .bin_dir = "bin",
    .core = "sing-box",
    .second = "xray",
    .hash_manifest = "bin_hashes.json",
    .zip_key = "linux_zip",
    .zip_name_key = "linux_zip_name",
    .zip_sha256_key = "linux_zip_sha256",
    .data_dir = "Lodestel",
    .data_root_env = "XDG_DATA_HOME",
};
#endif

namespace {

// Label passed to the progress callback while the first download runs.
constexpr std::string_view kDownloadLabel = "Загрузка ядра VPN (первый запуск)…";
// Applies only to the HTTP client created here when the options supply none.
constexpr auto kDefaultClientTimeout = std::chrono::seconds(90);
// 256 KiB, used both for reading archive entries and as the download's stream chunk size.
constexpr size_t kCopyBuffer = 256 * 1024;

// Variables that hold paths: read as UTF-16 on Windows, where the narrow environment is in the
// ANSI code page.
std::string EnvTrimmed(const char* name) {
#ifdef _WIN32
  const wchar_t* v = _wgetenv(Utf8ToWide(name).c_str());
  return v == nullptr ? std::string() : Trim(WideToUtf8(v));
#else
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : Trim(v);
#endif
}

// Example: BinEntry("sing-box.exe") gives "bin/sing-box.exe", the form that NormaliseEntryName
// produces, so the two can be compared directly.
std::string BinEntry(std::string_view file) {
  return ToLowerAscii(std::string(kCoreBundle.bin_dir) + "/" + std::string(file));
}

// Which archive entries are used and what becomes of them. Entry names are matched only against
// this table and never become part of a path.
struct EntryRule {
  std::string entry;  // normalised: "/" separators, lower case
  std::string_view written_as;
  fs::perms mode;
  bool executable;  // hashed into the generated manifest
};

// Three entries: both executables are hashed into a generated manifest; the archive's own manifest
// is written as-is and not hashed.
std::vector<EntryRule> EntryRules() {
  return {
      {BinEntry(kCoreBundle.core), kCoreBundle.core, kPermExecutable, true},
      {BinEntry(kCoreBundle.second), kCoreBundle.second, kPermExecutable, true},
      {BinEntry(kCoreBundle.hash_manifest), kCoreBundle.hash_manifest, kPermFile, false},
  };
}

// At most 16 bytes are drawn, and larger requests are cut to that; RandomHex(8) gives 16 hex
// characters.
Result<std::string> RandomHex(size_t bytes) {
  std::array<std::uint8_t, 16> buf{};
  if (bytes > buf.size()) bytes = buf.size();
  if (auto st = crypto::RandomBytes(std::span(buf.data(), bytes)); !st) return Fail(st.error());
  return crypto::HexEncode(std::span<const std::uint8_t>(buf.data(), bytes));
}

// Loops until all of the data is written, resuming after a short write at the first unwritten
// byte.
Status WriteFd(int fd, std::string_view data, const fs::path& path) {
  while (!data.empty()) {
    long n = fdio::Write(fd, data.data(), data.size());
    if (n < 0) {
      return Fail(StrFormat("write %s: %s", PathToUtf8(path).c_str(), std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// A file created exclusively and removed on destruction unless kept.
class TempFile {
 public:
  // The exclusive create fails when the name already exists, so an existing file at that path is
  // never opened and written.
  static Result<TempFile> Create(const fs::path& path) {
    // Readable too: the archive is unpacked from the very descriptor it was hashed through.
    int fd = fdio::CreateExclusive(path);
    if (fd < 0) {
      return Fail(StrFormat("create %s: %s", PathToUtf8(path).c_str(), std::strerror(errno)));
    }
    return TempFile(path, fd);
  }
  // The moved-from object gets fd -1 and keep true, so its destructor neither closes the
  // descriptor nor removes the file.
  TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), keep_(o.keep_) {
    o.fd_ = -1;
    o.keep_ = true;
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (fd_ >= 0) fdio::Close(fd_);
    if (!keep_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  Status Write(std::string_view data) { return WriteFd(fd_, data, path_); }
  // Flushes to stable storage and closes; the file stays until destruction.
  Status Close(bool sync) {
    int fd = fd_;
    fd_ = -1;
    if (sync && fdio::Sync(fd) != 0) {
      int err = errno;
      fdio::Close(fd);
      return Fail(StrFormat("sync %s: %s", PathToUtf8(path_).c_str(), std::strerror(err)));
    }
    if (fdio::Close(fd) != 0) {
      return Fail(StrFormat("close %s: %s", PathToUtf8(path_).c_str(), std::strerror(errno)));
    }
    return Ok();
  }
  // Called after the rename; without it the destructor would remove whatever is at the temp path.
  void Keep() { keep_ = true; }

 private:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  fs::path path_;
  int fd_ = -1;
  bool keep_ = false;
};

// Writes one archive entry to `target` the way AtomicWriteFile does (a temporary file beside the
// target, flushed, given its mode, renamed over the target), but streaming: a large entry is
// never held in memory. Reads at most the archive limit; more is cut. The SHA-256 of what was
// written goes to `digest_hex` when given.
Status ExtractEntry(zip_t* za, zip_uint64_t index, std::string_view entry_name,
                    const fs::path& target, fs::perms mode, std::string* digest_hex) {
  // Opened by index, so the raw name is only used in messages.
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) {
    return Fail(StrFormat("open %.*s: %s", static_cast<int>(entry_name.size()), entry_name.data(),
                          zip_strerror(za)));
  }
  struct ZipFileCloser {
    zip_file_t* f;
    ~ZipFileCloser() { zip_fclose(f); }
  } closer{zf};

  // The destination appears with the first entry, as AtomicWriteFile would create it.
  if (auto st = EnsureDir(target.parent_path()); !st) return st;
  auto suffix = RandomHex(8);
  if (!suffix) return Fail(suffix.error());
  // Example: target bin/sing-box gives bin/.sing-box.<16 hex>.tmp in the same directory, which the
  // "." sweep in RemoveStaleCoreDownloads matches if it is left behind.
  fs::path tmp_path = target.parent_path() /
                      PathFromUtf8("." + PathToUtf8(target.filename()) + "." + *suffix + ".tmp");
  auto tmp = TempFile::Create(tmp_path);
  if (!tmp) return Fail(tmp.error());

  crypto::Sha256 sha;
  auto buf = std::make_unique<char[]>(kCopyBuffer);
  std::uint64_t total = 0;
  while (total < kCoreArchiveReadLimit) {
    // Each read asks for the smaller of one buffer and what is left under the limit.
    zip_uint64_t want = std::min<std::uint64_t>(kCopyBuffer, kCoreArchiveReadLimit - total);
    zip_int64_t n = zip_fread(zf, buf.get(), want);
    if (n < 0) {
      return Fail(StrFormat("read %.*s: %s", static_cast<int>(entry_name.size()), entry_name.data(),
                            zip_file_strerror(zf)));
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    if (digest_hex != nullptr) sha.Update(chunk);
    if (auto st = tmp->Write(chunk); !st) return st;
    total += static_cast<std::uint64_t>(n);
  }
  if (auto st = tmp->Close(/*sync=*/true); !st) return st;
  std::error_code ec;
  // The mode is set before the rename, so the target never appears under its final name with other
  // permissions.
  fs::permissions(tmp_path, mode, fs::perm_options::replace, ec);
  if (ec) {
    return Fail(StrFormat("chmod %s: %s", PathToUtf8(tmp_path).c_str(), ec.message().c_str()));
  }
  // Renaming within one directory replaces the target in a single step; on any earlier return the
  // destructor removes the temp file.
  fs::rename(tmp_path, target, ec);
  if (ec) {
    return Fail(StrFormat("rename %s %s: %s", PathToUtf8(tmp_path).c_str(),
                          PathToUtf8(target).c_str(), ec.message().c_str()));
  }
  tmp->Keep();
  if (digest_hex != nullptr) *digest_hex = sha.FinishHex();
  return Ok();
}

// Turns a libzip open error code into its message text.
Error ZipOpenError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return Error(text);
}

}  // namespace

namespace internal {

// Example: ".\\BIN\\Sing-Box.exe" becomes "./BIN/Sing-Box.exe", then "BIN/Sing-Box.exe", then
// "bin/sing-box.exe"; only one leading "./" is removed.
std::string NormaliseEntryName(std::string_view raw) {
  std::string s(raw);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  if (StartsWith(s, "./")) s.erase(0, 2);
  return ToLowerAscii(s);
}

Status ExtractBundle(const fs::path& archive, const fs::path& dest_dir) {
  int fd = fdio::OpenRead(archive);
  if (fd < 0) {
    return Fail(StrFormat("open %s: %s", PathToUtf8(archive).c_str(), std::strerror(errno)));
  }
  Status st = ExtractBundleFd(fd, dest_dir);
  fdio::Close(fd);
  return st;
}

Status ExtractBundleFd(int archive_fd, const fs::path& dest_dir) {
  // libzip takes the descriptor it is given; ours stays open for the caller.
  int own = fdio::Dup(archive_fd);
  if (own < 0) return Fail(StrFormat("dup: %s", std::strerror(errno)));
  // The duplicate shares its file offset with the caller's descriptor, which a download leaves at
  // the end, so the archive has to be read from the start again.
  if (fdio::Rewind(own) != 0) {
    int e = errno;
    fdio::Close(own);
    return Fail(StrFormat("seek: %s", std::strerror(e)));
  }
  int code = 0;
  // On success the archive owns `own` and zip_discard releases it; on failure it is closed here.
  zip_t* za = zip_fdopen(own, ZIP_RDONLY, &code);
  if (za == nullptr) {
    fdio::Close(own);
    Error cause = ZipOpenError(code);
    return Fail(Error::Wrap("повреждённый ZIP архив ядра: " + cause.message(), cause));
  }
  struct ZipCloser {
    zip_t* za;
    ~ZipCloser() { zip_discard(za); }
  } closer{za};

  const std::vector<EntryRule> rules = EntryRules();
  // Keys are written_as names and values are lower-case hex digests.
  std::map<std::string, std::string> hashes;  // sorted: the manifest's key order
  bool wrote_core = false;
  bool archive_manifest = false;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    std::string name = internal::NormaliseEntryName(raw);
    // An empty name or one ending in "/" is a directory entry and is skipped.
    if (name.empty() || name.back() == '/') continue;  // directory entry
    const EntryRule* rule = nullptr;
    for (const EntryRule& r : rules) {
      // The loop keeps the last matching rule; two archive entries that normalise to the same name
      // are both extracted, and the later one replaces the earlier.
      if (r.entry == name) rule = &r;
    }
    if (rule == nullptr) continue;

    std::string digest;
    const fs::path target = dest_dir / rule->written_as;
    if (auto st = ExtractEntry(za, static_cast<zip_uint64_t>(i), raw, target, rule->mode,
                               rule->executable ? &digest : nullptr);
        !st) {
      return st;
    }
    if (rule->executable) {
      hashes[std::string(rule->written_as)] = digest;
      // Only the main core is required; a missing second executable leaves it out of the generated
      // manifest.
      if (rule->written_as == kCoreBundle.core) wrote_core = true;
    } else {
      archive_manifest = true;
    }
  }

  if (!wrote_core) {
    return Fail("в архиве отсутствует " + std::string(kCoreBundle.bin_dir) + "/" +
                std::string(kCoreBundle.core));
  }
  // A manifest shipped in the archive is kept as written; one is generated only when the archive
  // has none and at least one executable was written.
  if (!archive_manifest && !hashes.empty()) {
    json manifest = json::object();
    for (const auto& [file, hex] : hashes) manifest[file] = hex;
    // Best effort: without a manifest the start check refuses the core, which says enough.
    (void)AtomicWriteFile(dest_dir / kCoreBundle.hash_manifest, EncodeJsonIndented(manifest),
                          kPermFile);
  }
  return Ok();
}

}  // namespace internal

namespace {

// A text member of a JSON object, trimmed; "" when absent or null.
Result<std::string> TextMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  // A null member counts as absent, so it falls back like a missing one.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Fail("invalid latest.json: " + std::string(key) + " is not a string");
  }
  return Trim(it->get<std::string>());
}

struct ArchiveRef {
  std::string url;
  std::string sha256;
};

// Reads the archive URL and hash from the signed manifest of one mirror.
Result<ArchiveRef> FetchArchiveRef(const net::ContextPtr& ctx, const net::HttpClient& client,
                                   const std::string& mirror, std::string_view public_key) {
  auto resp = client.Get(ctx, mirror + "/releases/latest.json", kLatestJsonReadLimit);
  if (!resp) {
    // No response arrived, so the message shows HTTP 0 and wraps the transport error.
    return Fail(Error::Wrap(StrFormat("latest.json %s HTTP %d", mirror.c_str(), 0), resp.error()));
  }
  if (resp->status != 200) {
    return Fail(StrFormat("latest.json %s HTTP %d", mirror.c_str(), resp->status));
  }
  // Nothing of the manifest is used before its signature checks out.
  if (auto st = profile::VerifySignedResponse(*resp, public_key); !st) return Fail(st.error());

  // The nesting depth is checked before parsing, so a deeply nested body is rejected without being
  // parsed.
  if (!JsonDepthWithin(resp->body)) return Fail("invalid latest.json: " + JsonTooDeepMessage());
  json doc;
  try {
    doc = json::parse(resp->body);
  } catch (const json::exception& e) {
    Error cause(e.what());
    return Fail(Error::Wrap("invalid latest.json: " + cause.message(), cause));
  }
  if (!doc.is_object()) return Fail("invalid latest.json: not a JSON object");

  // Defaults to an empty object, so each missing level leaves the three lookups below returning
  // "".
  json zip_obj = json::object();
  if (auto d = doc.find("downloads"); d != doc.end() && !d->is_null()) {
    if (!d->is_object()) return Fail("invalid latest.json: downloads is not an object");
    if (auto z = d->find(kCoreBundle.zip_key); z != d->end() && !z->is_null()) {
      if (!z->is_object()) {
        return Fail("invalid latest.json: downloads." + std::string(kCoreBundle.zip_key) +
                    " is not an object");
      }
      zip_obj = *z;
    }
  }
  auto url = TextMember(zip_obj, "url");
  auto file_name = TextMember(zip_obj, "file_name");
  auto sha = TextMember(zip_obj, "sha256");
  auto top_name = TextMember(doc, kCoreBundle.zip_name_key);
  auto top_sha = TextMember(doc, kCoreBundle.zip_sha256_key);
  // Every member is read first; the first one that is not a string fails the whole manifest.
  for (const auto* r : {&url, &file_name, &sha, &top_name, &top_sha}) {
    if (!*r) return Fail(r->error());
  }

  ArchiveRef ref;
  ref.url = *url;
  if (ref.url.empty()) {
    // Example: with no url and a file_name of "core.zip", the URL becomes "/releases/core.zip",
    // which the next step joins to the mirror.
    std::string name = !file_name->empty() ? *file_name : *top_name;
    if (!name.empty()) ref.url = "/releases/" + name;
  }
  if (ref.url.empty()) {
    return Fail("latest.json не содержит ссылку на " + std::string(kCoreBundle.zip_key));
  }
  // Only a leading "/" marks a path on the mirror; any other URL is used as given.
  if (StartsWith(ref.url, "/")) ref.url = mirror + ref.url;
  // The per-download hash wins over the top-level one.
  ref.sha256 = !sha->empty() ? *sha : *top_sha;
  if (ref.sha256.empty()) {
    return Fail("latest.json не содержит sha256 для " + std::string(kCoreBundle.zip_key));
  }
  return ref;
}

}  // namespace

std::vector<fs::path> CoreSearchDirs(const CoreSearch& search) {
  std::vector<fs::path> dirs;
  const fs::path bin(kCoreBundle.bin_dir);
  if (!search.executable_path.empty()) {
    // First choice: bin beside the program's own executable.
    dirs.push_back(PathFromUtf8(search.executable_path).parent_path() / bin);
  }
  if (!search.runtime_dir.empty()) {
    fs::path runtime = PathFromUtf8(search.runtime_dir);
    dirs.push_back(runtime / bin);
    // The runtime directory's bin, then its parent's bin.
    dirs.push_back(runtime.parent_path() / bin);
  }
  std::string data_root = EnvTrimmed(std::string(kCoreBundle.data_root_env).c_str());
#ifndef _WIN32
  if (data_root.empty()) {
    std::string home = EnvTrimmed("HOME");
    // Without XDG_DATA_HOME, the usual default under HOME is used; Windows has no such fallback.
    if (!home.empty()) data_root = PathToUtf8(PathFromUtf8(home) / ".local" / "share");
  }
#endif
  if (!data_root.empty()) dirs.push_back(PathFromUtf8(data_root) / kCoreBundle.data_dir / bin);
  // Never "bin" under the current directory: on a desktop that is the home directory or any
  // folder a terminal sits in, so another user's planted binary (with a matching manifest
  // beside it) would be run, or a personal ~/bin/sing-box would be picked and fail the integrity
  // check on every connect while provisioning never runs.
  return dirs;
}

Result<CoreBinaries> resolveCoreBinaries(const CoreSearch& search) {
  for (const fs::path& dir : CoreSearchDirs(search)) {
    fs::path exe = dir / kCoreBundle.core;
    std::error_code ec;
    auto st = fs::status(exe, ec);
    // The first candidate that exists and is not a directory wins; the manifest beside it is not
    // checked here, so its absence shows up at start.
    if (!ec && fs::exists(st) && !fs::is_directory(st)) {
      return CoreBinaries{exe, dir / kCoreBundle.hash_manifest};
    }
  }
  return Fail("не найден " + std::string(kCoreBundle.bin_dir) + "/" +
                  std::string(kCoreBundle.core) + " рядом с программой",
              Error::Kind::kNotFound);
}

Result<CoreBinaries> ensureCoreBinaries(const net::ContextPtr& ctx,
                                        const ProvisioningOptions& options) {
  // When the core is already present, nothing is downloaded and no progress is reported.
  if (auto found = resolveCoreBinaries(options.search)) return found;

  if (options.progress) options.progress(1, 3, kDownloadLabel, 0.18);

  std::vector<std::string> mirrors = options.mirrors;
  // The build's mirror list is used only when the options give none.
  if (mirrors.empty()) mirrors.assign(std::begin(build::kMirrors), std::end(build::kMirrors));
  std::shared_ptr<const net::HttpClient> client = options.client;
  if (!client) {
    net::ClientOptions co;
    co.timeout = kDefaultClientTimeout;
    // The default client connects directly, not through any proxy.
    co.proxy = net::ProxyMode::kDirect;
    client = std::make_shared<net::HttpClient>(co);
  }
  const fs::path runtime = PathFromUtf8(options.search.runtime_dir);
  // Leftover temp files from an interrupted earlier download are removed first.
  RemoveStaleCoreDownloads(runtime);
  if (auto st = downloadAndExtractCoreBinaries(ctx, mirrors, *client, runtime,
                                               runtime / kCoreBundle.bin_dir, options.public_key);
      !st) {
    return Fail(st.error());
  }
  // The result comes from a fresh search of the candidate directories, not from the download
  // target itself.
  return resolveCoreBinaries(options.search);
}

void RemoveStaleCoreDownloads(const fs::path& runtime_dir) {
  if (runtime_dir.empty()) return;
  auto sweep = [](const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const std::string name = PathToUtf8(e.path().filename());
      // Example: ".core-bundle-" is 13 characters, so a name needs more than 17; ".core-bundle-<16
      // hex>.zip.tmp" matches, and a bare ".core-bundle-.tmp" does not.
      if (name.size() > prefix.size() + 4 && name.starts_with(prefix) && name.ends_with(".tmp")) {
        std::error_code rm;
        fs::remove(e.path(), rm);
      }
    }
  };
  sweep(runtime_dir, ".core-bundle-");
  sweep(runtime_dir / kCoreBundle.bin_dir, ".");
}

Status downloadAndExtractCoreBinaries(const net::ContextPtr& ctx,
                                      const std::vector<std::string>& mirrors,
                                      const net::HttpClient& client, const fs::path& runtime_dir,
                                      const fs::path& dest_dir, std::string_view public_key) {
  if (mirrors.empty()) return Fail("нет зеркал для загрузки ядра VPN");
  if (auto st = EnsureDir(dest_dir); !st) {
    return Fail(
        Error::Wrap("не удалось создать каталог ядра: " + st.error().message(), st.error()));
  }

  std::optional<Error> last;
  for (const std::string& entry : mirrors) {
    // Blank entries are skipped, and trailing slashes are removed so that "/releases/..." joins
    // without a double slash.
    std::string mirror = Trim(entry);
    while (!mirror.empty() && mirror.back() == '/') mirror.pop_back();
    if (mirror.empty()) continue;

    auto ref = FetchArchiveRef(ctx, client, mirror, public_key);
    if (!ref) {
      // Only the last mirror's error is kept and reported.
      last = ref.error();
      continue;
    }
    auto st = downloadAndExtractZip(ctx, client, ref->url, ref->sha256, runtime_dir, dest_dir);
    if (st) return Ok();
    last = st.error();
  }
  // The generic text is used only when no mirror produced an error, which happens when every entry
  // was blank.
  Error cause = last ? *last : Error("не удалось загрузить ядро VPN ни с одного зеркала");
  return Fail(Error::Wrap("не удалось загрузить ядро VPN: " + cause.message(), cause));
}

Status downloadAndExtractZip(const net::ContextPtr& ctx, const net::HttpClient& client,
                             const std::string& url, std::string_view expected_sha256,
                             const fs::path& runtime_dir, const fs::path& dest_dir) {
  // An empty runtime directory means the temp archive goes into the current directory.
  const fs::path runtime = runtime_dir.empty() ? fs::path(".") : runtime_dir;
  std::optional<TempFile> archive;
  crypto::Sha256 sha;

  net::Request req = net::Request::Get(url);
  req.max_body_bytes = kCoreArchiveReadLimit;  // a longer body is cut and then fails the hash
  net::StreamHandler handler;
  handler.chunk_size = kCopyBuffer;
  // The temp file is created only for a 200 response, so an error status leaves nothing on disk.
  handler.on_head = [&](const net::Response& head) -> Status {
    if (head.status != 200) return Fail(StrFormat("zip HTTP %d", head.status));
    if (auto st = EnsureDir(runtime); !st) return st;
    auto suffix = RandomHex(8);
    if (!suffix) return Fail(suffix.error());
    auto tmp = TempFile::Create(runtime / (".core-bundle-" + *suffix + ".zip.tmp"));
    if (!tmp) return Fail(tmp.error());
    archive.emplace(std::move(*tmp));
    return Ok();
  };
  handler.on_chunk = [&](std::string_view chunk) -> Status {
    // Every chunk is hashed exactly as it is written, so the digest covers the file's bytes.
    sha.Update(chunk);
    return archive->Write(chunk);
  };
  auto head = client.Stream(ctx, req, handler);
  if (!head) return Fail(head.error());
  if (!archive) return Fail(StrFormat("zip HTTP %d", head->status));  // no head seen

  // Compared without regard to letter case, against the expected hash with surrounding blanks
  // removed.
  if (!EqualsIgnoreCaseAscii(sha.FinishHex(), Trim(expected_sha256))) {
    return Fail("ошибка целостности SHA-256 архива ядра");
  }
  // The descriptor the bytes were hashed through, not the name: nothing can be swapped in
  // between.
  Status extracted = internal::ExtractBundleFd(archive->fd(), dest_dir);
  // An extraction error takes precedence; a close error is returned only when extraction
  // succeeded. The temp archive is never kept, so its destructor removes it.
  if (auto st = archive->Close(/*sync=*/false); !st && extracted) return st;
  return extracted;
}

}  // namespace lodestel::proxycore
