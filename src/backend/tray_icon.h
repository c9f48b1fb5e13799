// backend: the tray icon picture for a connection status, as PNG bytes.
#pragma once

#include <string>
#include <string_view>

namespace lodestel::backend {

inline constexpr int kTrayIconSize = 32;

// The icon kind a status is drawn as: "connected", "connecting" (also for "error") or
// "disconnected" (any other text). Compared exactly.
std::string_view TrayIconKind(std::string_view status);

// 32 x 32 RGBA PNG of the status's kind: a dark disc with a coloured ring and centre dot. Drawn
// once per kind and cached for the life of the process; safe to call from any thread. The
// returned bytes stay valid for the life of the process. Empty only if encoding failed.
const std::string& RenderTrayIconPNG(std::string_view status);

}  // namespace lodestel::backend
