/*
 * Downloads, verifies and installs a new build of the executable, and can swap the previous build
 * back. CheckUpdate asks each mirror in turn for a signed manifest, which DecodeManifest turns
 * into an UpdateInfo. DownloadAndApply streams the file into a TempFile while hashing it, seals it
 * and compares the SHA-256. It then makes the file executable, moves the current executable to its
 * backup name, renames the download into place and checks that the installed entry is the same
 * file. RollbackPrev moves the backup back over the executable; it and DownloadAndApply share the
 * busy_ flag through BusyGuard, so only one of them runs at a time per manager.
 */
#include "ota/ota_manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

#include "base/win_util.h"
#else
#include <unistd.h>
#endif

#include "base/file_util.h"
#include "base/json_util.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "ota/ota_manager_internal.h"
#include "ota/ota_names.h"
#include "profile/signed_body.h"
#include "proxycore/integrity.h"

namespace lodestel::ota {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// "op path: reason" in the lower-case style of this program's errors.
Error FsError(std::string_view op, const fs::path& path, std::error_code ec) {
  // Only the first character is lowered, so "No such file or directory" becomes "no such file or
  // directory"; only a missing file or directory maps to kNotFound, and everything else maps to
  // kGeneric.
  std::string reason = ec.message();
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  Error::Kind kind =
      ec == std::errc::no_such_file_or_directory ? Error::Kind::kNotFound : Error::Kind::kGeneric;
  return Error(std::string(op) + " " + PathToUtf8(path) + ": " + reason, kind);
}

Error RenameError(const fs::path& from, const fs::path& to, std::error_code ec) {
  // The source path is folded into the operation text, giving "rename <from> <to>: <reason>".
  return FsError("rename " + PathToUtf8(from), to, ec);
}

// Present in any form (a dangling link counts); an error other than "not there" is returned.
Result<bool> PathExists(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  // symlink_status looks at a link itself, so a dangling link reads as present; not_found is
  // tested before ec, so a missing path gives false whatever ec holds.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) return Fail(FsError("stat", p, ec));
  return true;
}

// The download in progress: created exclusively beside the executable, owner-only until it has
// been verified, removed on destruction unless kept.
class TempFile {
 public:
  static Result<std::unique_ptr<TempFile>> Create(const fs::path& dir) {
    // Each attempt uses a fresh random 8-byte name, and only a name that already exists is
    // retried, so at most nine opens (attempts 0 to 8) are tried before the EEXIST error is
    // returned.
    for (int attempt = 0;; ++attempt) {
      std::array<std::uint8_t, 8> rnd{};
      if (auto st = crypto::RandomBytes(rnd); !st) return Fail(st.error());
      fs::path p = dir / PathFromUtf8(std::string(kTempPrefix) + crypto::HexEncode(rnd) +
                                      std::string(kTempSuffix));
#ifdef _WIN32
      // Nobody else may write it while it is open; it may be renamed (our own install does that
      // while the file stays open, see Seal).
      HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
      int fd = -1;
      int open_errno = 0;
      if (h == INVALID_HANDLE_VALUE) {
        // CREATE_NEW fails with ERROR_FILE_EXISTS on a taken name, the Windows counterpart of
        // O_EXCL, and that is the only code retried.
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_EXISTS && attempt < 8) continue;
        return Fail(Error("open " + PathToUtf8(p) + ": " + Win32ErrorText(code)));
      }
      // The CRT descriptor takes over the handle; if that fails, the handle is closed and the file
      // just created is removed, so no stray file stays behind.
      fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
      if (fd < 0) {
        open_errno = errno;
        ::CloseHandle(h);
        std::error_code ignored;
        fs::remove(p, ignored);
      }
#else
      // O_EXCL refuses an existing name or link, and mode 0600 keeps the file owner-only until
      // MakeExecutable; errno is saved at once because later calls may change it.
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const int open_errno = errno;
#endif
      if (fd >= 0) return std::unique_ptr<TempFile>(new TempFile(std::move(p), fd));
      if (open_errno == EEXIST && attempt < 8) continue;
      return Fail(FsError("open", p, std::error_code(open_errno, std::generic_category())));
    }
  }

  ~TempFile() {
    closeFd();
    if (!keep_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const fs::path& path() const { return path_; }

  Status Write(std::string_view data) {
    // write may store fewer bytes than asked, so the loop drops what was written and goes on; an
    // interrupted call is retried, and any other error closes the descriptor.
    while (!data.empty()) {
#ifdef _WIN32
      int n = ::_write(fd_, data.data(), static_cast<unsigned>(data.size()));
#else
      ssize_t n = ::write(fd_, data.data(), data.size());
#endif
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", errno);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  // Flushes to stable storage. The file stays open, so that what is installed can be checked to
  // be this very file.
  Status Seal() {
#ifdef _WIN32
    // _commit is the CRT counterpart of fsync; the volume serial and 64-bit file index read below
    // are what CheckInstalledAt compares against.
    if (::_commit(fd_) != 0) return fail("sync", errno);
    // Read now, under the name it was made with: Wine loses the volume of a handle whose file
    // has since been renamed.
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE own = reinterpret_cast<HANDLE>(::_get_osfhandle(fd_));
    if (own == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(own, &info)) {
      const DWORD code = ::GetLastError();
      closeFd();
      return Fail(Error("stat " + PathToUtf8(path_) + ": " + Win32ErrorText(code)));
    }
    volume_ = info.dwVolumeSerialNumber;
    index_ = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    return Ok();
#else
    // The device and inode come from the open descriptor, so they identify the written file
    // whatever its name points to; CheckInstalledAt compares them later.
    if (::fsync(fd_) != 0) return fail("sync", errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail("stat", errno);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return Ok();
#endif
  }

  // After the rename: the entry at `installed` must be the file that was written and hashed. A
  // folder others can write to would let them swap it between the hash and the rename.
  Status CheckInstalledAt(const fs::path& installed) const {
#ifdef _WIN32
    // Only the attributes of whatever carries the name now are read.
    HANDLE h = ::CreateFileW(installed.c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return Fail(Error("stat " + PathToUtf8(installed) + ": " + Win32ErrorText(::GetLastError())));
    }
    BY_HANDLE_FILE_INFORMATION there{};
    const bool read = ::GetFileInformationByHandle(h, &there) != 0;
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    if (!read) return Fail(Error("stat " + PathToUtf8(installed) + ": " + Win32ErrorText(code)));
    const std::uint64_t index = (std::uint64_t{there.nFileIndexHigh} << 32) | there.nFileIndexLow;
    if (there.dwVolumeSerialNumber != volume_ || index != index_) {
      return Fail(proxycore::IntegrityFailure("the verified update was replaced before install"));
    }
    return Ok();
#else
    struct stat st {};
    // lstat does not follow links, so a symlink placed at the name has an inode of its own and
    // fails the comparison.
    if (::lstat(installed.c_str(), &st) != 0) {
      return Fail(FsError("stat", installed, std::error_code(errno, std::generic_category())));
    }
    if (st.st_dev != dev_ || st.st_ino != ino_) {
      return Fail(proxycore::IntegrityFailure("the verified update was replaced before install"));
    }
    return Ok();
#endif
  }

  // Only a verified download becomes runnable.
  Status MakeExecutable() {
#ifndef _WIN32
    // Through the descriptor: the file that was hashed, whatever its name points to now.
    if (fd_ >= 0) {
      if (::fchmod(fd_, static_cast<mode_t>(kPermExecutable)) != 0) return fail("chmod", errno);
      return Ok();
    }
#endif
    // This path is reached on Windows, or when an earlier failure already closed the descriptor;
    // the permissions are then set by name.
    std::error_code ec;
    fs::permissions(path_, kPermExecutable, fs::perm_options::replace, ec);
    if (ec) return Fail(FsError("chmod", path_, ec));
    return Ok();
  }

  // This is called only after a successful install, so the destructor no longer removes path_.
  void Keep() { keep_ = true; }

 private:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}

  // The error is built before the descriptor is closed, so each failed step leaves the TempFile
  // without an open descriptor.
  std::unexpected<Error> fail(std::string_view op, int err) {
    Error e = FsError(op, path_, std::error_code(err, std::generic_category()));
    closeFd();
    return Fail(std::move(e));
  }

  void closeFd() {
    if (fd_ < 0) return;
#ifdef _WIN32
    ::_close(fd_);
#else
    ::close(fd_);
#endif
    fd_ = -1;
  }

  fs::path path_;
  // -1 once closed, which makes a second closeFd (from fail and then the destructor) do nothing.
  int fd_ = -1;
  bool keep_ = false;
#ifdef _WIN32
  DWORD volume_ = 0;
  std::uint64_t index_ = 0;
#else
  dev_t dev_ = 0;
  ino_t ino_ = 0;
#endif
};

}  // namespace

namespace internal {

Result<Manifest> DecodeManifest(std::string_view body) {
  // The nesting depth is checked on the raw text before parsing; parse reports malformed input
  // through is_discarded rather than by throwing.
  if (!JsonDepthWithin(body)) return Fail(JsonTooDeepMessage());
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("malformed JSON");
  if (!doc.is_object()) return Fail(std::string("top level is ") + doc.type_name());
  Manifest m;
  // A missing or null key leaves the field as it is; any other non-string value fails with the key
  // and the JSON type name, for example "<key> is number".
  auto text = [&](std::string_view key, std::string& out) -> Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Fail(std::string(key) + " is " + it->type_name());
    out = it->get<std::string>();
    return Ok();
  };
  if (auto st = text(kManifestVersionKey, m.version); !st) return Fail(st.error());
  if (auto st = text(kManifestURLKey, m.url); !st) return Fail(st.error());
  if (auto st = text(kManifestSHA256Key, m.sha256); !st) return Fail(st.error());
  if (auto it = doc.find(kManifestSizeKey); it != doc.end() && !it->is_null()) {
    // is_number_integer() holds for unsigned values too, which may not fit: those first.
    if (it->is_number_unsigned()) {
      // A value above INT64_MAX, such as 2^63, cannot be held in the signed size, so it is
      // rejected rather than turning negative.
      if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return Fail(std::string(kManifestSizeKey) + " out of range");
      }
      m.size = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer()) {
      m.size = it->get<std::int64_t>();
    } else {
      return Fail(std::string(kManifestSizeKey) + " is not an integer");
    }
  }
  return m;
}

}  // namespace internal

namespace {

using internal::DecodeManifest;

// Clears the busy flag when an apply or rollback ends, however it ends.
class BusyGuard {
 public:
  explicit BusyGuard(std::atomic<bool>& flag) : flag_(flag) {
    bool expected = false;
    owned_ = flag_.compare_exchange_strong(expected, true);
  }
  ~BusyGuard() {
    if (owned_) flag_.store(false);
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  bool owned() const { return owned_; }

 private:
  std::atomic<bool>& flag_;
  bool owned_ = false;
};

}  // namespace

// downloadUrl is written only when non-empty and packageManaged only when true; every other key is
// always present, in this order.
ordered_json UpdateInfoToJson(const UpdateInfo& info) {
  ordered_json j;
  j["ok"] = info.OK;
  j["currentVersion"] = info.CurrentVersion;
  j["latestVersion"] = info.LatestVersion;
  j["hasUpdate"] = info.HasUpdate;
  j["mirror"] = info.Mirror;
  if (!info.DownloadURL.empty()) j["downloadUrl"] = info.DownloadURL;
  j["sizeMb"] = info.SizeMB;
  j["sha256"] = info.SHA256;
  j["canRollback"] = info.CanRollback;
  if (info.PackageManaged) j["packageManaged"] = true;
  return j;
}

ordered_json OTAProgressToJson(const OTAProgress& p) {
  ordered_json j;
  j["percent"] = p.percent;
  j["speedMbps"] = p.speedMbps;
  j["mirror"] = p.mirror;
  j["stage"] = p.stage;
  return j;
}

// The backup and set-aside names are the executable's full path with a suffix appended, so they
// stay in the executable's directory.
fs::path BackupPath(const fs::path& exe) {
  fs::path p = exe;
  p += PathFromUtf8(kBackupSuffix);
  return p;
}

fs::path SetAsidePath(const fs::path& exe) {
  fs::path p = exe;
  p += PathFromUtf8(kSetAsideSuffix);
  return p;
}

// Direct mode makes update requests ignore system and environment proxy settings, and kHTTPTimeout
// bounds each whole request.
net::ClientOptions OTAClientOptions() {
  net::ClientOptions o;
  o.timeout = kHTTPTimeout;
  o.proxy = net::ProxyMode::kDirect;
  return o;
}

// When no client is supplied, a new one with OTAClientOptions is made.
OTAManager::OTAManager(OTAManagerOptions options)
    : mirrors_(std::move(options.mirrors)),
      public_key_(std::move(options.public_key)),
      client_(options.client ? std::move(options.client)
                             : std::make_shared<net::HttpClient>(OTAClientOptions())),
      rename_(std::move(options.rename)) {}

std::unique_ptr<OTAManager> NewOTAManager() {
  OTAManagerOptions o;
  for (std::string_view m : build::kMirrors) o.mirrors.emplace_back(m);
  o.public_key = std::string(build::kProfilePublicKey);
  return std::make_unique<OTAManager>(std::move(o));
}

// A supplied rename_ replaces fs::rename; either way a failure comes back as an error_code, not an
// exception, for the install and rollback steps to test.
std::error_code OTAManager::rename(const fs::path& from, const fs::path& to) const {
  if (rename_) return rename_(from, to);
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

Result<UpdateInfo> OTAManager::CheckUpdate(const net::ContextPtr& ctx,
                                           const std::string& exe_path) const {
  bool can_rollback = false;
  if (!exe_path.empty()) {
    // An error while checking the backup counts as no rollback, not as a failure of the whole
    // check.
    auto exists = PathExists(BackupPath(PathFromUtf8(exe_path)));
    can_rollback = exists && *exists;
  }
  // Failing here also makes sure last has been set whenever the loop below ends without returning.
  if (mirrors_.empty()) return Fail(std::string(kNoMirrorsText));

  std::optional<Error> last;
  for (const std::string& mirror : mirrors_) {
    std::string_view base = mirror;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    net::Request req = net::Request::Get(std::string(base) + std::string(kManifestPath));
    req.max_body_bytes = kMaxManifestBytes;
    auto resp = client_->Do(ctx, req);
    if (!resp) {
      last = resp.error();
      continue;
    }
    if (resp->status != 200) {
      last = Error(StrFormat("ota %s status=%d", mirror.c_str(), resp->status));
      continue;
    }
    // An unsigned or wrongly signed manifest could point at any download: such a mirror is
    // treated as failing.
    if (auto st = profile::VerifySignedResponse(*resp, public_key_); !st) {
      last = Error::Wrap("ota " + mirror + ": " + st.error().message(), st.error());
      continue;
    }
    // The manifest is decoded only after its signature passed, and a decoding failure moves on to
    // the next mirror like any other failure.
    auto manifest = DecodeManifest(resp->body);
    if (!manifest) {
      last = Error::Wrap("ota " + mirror + " invalid manifest: " + manifest.error().message(),
                         manifest.error());
      continue;
    }
    UpdateInfo info;
    info.OK = true;
    info.CurrentVersion = std::string(kCurrentVersion);
    info.LatestVersion = manifest->version;
    // Any published version other than ours counts, lower ones included: the service decides.
    info.HasUpdate = !manifest->version.empty() && manifest->version != kCurrentVersion;
    info.Mirror = mirror;
    info.DownloadURL = manifest->url;
    // A size of 3145728 bytes gives SizeMB 3.0.
    info.SizeMB = static_cast<double>(manifest->size) / 1048576.0;
    info.SHA256 = manifest->sha256;
    info.CanRollback = can_rollback;
    return info;
  }
  // Every mirror failed, and the error of the last one tried is returned.
  return Fail(std::move(*last));
}

Status OTAManager::DownloadAndApply(const net::ContextPtr& ctx, const std::string& url,
                                    const std::string& expected_sha256, const std::string& exe_path,
                                    const ProgressFunc& progress) {
  // A second call while an apply or rollback is running gets kBusyText at once instead of waiting.
  BusyGuard guard(busy_);
  if (!guard.owned()) return Fail(std::string(kBusyText));
  if (exe_path.empty()) return Fail(std::string(kNoExecutableText));
  return applyLocked(ctx, url, expected_sha256, PathFromUtf8(exe_path), progress);
}

Status OTAManager::applyLocked(const net::ContextPtr& ctx, const std::string& url,
                               const std::string& expected_sha256, const fs::path& exe,
                               const ProgressFunc& progress) {
  fs::path dir = exe.parent_path();
  // A bare file name has no parent, so the temp file is then made in the current directory, which
  // is where that executable sits.
  if (dir.empty()) dir = ".";

  std::unique_ptr<TempFile> file;
  crypto::Sha256 hasher;
  std::int64_t received = 0;
  std::int64_t content_length = -1;
  Clock::time_point start;

  auto open_temp = [&]() -> Status {
    if (auto st = EnsureDir(dir); !st) return st;
    auto f = TempFile::Create(dir);
    if (!f) return Fail(f.error());
    file = std::move(*f);
    start = Clock::now();
    return Ok();
  };

  net::StreamHandler handler;
  handler.chunk_size = kDownloadChunkBytes;
  // The temp file is opened only once a 200 head arrives, so a failed status leaves nothing on
  // disk.
  handler.on_head = [&](const net::Response& head) -> Status {
    if (head.status != 200) return Fail(StrFormat("ota download HTTP %d", head.status));
    content_length = head.content_length;
    return open_temp();
  };
  handler.on_chunk = [&](std::string_view chunk) -> Status {
    if (!file) return Fail("ota download: body before headers");
    if (auto st = file->Write(chunk); !st) return st;
    hasher.Update(chunk);
    received += static_cast<std::int64_t>(chunk.size());
    if (progress) {
      // Download progress runs from 0 to 90, leaving 95 and 100 for verifying and ready; 5 MB of
      // 10 MB gives 45, and an unknown or zero length shows a fixed 50.
      int percent = content_length < 1 ? 50 : static_cast<int>(received * 90 / content_length);
      double secs = std::chrono::duration<double>(Clock::now() - start).count();
      // 4,000,000 bytes after 2 s gives 32,000,000 bits / 1e6 / 2 = 16; the 0.05 s floor keeps the
      // first chunks from dividing by almost nothing.
      double mbps = static_cast<double>(received) * 8 / 1'000'000 / std::max(secs, 0.05);
      progress(percent, url, kStageDownloading, mbps);
    }
    return Ok();
  };

  net::Request req = net::Request::Get(url);
  req.max_body_bytes = kMaxDownloadBytes;
  auto resp = client_->Stream(ctx, req, handler);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(StrFormat("ota download HTTP %d", resp->status));
  if (!file) {
    // An empty body: nothing was streamed, but the (empty) download is still checked.
    if (auto st = open_temp(); !st) return st;
  }
  // The data is flushed before the hash is compared, and the descriptor stays open for
  // MakeExecutable and the later identity check.
  if (auto st = file->Seal(); !st) return st;

  const std::string expected = ToLowerAscii(Trim(expected_sha256));
  // An empty expected digest never matches, so nothing is installed without one; the hash covers
  // exactly the bytes written, which are at most kMaxDownloadBytes.
  if (expected.empty() || hasher.FinishHex() != expected) {
    return Fail(proxycore::IntegrityFailure(kMismatchText));
  }
  if (progress) progress(95, url, kStageVerifying, 0);
  // The file becomes executable only here, after the hash has matched.
  if (auto st = file->MakeExecutable(); !st) return st;

  const fs::path backup = BackupPath(exe);
  auto exe_exists = PathExists(exe);
  if (!exe_exists) return Fail(exe_exists.error());
  // An older backup is discarded and the current executable becomes the new backup; if that rename
  // fails, the executable stays untouched.
  if (*exe_exists) {
    std::error_code ignored;
    fs::remove(backup, ignored);
    if (std::error_code ec = rename(exe, backup)) return Fail(RenameError(exe, backup, ec));
  }
  if (std::error_code ec = rename(file->path(), exe)) {
    // If the new file cannot take the name, the backup is renamed back with its own error ignored,
    // and the first rename error is returned.
    if (*exe_exists) (void)rename(backup, exe);
    return Fail(RenameError(file->path(), exe, ec));
  }
  if (auto st = file->CheckInstalledAt(exe); !st) {
    // Whatever now sits at the executable's name is not ours: put the old program back.
    std::error_code ignored;
    fs::remove(exe, ignored);
    // The integrity error is returned whether or not the backup could be put back.
    if (*exe_exists) (void)rename(backup, exe);
    return st;
  }
  file->Keep();
  if (progress) progress(100, url, kStageReady, 0);
  return Ok();
}

Status OTAManager::RollbackPrev(const std::string& exe_path) {
  BusyGuard guard(busy_);
  if (!guard.owned()) return Fail(std::string(kBusyText));
  if (exe_path.empty()) return Fail(std::string(kNoExecutableText));
  return rollbackLocked(PathFromUtf8(exe_path));
}

// The current executable goes to the set-aside name, the backup takes its place, and the set-aside
// copy is then deleted; afterwards no backup remains, so CheckUpdate reports no rollback until a
// later install makes one.
Status OTAManager::rollbackLocked(const fs::path& exe) {
  const fs::path backup = BackupPath(exe);
  const fs::path aside = SetAsidePath(exe);
  {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(backup, ec);
    // A stat error counts the same as a missing backup; a plain absence gets a
    // no_such_file_or_directory cause, so the error kind is kNotFound.
    if (st.type() == fs::file_type::not_found || ec) {
      Error cause = FsError("stat", backup,
                            ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
      return Fail(Error::Wrap("ota rollback: backup not found: " + cause.message(), cause));
    }
  }
  std::error_code ignored;
  // A set-aside file left by an earlier rollback is cleared first, so the rename below finds the
  // name free.
  fs::remove(aside, ignored);
  auto exe_exists = PathExists(exe);
  if (!exe_exists) return Fail(exe_exists.error());
  if (*exe_exists) {
    if (std::error_code ec = rename(exe, aside)) return Fail(RenameError(exe, aside, ec));
  }
  if (std::error_code ec = rename(backup, exe)) {
    // If the backup cannot take the name, the set-aside executable is moved back, and the backup
    // rename error is returned.
    if (*exe_exists) (void)rename(aside, exe);
    return Fail(RenameError(backup, exe, ec));
  }
  // The build a running program was started from may refuse to go on some systems; the next
  // rollback clears it.
  fs::remove(aside, ignored);
  return Ok();
}

}  // namespace lodestel::ota
