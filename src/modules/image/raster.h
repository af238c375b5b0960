#pragma once
// An in-memory raster: 8-bit red, green, blue and alpha per pixel, rows top to bottom, with
// the alpha either premultiplied into the colours or kept straight. The pixel bytes live in
// collected memory without pointers, so a Raster is an ordinary collected object.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zarn::image {

// Limits on every image made or decoded: a side may be long (a 70000 by 1 strip is a valid
// image the JPEG encoder then refuses) but the pixel count is bounded so that hostile
// headers or huge scale factors cannot ask for gigabytes.
inline constexpr int64_t kMaxSide = 1 << 20;
inline constexpr int64_t kMaxPixels = int64_t{1} << 26;  // 64 Mi pixels, 256 MiB of RGBA

struct Raster {
  int w = 0, h = 0;
  bool premul = false;
  uint8_t* px = nullptr;  // w * h * 4 bytes

  uint8_t* At(int x, int y) { return px + (static_cast<size_t>(y) * w + x) * 4; }
  const uint8_t* At(int x, int y) const { return px + (static_cast<size_t>(y) * w + x) * 4; }
  bool Opaque() const;
};

// Whether a w by h image stays within the limits.
bool SizeAllowed(int64_t w, int64_t h);
// A new transparent black raster, or nullptr when the size is over the limits or memory is
// short (err says which).
Raster* NewRaster(int64_t w, int64_t h, bool premul, std::string& err);

// Copies converted to premultiplied or straight alpha (the same raster when already so).
Raster* ToPremul(const Raster* r, std::string& err);
Raster* ToStraight(const Raster* r, std::string& err);

enum class Filter { ApproxBilinear, Bilinear };
// The whole source scaled to w by h (premultiplied result).
Raster* Scale(const Raster* src, int64_t w, int64_t h, Filter f, std::string& err);
// The rectangle (x0, y0)-(x1, y1) of the source, outside parts transparent (premultiplied).
Raster* Crop(const Raster* src, int64_t x0, int64_t y0, int64_t x1, int64_t y1, std::string& err);
// Right-angle turns counter-clockwise by 90, 180 or 270 degrees (straight alpha).
Raster* Rotate(const Raster* src, int degrees, std::string& err);
Raster* Flip(const Raster* src, bool horizontal, std::string& err);

}  // namespace zarn::image
