// Pixel-level checks of the image codecs and transformations, which scripts can only see
// through sizes: exact PNG/BMP round trips, JPEG closeness, turn directions, EXIF
// orientation, QR drawing, and decoders fed damaged input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <tiffio.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <vector>
#include <string>

#include "modules/image/codec.h"
#include "modules/image/image.h"
#include "modules/image/raster.h"
#include "value/buffer.h"
#include "value/error.h"
#include "value/json.h"

namespace zarn::image {
namespace {

// A w by h straight-alpha test picture whose every pixel is distinct.
Raster* Pattern(int w, int h, bool opaque = true) {
  std::string err;
  Raster* r = NewRaster(w, h, false, err);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = r->At(x, y);
      // The sums wrap modulo 256 when stored, so larger pictures reuse values: x = 7, y = 0 gives
      // 259, stored as 3.
      p[0] = static_cast<uint8_t>(x * 37 + y);
      p[1] = static_cast<uint8_t>(y * 53 + x);
      p[2] = static_cast<uint8_t>((x ^ y) * 11);
      // In the 7 by 5 picture alpha runs from 40 to 110, so each pixel there is translucent and
      // none is fully clear.
      p[3] = opaque ? 255 : static_cast<uint8_t>(40 + (x + y) * 7);
    }
  }
  return r;
}

Raster* Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::string err;
  Raster* o = NewRaster(w, h, false, err);
  // A raster is one block of four bytes per pixel with no padding between rows, so a single index
  // can walk all of it.
  for (int i = 0; i < w * h; i++) {
    o->px[i * 4] = r, o->px[i * 4 + 1] = g, o->px[i * 4 + 2] = b, o->px[i * 4 + 3] = 255;
  }
  return o;
}

bool SamePixels(const Raster* a, const Raster* b) {
  // The sizes are compared first, so memcmp reads the same number of bytes from both blocks. The
  // cast comes before the products, which are then formed in size_t.
  return a->w == b->w && a->h == b->h && std::memcmp(a->px, b->px, static_cast<size_t>(a->w) * a->h * 4) == 0;
}

Raster* RoundTrip(const std::string& bytes, const char* wantFormat) {
  std::string format, err;
  Raster* r = Decode(bytes, format, err);
  // EXPECT is used because ASSERT returns without a value and so works only in void functions.
  EXPECT_NE(r, nullptr) << err;
  EXPECT_EQ(format, wantFormat);
  return r;
}

TEST(ImageCodec, LosslessRoundTrips) {
  for (bool opaque : {true, false}) {
    Raster* src = Pattern(7, 5, opaque);
    std::string png, bmp, err;
    ASSERT_TRUE(EncodePng(src, PngLevel::Best, png, err)) << err;
    ASSERT_TRUE(EncodeBmp(src, bmp, err)) << err;
    EXPECT_TRUE(SamePixels(RoundTrip(png, "png"), src)) << "png opaque=" << opaque;
    EXPECT_TRUE(SamePixels(RoundTrip(bmp, "bmp"), src)) << "bmp opaque=" << opaque;
  }
}

TEST(ImageCodec, JpegKeepsSizeAndColours) {
  // Neither side is a multiple of 8, the block size of JPEG, so the blocks at the right and bottom
  // edges are only partly filled. The sample at (32, 16) lies in such a block.
  Raster* src = Solid(33, 17, 200, 40, 90);
  std::string jpg, err;
  ASSERT_TRUE(EncodeJpeg(src, 90, jpg, err)) << err;
  Raster* back = RoundTrip(jpg, "jpeg");
  ASSERT_EQ(back->w, 33);
  ASSERT_EQ(back->h, 17);
  for (auto [x, y] : {std::pair{0, 0}, {32, 16}, {16, 8}}) {
    const uint8_t* p = back->At(x, y);
    EXPECT_NEAR(p[0], 200, 6);
    EXPECT_NEAR(p[1], 40, 6);
    EXPECT_NEAR(p[2], 90, 6);
    // JPEG stores no alpha, so the decoder must fill in full opacity.
    EXPECT_EQ(p[3], 255);
  }
  // Lower quality gives a smaller file of the same picture.
  std::string small;
  ASSERT_TRUE(EncodeJpeg(Pattern(64, 64), 5, small, err));
  std::string large;
  ASSERT_TRUE(EncodeJpeg(Pattern(64, 64), 100, large, err));
  EXPECT_LT(small.size(), large.size());
}

TEST(ImageTransform, TurnsAndFlipsMovePixels) {
  Raster* src = Pattern(4, 3);
  std::string err;
  // Angles count counter-clockwise, so 270 is a quarter turn clockwise.
  Raster* ccw = Rotate(src, 90, err);
  Raster* cw = Rotate(src, 270, err);
  Raster* half = Rotate(src, 180, err);
  Raster* h = Flip(src, true, err);
  Raster* v = Flip(src, false, err);
  ASSERT_EQ(ccw->w, 3);
  ASSERT_EQ(ccw->h, 4);
  ASSERT_EQ(cw->w, 3);
  for (int y = 0; y < 3; y++) {
    for (int x = 0; x < 4; x++) {
      // The picture has four distinguishable columns and three rows, so a wrong direction shows.
      // The pixel at (3, 0) must move to (0, 0) when turned counter-clockwise, to (2, 3)
      // clockwise, to (0, 2) after a half turn, to (0, 0) when mirrored left to right and to (3,
      // 2) when mirrored top to bottom.
      const uint8_t* s = src->At(x, y);
      // A quarter turn counter-clockwise puts the rightmost column on top, read top down.
      EXPECT_EQ(std::memcmp(ccw->At(y, 3 - x), s, 4), 0);
      EXPECT_EQ(std::memcmp(cw->At(2 - y, x), s, 4), 0);
      EXPECT_EQ(std::memcmp(half->At(3 - x, 2 - y), s, 4), 0);
      EXPECT_EQ(std::memcmp(h->At(3 - x, y), s, 4), 0);
      EXPECT_EQ(std::memcmp(v->At(x, 2 - y), s, 4), 0);
    }
  }
}

TEST(ImageTransform, CropCopiesAndLeavesOutsideTransparent) {
  Raster* src = Pattern(10, 10);
  std::string err;
  // The numbers are two corners, the second one exclusive: 12 - 8 by 11 - 8 gives 4 by 3. The
  // source ends at 10, so only the upper left 2 by 2 pixels have anything to copy.
  Raster* c = Crop(src, 8, 8, 12, 11, err);
  ASSERT_EQ(c->w, 4);
  ASSERT_EQ(c->h, 3);
  EXPECT_TRUE(c->premul);
  // The result is premultiplied and the source is not, yet the bytes agree because the pattern is
  // opaque: with alpha 255 both forms are the same.
  EXPECT_EQ(std::memcmp(c->At(0, 0), src->At(8, 8), 4), 0);
  EXPECT_EQ(std::memcmp(c->At(1, 1), src->At(9, 9), 4), 0);
  const uint8_t zero[4] = {0, 0, 0, 0};
  // Maps to (10, 8) in the source, just past its right edge; the next check maps to (8, 10), just
  // below it.
  EXPECT_EQ(std::memcmp(c->At(2, 0), zero, 4), 0);
  EXPECT_EQ(std::memcmp(c->At(0, 2), zero, 4), 0);
  // The low 32 bits of this width are all zero, so it must be refused before anything narrows it
  // to an int.
  EXPECT_EQ(Crop(src, 0, 0, int64_t{1} << 40, 1, err), nullptr);
}

TEST(ImageTransform, ScalingKeepsUniformColourAndAveragesWhenShrinking) {
  std::string err;
  for (Filter f : {Filter::ApproxBilinear, Filter::Bilinear}) {
    // Neither 17/5 nor 9/3 is a power of two and the first is not whole, so pixels mix neighbours
    // in uneven shares. The shares must add up to exactly one, or a flat colour would drift; hence
    // the exact comparison.
    Raster* up = Scale(Solid(5, 3, 10, 120, 250), 17, 9, f, err);
    ASSERT_EQ(up->w, 17);
    for (int i = 0; i < 17 * 9; i++) {
      EXPECT_EQ(up->px[i * 4], 10);
      EXPECT_EQ(up->px[i * 4 + 1], 120);
      EXPECT_EQ(up->px[i * 4 + 2], 250);
    }
  }
  // A one-pixel checkerboard shrunk by eight is mid grey with the widened filter.
  Raster* board = NewRaster(64, 64, false, err);
  for (int y = 0; y < 64; y++) {
    for (int x = 0; x < 64; x++) {
      uint8_t v = (x + y) % 2 ? 255 : 0;
      uint8_t* p = board->At(x, y);
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  Raster* s = Scale(board, 8, 8, Filter::Bilinear, err);
  // Each result pixel stands for 8 by 8 source pixels, half of them black and half white, with a
  // mean of 127.5. A filter that looked only at the nearest neighbours would not average over that
  // area.
  EXPECT_NEAR(s->At(4, 4)[0], 128, 8);
  // Translucent pixels come out premultiplied.
  Raster* t = Scale(Pattern(4, 4, false), 4, 4, Filter::Bilinear, err);
  EXPECT_TRUE(t->premul);
  for (int i = 0; i < 16; i++) {
    // In premultiplied form no colour can exceed its alpha.
    for (int c = 0; c < 3; c++) EXPECT_LE(t->px[i * 4 + c], t->px[i * 4 + 3]);
  }
}

TEST(ImageTransform, LimitsRefuseHugeRasters) {
  std::string err;
  EXPECT_EQ(NewRaster(kMaxSide + 1, 1, false, err), nullptr);
  // Each side is below the 70000 accepted further down, so the refusal is due to the area: 16384 *
  // 16384 is 268435456 pixels, or 1 GiB at four bytes each.
  EXPECT_EQ(NewRaster(1 << 14, 1 << 14, false, err), nullptr);
  EXPECT_NE(err.find("image too large"), std::string::npos);
  // A long side alone is fine as long as the area stays small, even above 65535.
  EXPECT_NE(NewRaster(70000, 1, false, err), nullptr);
}

// A JPEG of the pattern with an EXIF block (big-endian) holding the orientation.
std::string JpegWithOrientation(const Raster* r, int orientation) {
  std::string jpg, err;
  EXPECT_TRUE(EncodeJpeg(r, 100, jpg, err));
  const unsigned char app1[] = {0xff, 0xe1, 0x00, 0x22, 'E',  'x', 'i', 'f', 0, 0, 'M', 'M', 0x00, 0x2a, 0, 0, 0, 8,
                                0,    1,    0x01, 0x12, 0,    3,   0,   0,   0, 1, 0,   static_cast<unsigned char>(orientation),
                                0,    0,    0,    0,    0,    0};
  // The block goes right behind the two-byte start marker, which has to stay first in a JPEG. Its
  // length is passed because it contains zero bytes.
  return jpg.substr(0, 2) + std::string(reinterpret_cast<const char*>(app1), sizeof app1) + jpg.substr(2);
}

TEST(ImageExif, OrientationTurnsTheDecodedPicture) {
  // Left half black, right half white, 32 by 16.
  Raster* src = Solid(32, 16, 0, 0, 0);
  for (int y = 0; y < 16; y++) {
    // Only three bytes are set, so alpha keeps the 255 from Solid.
    for (int x = 16; x < 32; x++) std::memset(src->At(x, y), 255, 3);
  }
  std::string format, err;
  EXPECT_EQ(ExifOrientation(JpegWithOrientation(src, 6)), 6);
  // A start marker followed directly by an end marker has no EXIF block, and 0 stands for no
  // orientation.
  EXPECT_EQ(ExifOrientation(std::string("\xff\xd8\xff\xd9", 4)), 0);
  // 6: a quarter turn clockwise, so the white half ends at the bottom.
  Raster* six = DecodeOriented(JpegWithOrientation(src, 6), format, err);
  ASSERT_EQ(six->w, 16);
  ASSERT_EQ(six->h, 32);
  // JPEG blurs the edge between black and white a little, so the samples lie well inside each half
  // and the limits leave room.
  EXPECT_LT(six->At(8, 4)[0], 40);
  EXPECT_GT(six->At(8, 28)[0], 215);
  // 8: counter-clockwise, white on top.
  Raster* eight = DecodeOriented(JpegWithOrientation(src, 8), format, err);
  EXPECT_GT(eight->At(8, 4)[0], 215);
  // 3: half turn, white on the left.
  Raster* three = DecodeOriented(JpegWithOrientation(src, 3), format, err);
  ASSERT_EQ(three->w, 32);
  EXPECT_GT(three->At(4, 8)[0], 215);
  Raster* two = DecodeOriented(JpegWithOrientation(src, 2), format, err);
  EXPECT_LT(two->At(4, 8)[0], 40);
}

Raster* QrPixels(const char* json) {
  Value opts = JsonToJs(json);
  // Takes the same call a script makes, with the options as its one argument, and decodes the PNG
  // it returns so that single pixels can be checked.
  Value png = QrcodeEncode(Args(&opts, 1), nullptr);
  std::string format, err;
  Raster* r = Decode(png.As<Buffer>()->Bytes(), format, err);
  EXPECT_NE(r, nullptr) << err;
  return r;
}

TEST(ImageQrcode, ColoursAndQuietZone) {
  // Version 1 (21 modules) plus a quiet zone of 4 on each side.
  Raster* plain = QrPixels(R"({"content":"a","size":29})");
  ASSERT_EQ(plain->w, 29);
  const uint8_t white[4] = {255, 255, 255, 255}, black[4] = {0, 0, 0, 255};
  EXPECT_EQ(std::memcmp(plain->At(0, 0), white, 4), 0);
  EXPECT_EQ(std::memcmp(plain->At(4, 4), black, 4), 0);  // corner of the finder pattern
  // Three colour entries leave the default; four or more set it (the rest ignored).
  Raster* three = QrPixels(R"({"content":"a","size":29,"foregroundColor":[255,0,0]})");
  EXPECT_EQ(std::memcmp(three->At(4, 4), black, 4), 0);
  Raster* five = QrPixels(R"({"content":"a","size":29,"foregroundColor":[255,0,0,255,7],"backgroundColor":[0,0,255,128]})");
  const uint8_t red[4] = {255, 0, 0, 255}, blue[4] = {0, 0, 255, 128};
  EXPECT_EQ(std::memcmp(five->At(4, 4), red, 4), 0);
  // The alpha of 128 arrives unchanged and blue stays 255, so the colour is stored as straight
  // alpha.
  EXPECT_EQ(std::memcmp(five->At(0, 0), blue, 4), 0);
  Raster* bare = QrPixels(R"({"content":"a","size":10,"disableBorder":true})");
  // Size 10 is too small for 21 modules, so the picture grows to one pixel per module instead of
  // losing some. Without the border the finder pattern starts at (0, 0).
  ASSERT_EQ(bare->w, 21);
  EXPECT_EQ(std::memcmp(bare->At(0, 0), black, 4), 0);
  // 58 pixels for 29 modules: two pixels per module.
  Raster* doubled = QrPixels(R"({"content":"a","size":58})");
  // The quiet zone covers 4 * 2 pixels, 0 to 7, and the finder pattern starts at 8.
  EXPECT_EQ(std::memcmp(doubled->At(7, 7), white, 4), 0);
  EXPECT_EQ(std::memcmp(doubled->At(8, 8), black, 4), 0);
}

// A GIF with 9-bit codes throughout (the table is cleared before it grows); colour 1 is
// transparent; palette 0 red, 1 green, 2 blue.
std::string MakeGif(int w, int h, const std::vector<int>& idx, bool interlace) {
  std::vector<int> codes;
  for (size_t i = 0; i < idx.size(); i++) {
    // 256 clears the table. A decoder adds at most one entry per code after the first, so 250
    // codes reach no more than 258 + 249 = 507 entries. That stays below 512, where codes would
    // widen to 10 bits.
    if (i % 250 == 0) codes.push_back(256);
    codes.push_back(idx[i]);
  }
  codes.push_back(257);
  std::string lzw;
  uint32_t bits = 0;
  int nbits = 0;
  for (int c : codes) {
    // Codes are packed from the lowest bit up. After 256 the byte 0x00 goes out and one bit, 1,
    // stays; a following 2 gives 1 | 2 << 1 = 5, sent as 0x05 with two zero bits left. At most 7
    // bits wait, so the accumulator never holds more than 16.
    bits |= static_cast<uint32_t>(c) << nbits;
    nbits += 9;
    while (nbits >= 8) {
      lzw += static_cast<char>(bits & 0xff);
      bits >>= 8;
      nbits -= 8;
    }
  }
  // The last bits go out in a byte of their own, filled up with zeros; without it the end code
  // could be cut off.
  if (nbits) lzw += static_cast<char>(bits & 0xff);
  std::string g = "GIF89a";
  auto le16 = [&](int v) {
    g += static_cast<char>(v & 0xff);
    g += static_cast<char>(v >> 8);
  };
  le16(w);
  le16(h);
  g += '\xf7';
  g += std::string(2, '\0');
  const unsigned char pal[9] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
  g.append(reinterpret_cast<const char*>(pal), 9);
  // Pads the palette to its 256 entries of three bytes; the three real colours take the first 9.
  g.append(256 * 3 - 9, '\0');
  g += std::string("\x21\xf9\x04\x01\x00\x00\x01\x00", 8);
  g += '\x2c';
  le16(0);
  le16(0);
  le16(w);
  le16(h);
  g += interlace ? '\x40' : '\0';
  g += '\x08';
  // The data is split into blocks headed by one length byte, so none can hold more than 255. The
  // zero added after the loop is an empty block that ends the data.
  for (size_t i = 0; i < lzw.size(); i += 255) {
    std::string part = lzw.substr(i, 255);
    g += static_cast<char>(part.size());
    g += part;
  }
  g += '\0';
  g += '\x3b';
  return g;
}

TEST(ImageCodec, GifFirstFrameWithTransparencyAndInterlace) {
  // Row y holds colour y % 3 everywhere; stored interlaced, so the file order is 0,8,4,2,6,1,3,5,7,9.
  const int w = 3, h = 10;
  std::vector<int> stored;
  for (int y : {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}) {
    for (int x = 0; x < w; x++) stored.push_back(y % 3);
  }
  for (bool interlace : {true, false}) {
    std::vector<int> rows = stored;
    // The plain file needs its rows from top to bottom, so they are built again in natural order.
    // Both files must decode to the same picture.
    if (!interlace) {
      rows.clear();
      for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) rows.push_back(y % 3);
      }
    }
    Raster* r = RoundTrip(MakeGif(w, h, rows, interlace), "gif");
    ASSERT_EQ(r->w, w);
    ASSERT_EQ(r->h, h);
    const uint8_t red[4] = {255, 0, 0, 255}, clear[4] = {0, 0, 0, 0}, blue[4] = {0, 0, 255, 255};
    for (int y = 0; y < h; y++) {
      // Colour 1 is green in the palette but marked transparent, and must come out as four zero
      // bytes, not as green with alpha 0.
      const uint8_t* want = y % 3 == 0 ? red : y % 3 == 1 ? clear : blue;
      EXPECT_EQ(std::memcmp(r->At(1, y), want, 4), 0) << "row " << y << " interlace " << interlace;
    }
  }
}

TEST(ImageCodec, TiffThroughLibtiff) {
  // mkstemp writes the chosen name into this array, so it cannot be a string literal.
  char path[] = "/tmp/zarn_tiff_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  TIFF* t = TIFFOpen(path, "w");
  ASSERT_NE(t, nullptr);
  const int w = 5, h = 4;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  // Declares the fourth sample as straight alpha, the form Pattern uses. Declared as
  // premultiplied, the same bytes would mean other colours.
  uint16_t extra = EXTRASAMPLE_UNASSALPHA;
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_DEFLATE);
  Raster* src = Pattern(w, h);
  src->At(2, 1)[3] = 0;
  for (int y = 0; y < h; y++) ASSERT_EQ(TIFFWriteScanline(t, src->At(0, y), y, 0), 1);
  // Closing writes out the directory and any data still held, so the file can be read back only
  // after this.
  TIFFClose(t);
  std::ifstream f(path, std::ios::binary);
  std::stringstream bytes;
  bytes << f.rdbuf();
  unlink(path);
  Raster* r = RoundTrip(bytes.str(), "tiff");
  ASSERT_EQ(r->w, w);
  ASSERT_EQ(r->h, h);
  EXPECT_EQ(std::memcmp(r->At(0, 0), src->At(0, 0), 4), 0);
  EXPECT_EQ(std::memcmp(r->At(4, 3), src->At(4, 3), 4), 0);  // top-left origin kept
  // Only alpha is compared here, as the colour under a fully transparent pixel is not visible.
  EXPECT_EQ(r->At(2, 1)[3], 0);
}

// Damaged files of every format give a message, never a crash (run under the sanitizers).
TEST(ImageCodec, DamagedInputNeverCrashes) {
  std::string png, jpg, bmp, err;
  ASSERT_TRUE(EncodePng(Pattern(20, 20, false), PngLevel::Default, png, err));
  ASSERT_TRUE(EncodeJpeg(Pattern(20, 20), 75, jpg, err));
  ASSERT_TRUE(EncodeBmp(Pattern(20, 20, false), bmp, err));
  std::string gif = MakeGif(6, 4, std::vector<int>(24, 2), true);
  // A fixed seed, so a failing round comes back the same on the next run.
  std::mt19937 rng(7);
  for (const std::string* file : {&png, &jpg, &bmp, &gif}) {
    for (size_t cut = 0; cut < file->size(); cut += 7) {
      std::string format;
      // The result does not matter here, as long as the call returns; the sanitizers report any
      // bad access on the way.
      Decode(std::string_view(*file).substr(0, cut), format, err);
    }
    for (int round = 0; round < 300; round++) {
      std::string bad = *file;
      // The first two bytes are spared: a JPEG or BMP is recognised by them, and changing them
      // would end the test at the format check. The same place can be hit twice, so a round
      // changes up to four bytes.
      for (int k = 0; k < 4; k++) bad[2 + rng() % (bad.size() - 2)] = static_cast<char>(rng());
      std::string format;
      Raster* r = Decode(bad, format, err);
      if (r) {
        // Some damaged files still decode. Their size comes from bytes that may have changed, so
        // it must still have passed the limits.
        EXPECT_TRUE(SizeAllowed(r->w, r->h));
      }
    }
  }
}

}  // namespace
}  // namespace zarn::image
