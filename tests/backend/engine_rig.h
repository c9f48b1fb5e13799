// The normal-mode rig shared by the engine's end-to-end suites and its benchmark: an isolated
// desktop session, a loopback mirror publishing the core test double as the core release, and a
// backend pointed at that mirror. Free of GoogleTest so the benchmark can use it too.
#pragma once

#include <stdlib.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>

#include "backend/backend.h"
#include "base/json_util.h"
#include "crypto/crypto.h"
#include "fakecore_process.h"
#include "test_support.h"
#include "testmirror/test_mirror.h"

namespace lodestel::backend {

// A GNOME session whose GSettings live in a keyfile under `home`, XDG folders and HOME there too,
// and no isolated runtime (which would turn simulation mode on). Call before anything touches
// GLib.
inline void IsolateDesktopSession(const std::filesystem::path& home) {
  setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("HOME", home.c_str(), 1);
  unsetenv("ZELQ_RUNTIME_DIR");
}

// A release archive holding `core_bytes` as an executable bin/sing-box; empty on failure.
inline std::string ZipWithCore(const std::string& core_bytes) {
  testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "core.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) return {};
  zip_source_t* src = zip_source_buffer(za, core_bytes.data(), core_bytes.size(), 0);
  if (src == nullptr || zip_file_add(za, "bin/sing-box", src, ZIP_FL_ENC_RAW) < 0) {
    zip_source_free(src);
    zip_discard(za);
    return {};
  }
  zip_file_set_external_attributes(za, 0, 0, ZIP_OPSYS_UNIX, 0100755u << 16);
  if (zip_close(za) != 0) return {};
  return testing::ReadTextFile(path);
}

inline testmirror::Reply MirrorBody(std::string body) {
  testmirror::Reply r;
  r.body = std::move(body);
  return r;
}

// Publishes `profile` and, as the core release, the core test double; false when the archive
// could not be made.
inline bool PublishProfileAndCore(testmirror::TestMirror& mirror, const json& profile) {
  mirror.SetProfile(MirrorBody(profile.dump()));
  const std::string zip =
      ZipWithCore(testing::ReadTextFile(fakecore::FakeCoreProcess::ExecutablePath()));
  if (zip.empty()) return false;
  mirror.Set("/r/core.zip", MirrorBody(zip));
  json latest = {{"version", "3.5.3"},
                 {"downloads",
                  {{"linux_zip",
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

}  // namespace lodestel::backend
