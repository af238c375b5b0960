#pragma once
// Decoding images chosen by content (JPEG, PNG, GIF, BMP, TIFF) and encoding them as JPEG, PNG or BMP.
// Every decoder checks the declared size against the raster limits before allocating and
// turns library failures into a message; nothing here raises or aborts.
#include <string>
#include <string_view>

#include "modules/image/raster.h"

namespace zarn::image {

// The decoded image and its format name ("jpeg", "png", "gif", "bmp", "tiff"), or nullptr
// with err set. A GIF gives its first frame.
Raster* Decode(std::string_view data, std::string& format, std::string& err);

// PNG compression levels; Default lets the library choose.
enum class PngLevel { Default, None, Speed, Best };

// Each appends the encoded file to out; false with err set on failure.
bool EncodeJpeg(const Raster* r, int quality, std::string& out, std::string& err);
bool EncodePng(const Raster* r, PngLevel level, std::string& out, std::string& err);
bool EncodeBmp(const Raster* r, std::string& out, std::string& err);
// A two-colour paletted PNG: bits holds one byte per pixel (0 background, 1 foreground),
// colours are RGBA.
bool EncodePalettedPng(int w, int h, const uint8_t* bits, const uint8_t bg[4], const uint8_t fg[4], std::string& out,
                       std::string& err);

// The first value of the EXIF "Orientation" tag of a JPEG file, or 0 when there is none.
int ExifOrientation(std::string_view jpeg);

// A grey copy (one byte per pixel, composed over white) for readers of printed codes.
std::string Grey(const Raster* r);

}  // namespace zarn::image
