// bridge: files embedded into the executable at build time.
#pragma once

#include <span>
#include <string_view>

namespace lodestel::bridge {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated, e.g. "styles/main.css"
  std::string_view data;
};

// Every file under frontend/ (hidden files excluded), sorted by path. Defined in lodestel_assets.
std::span<const EmbeddedFile> FrontendFiles();

// The bridge module's own assets (the native bridge script).
std::span<const EmbeddedFile> BridgeAssetFiles();

}  // namespace lodestel::bridge
