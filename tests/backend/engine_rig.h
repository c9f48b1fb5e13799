// The normal-mode rig shared by the engine's end-to-end suites and its benchmark: an isolated
// desktop session (DesktopSession, per system in engine_rig_posix.h / engine_rig_win.h), a loopback
// mirror publishing the core test double as the core release, and a backend pointed at that mirror.
// Free of GoogleTest so the benchmark can use it too.
#pragma once

#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/backend.h"
#include "base/file_util.h"
#include "base/json_util.h"
#include "crypto/crypto.h"
#include "fakecore_process.h"
#include "proxycore/provisioning.h"
#include "test_support.h"
#include "testmirror/test_mirror.h"

#ifdef _WIN32
#include "engine_rig_win.h"
#else
#include "engine_rig_posix.h"
#endif

namespace lodestel::backend {

// A release archive holding `core_bytes` as the executable core of this system's bundle
// (bin/sing-box, or bin/sing-box.exe on Windows); empty on failure.
inline std::string ZipWithCore(const std::string& core_bytes) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "core.zip";
  const std::string entry =
      std::string(proxycore::kCoreBundle.bin_dir) + "/" + std::string(proxycore::kCoreBundle.core);
  int err = 0;
  zip_t* za = zip_open(PathToUtf8(path).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return {};
  zip_source_t* src = zip_source_buffer(za, core_bytes.data(), core_bytes.size(), 0);
  if (src == nullptr || zip_file_add(za, entry.c_str(), src, ZIP_FL_ENC_RAW) < 0) {
    zip_source_free(src);
    zip_discard(za);
    return {};
  }
  MarkExecutableEntry(za, 0);
  if (zip_close(za) != 0) return {};
  return testing::ReadTextFile(path);
}

inline testmirror::Reply MirrorBody(std::string body) {
  testmirror::Reply r;
  r.body = std::move(body);
  return r;
}

// Publishes `profile` and, as the core release, the core at `core_path` (the core test double
// unless given); false when the archive could not be made.
inline bool PublishProfileAndCore(testmirror::TestMirror& mirror, const json& profile,
                                  const std::string& core_path = {}) {
  mirror.SetProfile(MirrorBody(profile.dump()));
  const std::string zip = ZipWithCore(testing::ReadTextFile(
      core_path.empty() ? fakecore::FakeCoreProcess::ExecutablePath() : core_path));
  if (zip.empty()) return false;
  mirror.Set("/r/core.zip", MirrorBody(zip));
  json latest = {{"version", "3.5.3"},
                 {"downloads",
                  {{std::string(proxycore::kCoreBundle.zip_key),
                    {{"file_name", "core.zip"},
                     {"url", mirror.BaseUrl() + "/r/core.zip"},
                     {"sha256", crypto::Sha256Hex(zip)}}}}}};
  mirror.Set("/releases/latest.json", MirrorBody(latest.dump()));
  return true;
}

// A normal-mode backend whose profile and core provisioning both use `mirror`.
inline std::unique_ptr<Backend> NormalModeBackend(const std::string& runtime,
                                                  testmirror::TestMirror& mirror) {
  std::filesystem::create_directories(runtime);
  BackendOptions o;
  o.provisioning.mirrors = {mirror.BaseUrl()};
  o.provisioning.public_key = mirror.PublicKeySpkiB64();
  auto b = Backend::NewBackend(runtime, /*smoke_mode=*/false, std::move(o));
  b->Profiles().Mirrors = {mirror.BaseUrl()};
  b->Profiles().PubKeySPKIB64 = mirror.PublicKeySpkiB64();
  return b;
}

// The same in TUN mode: the helper on the system bus at `helper_bus`, the kill switch as given.
inline std::unique_ptr<Backend> TunModeBackend(const std::string& runtime,
                                               testmirror::TestMirror& mirror,
                                               const std::string& helper_bus, bool kill_switch) {
  std::filesystem::create_directories(runtime);
  BackendOptions o;
  o.provisioning.mirrors = {mirror.BaseUrl()};
  o.provisioning.public_key = mirror.PublicKeySpkiB64();
  o.tun_helper_bus = helper_bus;
  auto b = Backend::NewBackend(runtime, /*smoke_mode=*/false, std::move(o));
  b->Profiles().Mirrors = {mirror.BaseUrl()};
  b->Profiles().PubKeySPKIB64 = mirror.PublicKeySpkiB64();
  DesktopOptions opts;
  opts.TunnelMode = "tun";
  opts.KillSwitch = kill_switch;
  b->VPN().SetDesktopOptions(opts);
  return b;
}

}  // namespace lodestel::backend
