// Pixel operations on rasters: alpha conversions, tent-filter scaling, cropping and
// right-angle turns. Everything works on whole rows of the flat RGBA buffer.
#include "modules/image/raster.h"

#include <gc/gc.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "util/gc.h"

namespace zarn::image {

// Creates rasters and derives new ones from them by changing the alpha form, scaling, cropping,
// turning or flipping. The geometric operations bring their input to the alpha form they need and
// fill a raster from NewRaster, where the size limits and allocation are checked; a null result
// with err set passes straight up to the caller. The input's pixels are never written. A
// conversion with nothing to do returns the input itself, so its result may share pixels with the
// source.
bool Raster::Opaque() const {
  size_t n = static_cast<size_t>(w) * h;
  for (size_t i = 0; i < n; i++) {
    if (px[i * 4 + 3] != 255) return false;
  }
  // Also reached when there are no pixels, so an empty raster counts as opaque.
  return true;
}

bool SizeAllowed(int64_t w, int64_t h) {
  // The sides are tested first, which keeps w * h at or below 2^40 and clear of overflow. A strip
  // of 2^20 by 64 sits exactly on the pixel limit.
  return w >= 0 && h >= 0 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxPixels;
}

Raster* NewRaster(int64_t w, int64_t h, bool premul, std::string& err) {
  if (!SizeAllowed(w, h)) {
    err = "image too large: " + std::to_string(w) + "x" + std::to_string(h);
    return nullptr;
  }
  size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * 4;
  Raster* r = GcNew<Raster>();
  r->w = static_cast<int>(w);
  r->h = static_cast<int>(h);
  r->premul = premul;
  // A raster with a zero side is valid and keeps px null.
  if (bytes > 0) {
    // The collector does not scan atomic memory for pointers and does not clear it either, hence
    // the memset below.
    r->px = static_cast<uint8_t*>(GC_MALLOC_ATOMIC(bytes));
    if (!r->px) {
      err = "out of memory";
      return nullptr;
    }
    std::memset(r->px, 0, bytes);
  }
  return r;
}

namespace {

inline void PremulPixel(const uint8_t* s, uint8_t* d) {
  unsigned a = s[3];
  // Adding 127 rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100.
  for (int c = 0; c < 3; c++) d[c] = static_cast<uint8_t>((s[c] * a + 127) / 255);
  d[3] = static_cast<uint8_t>(a);
}

inline void StraightPixel(const uint8_t* s, uint8_t* d) {
  unsigned a = s[3];
  for (int c = 0; c < 3; c++) {
    // Reverses PremulPixel up to rounding: 100 at alpha 128 gives (25500 + 64) / 128 = 199. Alpha
    // 0 would divide by zero and yields black instead; min caps a colour that exceeds its alpha.
    d[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (s[c] * 255u + a / 2) / a));
  }
  d[3] = static_cast<uint8_t>(a);
}

Raster* Convert(const Raster* r, bool premul, std::string& err) {
  // No copy is made here, so a write through the returned pointer would change the caller's
  // source.
  if (r->premul == premul) return const_cast<Raster*>(r);
  Raster* o = NewRaster(r->w, r->h, premul, err);
  if (!o) return nullptr;
  size_t n = static_cast<size_t>(r->w) * r->h;
  for (size_t i = 0; i < n; i++) {
    if (premul) {
      PremulPixel(r->px + i * 4, o->px + i * 4);
    } else {
      StraightPixel(r->px + i * 4, o->px + i * 4);
    }
  }
  return o;
}

// The taps of one output coordinate: source indices first..first+weights.size()-1.
struct Taps {
  int first = 0;
  std::vector<float> weights;
};

// A tent filter centred on each output sample. With `widen` the filter grows with the
// reduction factor so that every source pixel contributes when shrinking (true bilinear);
// without it only the two nearest source pixels count (the approximate, faster form).
std::vector<Taps> MakeTaps(int src, int dst, bool widen) {
  // src must be at least 1, or the bounds of the clamp below would cross; Scale returns early on
  // empty sizes.
  std::vector<Taps> taps(dst);
  double scale = static_cast<double>(src) / dst;
  double support = widen ? std::max(1.0, scale) : 1.0;
  for (int d = 0; d < dst; d++) {
    // Maps the centre of output pixel d to source indices. Shrinking 4 to 2 with widen gives scale
    // 2, support 2 and c = 0.5 for d = 0; indices 0 to 2 weigh 0.75, 0.75 and 0.25, and dividing
    // by their sum of 1.75 makes the weights add up to 1.
    double c = (d + 0.5) * scale - 0.5;
    int lo = static_cast<int>(std::ceil(c - support));
    int hi = static_cast<int>(std::floor(c + support));
    lo = std::max(lo, 0);
    hi = std::min(hi, src - 1);
    Taps& t = taps[d];
    double sum = 0;
    // Only indices inside the source are summed, so dividing by this sum keeps brightness steady
    // at the borders.
    for (int i = lo; i <= hi; i++) sum += std::max(0.0, 1.0 - std::abs(i - c) / support);
    if (sum <= 0) {  // the centre lies outside the source: take the nearest edge pixel
      int n = std::clamp(static_cast<int>(std::lround(c)), 0, src - 1);
      t.first = n;
      t.weights.assign(1, 1.0f);
      continue;
    }
    t.first = lo;
    for (int i = lo; i <= hi; i++) {
      t.weights.push_back(static_cast<float>(std::max(0.0, 1.0 - std::abs(i - c) / support) / sum));
    }
  }
  return taps;
}

}  // namespace

Raster* ToPremul(const Raster* r, std::string& err) { return Convert(r, true, err); }
Raster* ToStraight(const Raster* r, std::string& err) { return Convert(r, false, err); }

// Filters in two passes: the source rows under an output row are blended into one float row, which
// is then filtered across. Working on premultiplied colours keeps the hidden colour of transparent
// pixels out of their neighbours.
Raster* Scale(const Raster* in, int64_t w, int64_t h, Filter f, std::string& err) {
  Raster* out = NewRaster(w, h, true, err);
  if (!out) return nullptr;
  if (w == 0 || h == 0 || in->w == 0 || in->h == 0) return out;
  const Raster* src = ToPremul(in, err);
  if (!src) return nullptr;
  bool widen = f == Filter::Bilinear;
  std::vector<Taps> xt = MakeTaps(src->w, out->w, widen);
  std::vector<Taps> yt = MakeTaps(src->h, out->h, widen);
  std::vector<float> row(static_cast<size_t>(src->w) * 4);
  for (int y = 0; y < out->h; y++) {
    std::fill(row.begin(), row.end(), 0.0f);
    const Taps& ty = yt[y];
    for (size_t k = 0; k < ty.weights.size(); k++) {
      const uint8_t* s = src->At(0, ty.first + static_cast<int>(k));
      float wgt = ty.weights[k];
      for (size_t i = 0; i < row.size(); i++) row[i] += s[i] * wgt;
    }
    for (int x = 0; x < out->w; x++) {
      const Taps& tx = xt[x];
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < tx.weights.size(); k++) {
        const float* s = &row[(static_cast<size_t>(tx.first) + k) * 4];
        for (int c = 0; c < 4; c++) acc[c] += s[c] * tx.weights[k];
      }
      uint8_t* d = out->At(x, y);
      int a = std::clamp(static_cast<int>(std::lround(acc[3])), 0, 255);
      // The upper bound is the rounded alpha, not 255, because a premultiplied colour may not
      // exceed its alpha.
      for (int c = 0; c < 3; c++) d[c] = static_cast<uint8_t>(std::clamp(static_cast<int>(std::lround(acc[c])), 0, a));
      d[3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

Raster* Crop(const Raster* in, int64_t x0, int64_t y0, int64_t x1, int64_t y1, std::string& err) {
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  Raster* out = NewRaster(x1 - x0, y1 - y0, true, err);
  if (!out) return nullptr;
  const Raster* src = ToPremul(in, err);
  if (!src) return nullptr;
  // Only the overlap with the source is copied. Cropping columns -2 to 5 gives 7 columns with fx =
  // 0 and tx = 5, and source column 0 lands in output column 2.
  int64_t fx = std::max<int64_t>(x0, 0), tx = std::min<int64_t>(x1, src->w);
  int64_t fy = std::max<int64_t>(y0, 0), ty = std::min<int64_t>(y1, src->h);
  // The test on fx and tx guards the copy length, which would be negative and turn huge as size_t
  // when the rectangle misses the source sideways.
  for (int64_t y = fy; y < ty && fx < tx; y++) {
    std::memcpy(out->At(static_cast<int>(fx - x0), static_cast<int>(y - y0)), src->At(static_cast<int>(fx), static_cast<int>(y)),
                static_cast<size_t>(tx - fx) * 4);
  }
  return out;
}

// degrees must be 90, 180 or 270. A quarter turn swaps the sides: a 3x2 source turned by 90 gives
// 2x3, and output (0, 0) reads source (2, 0).
Raster* Rotate(const Raster* in, int degrees, std::string& err) {
  const Raster* src = ToStraight(in, err);
  if (!src) return nullptr;
  int W = src->w, H = src->h;
  bool quarter = degrees != 180;
  Raster* out = NewRaster(quarter ? H : W, quarter ? W : H, false, err);
  if (!out) return nullptr;
  for (int y = 0; y < out->h; y++) {
    for (int x = 0; x < out->w; x++) {
      const uint8_t* s;
      if (degrees == 90) {
        s = src->At(W - 1 - y, x);  // counter-clockwise: the right column becomes the top row
      } else if (degrees == 270) {
        // Clockwise quarter: output (0, 0) reads the bottom-left source pixel.
        s = src->At(y, H - 1 - x);
      } else {
        s = src->At(W - 1 - x, H - 1 - y);
      }
      std::memcpy(out->At(x, y), s, 4);
    }
  }
  return out;
}

Raster* Flip(const Raster* in, bool horizontal, std::string& err) {
  const Raster* src = ToStraight(in, err);
  if (!src) return nullptr;
  Raster* out = NewRaster(src->w, src->h, false, err);
  if (!out) return nullptr;
  for (int y = 0; y < src->h; y++) {
    if (!horizontal) {
      // Rows keep their inner order, so each is copied whole; with zero width px is null and the
      // copy is skipped.
      if (src->w) std::memcpy(out->At(0, y), src->At(0, src->h - 1 - y), static_cast<size_t>(src->w) * 4);
      continue;
    }
    for (int x = 0; x < src->w; x++) std::memcpy(out->At(x, y), src->At(src->w - 1 - x, y), 4);
  }
  return out;
}

}  // namespace zarn::image
