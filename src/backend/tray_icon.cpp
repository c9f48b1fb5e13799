/*
 * Draws the 32×32 tray icon for a connection status and encodes it as PNG with libpng's simplified
 * write API. RenderTrayIconPNG maps the status to one of three kinds and looks the kind up in a
 * process-wide cache under cache_mu. On a miss it draws without the lock and stores the result,
 * keeping whichever entry was stored first. A failed encoding is never cached, so the next call
 * tries again.
 */
#include "backend/tray_icon.h"

#include <png.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace lodestel::backend {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

constexpr std::string_view kKindConnected = "connected";
constexpr std::string_view kKindConnecting = "connecting";
constexpr std::string_view kKindDisconnected = "disconnected";

constexpr Rgb kConnectedColor{34, 197, 94};
constexpr Rgb kConnectingColor{255, 46, 46};
constexpr Rgb kDisconnectedColor{113, 113, 122};
constexpr Rgb kBackdropColor{10, 10, 12};

constexpr double kCentre = 15.5;
constexpr double kDotRadius = 5.5;
constexpr double kRingInner = 10.5;
constexpr double kRingOuter = 13.8;
constexpr double kDiscRadius = 15.0;

// Any kind other than the first two gets the disconnected colour.
Rgb KindColor(std::string_view kind) {
  if (kind == kKindConnected) return kConnectedColor;
  if (kind == kKindConnecting) return kConnectingColor;
  return kDisconnectedColor;
}

std::string DrawAndEncode(std::string_view kind) {
  const Rgb fg = KindColor(kind);
  // Zero-filled, so every pixel the loop skips stays fully transparent.
  std::vector<std::uint8_t> pixels(kTrayIconSize * kTrayIconSize * 4, 0);
  for (int y = 0; y < kTrayIconSize; ++y) {
    for (int x = 0; x < kTrayIconSize; ++x) {
      // Distances are measured to 15.5, the midpoint of pixels 0 to 31, so the picture is
      // symmetric. Pixel (15,15) is at distance ≈0.71 and falls in the dot. Pixel (3,15) is at
      // 12.5 and falls in the ring. Pixel (15,23) is at ≈7.52 and gets the backdrop. Pixel (0,15)
      // is at 15.5 and stays transparent.
      const double dx = x - kCentre, dy = y - kCentre;
      const double d = std::sqrt(dx * dx + dy * dy);
      const Rgb* c = nullptr;
      if (d <= kDotRadius || (d >= kRingInner && d <= kRingOuter)) {
        c = &fg;
      } else if (d < kDiscRadius) {
        c = &kBackdropColor;
      }
      if (!c) continue;
      std::uint8_t* p = &pixels[(y * kTrayIconSize + x) * 4];
      p[0] = c->r;
      p[1] = c->g;
      p[2] = c->b;
      p[3] = 255;
    }
  }

  // The simplified API reports errors by return value instead of longjmp, which must not cross
  // C++ frames.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = kTrayIconSize;
  image.height = kTrayIconSize;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call with a null buffer only reports the needed size. The second call writes into a
  // buffer of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  // Trims the buffer to the bytes actually written.
  out.resize(size);
  png_image_free(&image);
  return out;
}

std::mutex cache_mu;
// Node-based, so references handed out stay valid as other kinds are added.
std::map<std::string, std::string, std::less<>>& Cache() {
  // Allocated and never freed, so the map and every reference into it outlive static destruction.
  static auto* cache = new std::map<std::string, std::string, std::less<>>();
  return *cache;
}

}  // namespace

std::string_view TrayIconKind(std::string_view status) {
  if (status == "connected") return kKindConnected;
  // "error" is drawn like "connecting".
  if (status == "connecting" || status == "error") return kKindConnecting;
  return kKindDisconnected;
}

const std::string& RenderTrayIconPNG(std::string_view status) {
  const std::string_view kind = TrayIconKind(status);
  {
    std::lock_guard lock(cache_mu);
    auto it = Cache().find(kind);
    if (it != Cache().end()) return it->second;
  }
  // Drawn outside the lock; a concurrent first use of the same kind draws the same picture and
  // the first one stored wins.
  std::string png = DrawAndEncode(kind);
  std::lock_guard lock(cache_mu);
  if (png.empty()) {
    // Failure returns a shared empty string and caches nothing.
    static const std::string kEmpty;
    return kEmpty;
  }
  // try_emplace keeps an entry another thread stored first and returns that one.
  return Cache().try_emplace(std::string(kind), std::move(png)).first->second;
}

}  // namespace lodestel::backend
