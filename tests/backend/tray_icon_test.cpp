#include "backend/tray_icon.h"

#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <thread>
#include <vector>

namespace lodestel::backend {
namespace {

struct Image {
  png_uint_32 width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  std::array<std::uint8_t, 4> At(int x, int y) const {
    const std::uint8_t* p = &rgba[(y * width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
  }
};

// Decodes with libpng itself, so the test does not trust the encoder's own view of its output.
Image Decode(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, png.data(), png.size())) << img.message;
  // The file's own format must already be 8-bit RGBA, not something the reader converts.
  EXPECT_EQ(img.format, static_cast<png_uint_32>(PNG_FORMAT_RGBA));
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width = img.width;
  out.height = img.height;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) << img.message;
  return out;
}

using Px = std::array<std::uint8_t, 4>;
constexpr Px kTransparent{0, 0, 0, 0};
constexpr Px kBackdrop{10, 10, 12, 255};

// First, while the cache is still empty.
TEST(TrayIconTest, ConcurrentFirstUsesAgree) {
  const char* statuses[] = {"connected", "connecting", "error", "disconnected", "x"};
  std::vector<const std::string*> seen(40);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] { seen[i] = &RenderTrayIconPNG(statuses[i % 5]); });
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], &RenderTrayIconPNG(statuses[i % 5]));
    EXPECT_FALSE(seen[i]->empty());
  }
}

TEST(TrayIconTest, PixelsOfEveryKind) {
  struct Case {
    std::string status;
    Px colour;
  };
  const Case cases[] = {
      {"connected", {34, 197, 94, 255}},   {"connecting", {255, 46, 46, 255}},
      {"error", {255, 46, 46, 255}},       {"disconnected", {113, 113, 122, 255}},
      {"Connected", {113, 113, 122, 255}}, {"", {113, 113, 122, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Image img = Decode(RenderTrayIconPNG(c.status));
    ASSERT_EQ(img.width, 32u);
    ASSERT_EQ(img.height, 32u);
    EXPECT_EQ(img.At(15, 15), c.colour);     // centre dot
    EXPECT_EQ(img.At(20, 15), c.colour);     // d = 4.5, still the dot
    EXPECT_EQ(img.At(15, 3), c.colour);      // ring, d = 12.5
    EXPECT_EQ(img.At(15, 2), c.colour);      // ring, d = 13.5 (inside 13.8)
    EXPECT_EQ(img.At(15, 8), kBackdrop);     // gap between dot and ring, d = 7.5
    EXPECT_EQ(img.At(15, 1), kBackdrop);     // outside the ring, d = 14.5
    EXPECT_EQ(img.At(15, 0), kTransparent);  // d = 15.5
    EXPECT_EQ(img.At(0, 0), kTransparent);
    EXPECT_EQ(img.At(31, 31), kTransparent);
  }
}

TEST(TrayIconTest, WholePictureMatchesTheGeometry) {
  Image img = Decode(RenderTrayIconPNG("connected"));
  int dot_or_ring = 0, backdrop = 0, clear = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const Px p = img.At(x, y);
      if (p == Px{34, 197, 94, 255})
        ++dot_or_ring;
      else if (p == kBackdrop)
        ++backdrop;
      else if (p == kTransparent)
        ++clear;
      else
        ADD_FAILURE() << "unexpected pixel at " << x << "," << y;
    }
  }
  // Counted from the circle radii: 88 dot + 276 ring pixels, 352 backdrop, the rest clear.
  EXPECT_EQ(dot_or_ring, 88 + 276);
  EXPECT_EQ(backdrop, 352);
  EXPECT_EQ(clear, 1024 - 88 - 276 - 352);
}

TEST(TrayIconTest, ErrorAndConnectingShareOneCachedImage) {
  const std::string& a = RenderTrayIconPNG("error");
  const std::string& b = RenderTrayIconPNG("connecting");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a, b);
  EXPECT_NE(RenderTrayIconPNG("connected"), a);
  EXPECT_EQ(&RenderTrayIconPNG("Connected"), &RenderTrayIconPNG("disconnected"));
}

}  // namespace
}  // namespace lodestel::backend
