// PNG through libpng, JPEG through libjpeg, BMP by hand, EXIF through libexif. The two C
// libraries report fatal errors by longjmp back to the setjmp of the calling function; those
// functions keep no C++ object with a destructor alive across the library calls.
#include "modules/image/codec.h"

#include <gc/gc.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace zarn::image {

namespace {

// Turns image files into rasters of RGBA bytes and writes rasters back as PNG, JPEG or BMP. Decode
// picks a decoder by the leading bytes, and the decoders here check the size with SizeAllowed
// before they ask for a raster. Failure is reported as a null raster or false, with the reason in
// err. In the PNG and JPEG functions an error raised in a callback jumps back to the setjmp of the
// running function, which frees the library's state there. The encoders and Grey consult premul,
// as a raster may hold its colours multiplied by alpha or straight.
constexpr std::string_view kUnknownFormat = "image: unknown format";

// ---- PNG --------------------------------------------------------------------------------

struct PngIo {
  // One struct serves both directions: reading uses data, size and pos, writing uses out. An empty
  // err after a failure means that libpng gave no message.
  const unsigned char* data;
  size_t size, pos;
  std::string* out;
  char err[256];
};

// libpng requires that its error function does not return. The text is copied into io first, cut
// to fit, because the caller builds err from it after the jump.
void PngError(png_structp png, png_const_charp msg) {
  auto* io = static_cast<PngIo*>(png_get_error_ptr(png));
  std::snprintf(io->err, sizeof io->err, "png: %s", msg);
  png_longjmp(png, 1);
}
void PngWarning(png_structp, png_const_charp) {}

void PngRead(png_structp png, png_bytep out, size_t len) {
  auto* io = static_cast<PngIo*>(png_get_io_ptr(png));
  // Compared as a remainder so that nothing can overflow: with size 100 and pos 90, a request for
  // 20 bytes exceeds the 10 left. png_error does not return, so the copy is not reached and pos
  // stays within size.
  if (len > io->size - io->pos) png_error(png, "unexpected end of data");
  std::memcpy(out, io->data + io->pos, len);
  io->pos += len;
}

void PngWrite(png_structp png, png_bytep data, size_t len) {
  static_cast<PngIo*>(png_get_io_ptr(png))->out->append(reinterpret_cast<const char*>(data), len);
}
void PngFlush(png_structp) {}

// The top byte is widened to unsigned before the shift, since a value of 128 or more shifted by 24
// would not fit a signed int.
uint32_t Be32(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

Raster* DecodePng(std::string_view data, std::string& err) {
  // The size is refused from the header alone, before the library reads any further.
  const auto* head = reinterpret_cast<const unsigned char*>(data.data());
  // Eight signature bytes, four of chunk length and four of chunk type come before the width at 16
  // and the height at 20. Shorter data is left for libpng to refuse.
  if (data.size() >= 24 && !SizeAllowed(Be32(head + 16), Be32(head + 20))) {
    err = "png: image too large";
    return nullptr;
  }
  PngIo io{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0, nullptr, {}};
  // io is registered as the error pointer, so it has to outlive png; PngError finds it there.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &io, PngError, PngWarning);
  if (!png) {
    err = "png: out of memory";
    return nullptr;
  }
  png_infop info = png_create_info_struct(png);
  Raster* out = nullptr;
  // Every png_error below lands here. Creating info can fail without a jump, which is why both
  // cases share the clean-up and info is passed on just when it exists.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    err = io.err[0] ? io.err : "png: out of memory";
    return nullptr;
  }
  png_set_read_fn(png, &io, PngRead);
  png_set_user_limits(png, static_cast<png_uint_32>(kMaxSide), static_cast<png_uint_32>(kMaxSide));
  png_read_info(png, info);
  png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
  // Repeats the test on the size that libpng itself parsed, which is the one used for the
  // allocation.
  if (!SizeAllowed(w, h)) png_error(png, "image too large");
  int colorType = png_get_color_type(png, info);
  // These settings bring each colour type to 8-bit RGBA. Expand unpacks palettes and small grey
  // depths and turns a tRNS chunk into alpha, strip_16 halves 16-bit samples, and grey is spread
  // over three channels.
  png_set_expand(png);
  png_set_strip_16(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  // An opaque alpha is added when the file has neither an alpha channel nor a tRNS chunk, which
  // expand has already made into one.
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // Guards the raster: png_read_row writes a whole row, so a row of other than w * 4 bytes would
  // not match the raster's rows. A width of 100 must give 400.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) png_error(png, "unsupported pixel layout");
  out = NewRaster(w, h, false, err);
  if (!out) png_error(png, "out of memory");
  // An interlaced file takes seven passes, a plain one a single pass. Each pass has to visit the
  // same rows again, because libpng merges the new pixels into those already there.
  for (int p = 0; p < passes; p++) {
    for (png_uint_32 y = 0; y < h; y++) png_read_row(png, out->At(0, static_cast<int>(y)), nullptr);
  }
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return out;
}

// Writes straight-alpha rows; pixel rows come from `row(y, buffer)`.
template <class RowFn>
bool WritePng(int w, int h, int colorType, int depth, PngLevel level, const png_color* palette, int paletteSize,
              const png_byte* trns, int trnsSize, RowFn row, size_t rowBytes, std::string& out, std::string& err) {
  PngIo io{nullptr, 0, 0, &out, {}};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &io, PngError, PngWarning);
  if (!png) {
    err = "png: out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Assigned after setjmp and read after a jump, so it must be volatile or its value there would
  // be indeterminate. While it is still null, the free does nothing.
  unsigned char* volatile buf = nullptr;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    std::free(buf);
    err = io.err[0] ? io.err : "png: out of memory";
    return false;
  }
  png_set_write_fn(png, &io, PngWrite, PngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), depth, colorType,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Both chunks must be set before png_write_info, which writes them out.
  if (palette) png_set_PLTE(png, info, palette, paletteSize);
  if (trns) png_set_tRNS(png, info, trns, trnsSize, nullptr);
  switch (level) {
    case PngLevel::None: png_set_compression_level(png, 0); break;
    case PngLevel::Speed: png_set_compression_level(png, 1); break;
    case PngLevel::Best: png_set_compression_level(png, 9); break;
    case PngLevel::Default: break;
  }
  png_write_info(png, info);
  // One buffer serves all rows, so row has to fill it completely on each call. At least one byte
  // is requested because malloc(0) may return null, which would pass for a lack of memory.
  buf = static_cast<unsigned char*>(std::malloc(rowBytes ? rowBytes : 1));
  if (!buf) png_error(png, "out of memory");
  for (int y = 0; y < h; y++) {
    row(y, buf);
    png_write_row(png, buf);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::free(buf);
  return true;
}

// ---- JPEG -------------------------------------------------------------------------------

struct JpegError {
  // Must stay the first member: the callbacks receive a pointer to mgr and cast it back to the
  // whole JpegError.
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char msg[JMSG_LENGTH_MAX];
};

// libjpeg expects this callback not to return. The message is formatted before the jump, while the
// state it draws on still exists.
void JpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->msg);
  longjmp(e->jump, 1);
}
void JpegOutputMessage(j_common_ptr) {}

// A progressive file may repeat scans without end; a real image needs a few dozen.
void JpegProgress(j_common_ptr c) {
  // The common struct is shared by both directions, so the cast is made after checking that this
  // is a decompressor.
  if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > 500) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    std::snprintf(e->msg, sizeof e->msg, "too many scans");
    longjmp(e->jump, 1);
  }
}

Raster* DecodeJpeg(std::string_view data, std::string& err) {
  jpeg_decompress_struct cinfo;
  JpegError jerr;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = JpegProgress;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = JpegErrorExit;
  jerr.mgr.output_message = JpegOutputMessage;
  jerr.msg[0] = 0;
  Raster* out = nullptr;
  // Set before jpeg_create_decompress, as that call can already report an error through jerr.
  if (setjmp(jerr.jump)) {
    jpeg_destroy_decompress(&cinfo);
    err = std::string("jpeg: ") + jerr.msg;
    return nullptr;
  }
  jpeg_create_decompress(&cinfo);
  // Has to follow jpeg_create_decompress, which clears the struct but keeps err.
  cinfo.progress = &progress;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&cinfo, TRUE);
  if (!SizeAllowed(cinfo.image_width, cinfo.image_height)) {
    std::snprintf(jerr.msg, sizeof jerr.msg, "image too large");
    longjmp(jerr.jump, 1);
  }
  // libjpeg turns YCCK into CMYK but has no conversion from CMYK to RGB, so such files are decoded
  // as CMYK and converted in the loop below.
  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  out = NewRaster(cinfo.output_width, cinfo.output_height, false, err);
  if (!out) {
    std::snprintf(jerr.msg, sizeof jerr.msg, "out of memory");
    longjmp(jerr.jump, 1);
  }
  int comps = cinfo.output_components;
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                               cinfo.output_width * comps, 1);
  // Adobe writes CMYK inverted, and that is what nearly every CMYK JPEG holds.
  bool inverted = cmyk && cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    int y = static_cast<int>(cinfo.output_scanline);
    jpeg_read_scanlines(&cinfo, row, 1);
    uint8_t* d = out->At(0, y);
    const JSAMPLE* s = row[0];
    for (unsigned x = 0; x < cinfo.output_width; x++, d += 4, s += comps) {
      if (cmyk) {
        // Both forms are brought to "255 means no ink" and multiplied by black. Inverted samples
        // 200 with K 128 give 200 * 128 / 255 = 100; the same colour stored plainly is 55 with K
        // 127 and gives 100 too.
        unsigned k = inverted ? s[3] : 255 - s[3];
        for (int c = 0; c < 3; c++) {
          unsigned v = inverted ? s[c] : 255 - s[c];
          d[c] = static_cast<uint8_t>(v * k / 255);
        }
      } else {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      }
      d[3] = 255;
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// ---- BMP --------------------------------------------------------------------------------

uint32_t Le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The value of a channel under a bit mask, scaled to 8 bits.
uint8_t MaskChannel(uint32_t v, uint32_t mask) {
  // A missing mask reads as full intensity; without this return the loop below would not end for a
  // zero mask.
  if (!mask) return 255;
  int shift = 0;
  while (!(mask & 1)) {
    mask >>= 1;
    shift++;
  }
  // For the mask 0x03e0 the loop shifts by 5 and leaves 31. The value 0x0200 then gives 16, scaled
  // to 16 * 255 / 31 = 131, and the full 31 gives 255.
  uint32_t bits = (v >> shift) & mask;
  return static_cast<uint8_t>(mask == 255 ? bits : bits * 255 / mask);
}

// Uncompressed (and bit-field) BMP files with 1, 4, 8, 16, 24 or 32 bits per pixel.
Raster* DecodeBmp(std::string_view data, std::string& err) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  // 26 bytes are the 14-byte file header and the smallest info header of 12, enough for the reads
  // of both branches' size fields up to the old form's depth.
  if (n < 26) {
    err = "bmp: unexpected end of data";
    return nullptr;
  }
  uint32_t pixOffset = Le32(p + 10), hdr = Le32(p + 14);
  int64_t w, h;
  unsigned bpp;
  uint32_t compression = 0, colors = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
  // The old 12-byte header has 16-bit sizes and, further down, palette entries of three bytes
  // instead of four.
  if (hdr == 12) {
    w = Le16(p + 18);
    h = static_cast<int16_t>(Le16(p + 20));
    bpp = Le16(p + 24);
  } else if (hdr >= 40 && n >= 14 + size_t{40}) {
    w = static_cast<int32_t>(Le32(p + 18));
    h = static_cast<int32_t>(Le32(p + 22));
    bpp = Le16(p + 28);
    compression = Le32(p + 30);
    colors = Le32(p + 46);
    if (compression == 3 || compression == 6) {
      // The masks stand at offset 54 in either layout: right behind a 40-byte header, or at that
      // place inside a longer one. From 56 bytes on, the header has room for the alpha mask as
      // well.
      size_t at = 14 + 40;
      size_t count = compression == 6 ? 4 : 3;
      if (hdr >= 56) count = 4;
      if (n < at + count * 4) {
        err = "bmp: unexpected end of data";
        return nullptr;
      }
      for (size_t i = 0; i < count; i++) masks[i] = Le32(p + at + i * 4);
    }
  } else {
    err = "bmp: unsupported header";
    return nullptr;
  }
  // A negative height marks rows stored from the top down. h is 64 bits wide, so negating even the
  // smallest 32-bit value is defined.
  bool topDown = h < 0;
  if (topDown) h = -h;
  if (w <= 0 || h <= 0) {
    err = "bmp: invalid size";
    return nullptr;
  }
  if (!SizeAllowed(w, h)) {
    err = "bmp: image too large";
    return nullptr;
  }
  bool bitfields = compression == 3 || compression == 6;
  if (!(compression == 0 || (bitfields && (bpp == 16 || bpp == 32)))) {
    err = "bmp: unsupported compression";
    return nullptr;
  }
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) {
    err = "bmp: unsupported bit depth";
    return nullptr;
  }
  // 16-bit pixels without masks are 5-5-5; supplying those masks lets them share the bit-field
  // path.
  if (!bitfields && bpp == 16) {
    masks[0] = 0x7c00, masks[1] = 0x03e0, masks[2] = 0x001f;
    bitfields = true;
  }
  // Zeroed so that a pixel whose index lies beyond the entries in the file gets transparent black.
  uint8_t palette[256][4] = {};
  if (bpp <= 8) {
    size_t entry = hdr == 12 ? 3 : 4;
    // A count of 0 means the full palette, 16 entries at 4 bits. Larger counts are cut to the size
    // of the table.
    size_t count = colors ? colors : (size_t{1} << bpp);
    if (count > 256) count = 256;
    size_t at = 14 + hdr;
    // The order matters: at is known to be within n before the subtraction, and dividing avoids a
    // product that could overflow.
    if (at > n || (n - at) / entry < count) {
      err = "bmp: unexpected end of data";
      return nullptr;
    }
    for (size_t i = 0; i < count; i++) {
      // Entries are stored as blue, green, red; the raster wants red first.
      palette[i][0] = p[at + i * entry + 2];
      palette[i][1] = p[at + i * entry + 1];
      palette[i][2] = p[at + i * entry];
      palette[i][3] = 255;
    }
  }
  // Rows are padded to whole 32-bit words: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4
  // words, so 16 bytes for 15 of data.
  size_t stride = ((static_cast<size_t>(w) * bpp + 31) / 32) * 4;
  // Proves that all h rows lie inside the data, so the loop below needs no further checks. stride
  // cannot be 0, as w is positive.
  if (pixOffset > n || (n - pixOffset) / stride < static_cast<size_t>(h)) {
    err = "bmp: unexpected end of data";
    return nullptr;
  }
  Raster* out = NewRaster(w, h, false, err);
  if (!out) return nullptr;
  // 32-bit files without an alpha mask (and plain BI_RGB ones) are opaque.
  bool alpha = bitfields && bpp == 32 && masks[3] != 0;
  for (int64_t y = 0; y < h; y++) {
    // Files are normally stored bottom row first: with h = 3, raster row 0 comes from stored row
    // 2.
    const unsigned char* row = p + pixOffset + stride * static_cast<size_t>(topDown ? y : h - 1 - y);
    uint8_t* d = out->At(0, static_cast<int>(y));
    for (int64_t x = 0; x < w; x++, d += 4) {
      if (bpp <= 8) {
        size_t bit = static_cast<size_t>(x) * bpp;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 3 starts at bit 12, so byte
        // 1 is shifted by 8 - 4 - 4 = 0 and its low half is taken.
        unsigned idx = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        std::memcpy(d, palette[idx], 4);
      } else if (bpp == 24) {
        const unsigned char* s = row + x * 3;
        d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
      } else if (bitfields) {
        uint32_t v = bpp == 16 ? Le16(row + x * 2) : Le32(row + x * 4);
        d[0] = MaskChannel(v, masks[0]);
        d[1] = MaskChannel(v, masks[1]);
        d[2] = MaskChannel(v, masks[2]);
        d[3] = alpha ? MaskChannel(v, masks[3]) : 255;
      } else {
        const unsigned char* s = row + x * 4;
        d[0] = s[2], d[1] = s[1], d[2] = s[0], d[3] = 255;
      }
    }
  }
  return out;
}

// Low byte first whatever the machine's own order, as BMP demands; Put32 builds on it with the low
// half first.
void Put16(std::string& o, uint16_t v) {
  o += static_cast<char>(v & 0xff);
  o += static_cast<char>(v >> 8);
}
void Put32(std::string& o, uint32_t v) {
  Put16(o, static_cast<uint16_t>(v & 0xffff));
  Put16(o, static_cast<uint16_t>(v >> 16));
}

// The colour of a pixel as straight RGBA.
inline void Straight(const Raster* r, const uint8_t* s, uint8_t* d) {
  // Straight rasters and opaque pixels need no division, since both forms are equal at alpha 255.
  if (!r->premul || s[3] == 255) {
    std::memcpy(d, s, 4);
    return;
  }
  unsigned a = s[3];
  // Divides alpha out again with rounding: 64 at alpha 128 gives (16320 + 64) / 128 = 128. The min
  // covers a colour greater than its alpha, and alpha 0 gives black instead of a division by zero.
  for (int c = 0; c < 3; c++) d[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255u, (s[c] * 255u + a / 2) / a));
  d[3] = static_cast<uint8_t>(a);
}

}  // namespace

Raster* DecodeGif(std::string_view data, std::string& err);
Raster* DecodeTiff(std::string_view data, std::string& err);

Raster* Decode(std::string_view data, std::string& format, std::string& err) {
  // substr shortens itself to the data there is, so input shorter than a signature compares
  // unequal.
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  if (starts("\xff\xd8")) {
    // format is set before decoding, so it names the type even when the decoder fails; for an
    // unknown signature it stays as the caller left it.
    format = "jpeg";
    return DecodeJpeg(data, err);
  }
  if (starts("\x89PNG\r\n\x1a\n")) {
    format = "png";
    return DecodePng(data, err);
  }
  if (starts("GIF87a") || starts("GIF89a")) {
    format = "gif";
    return DecodeGif(data, err);
  }
  if (starts("BM")) {
    format = "bmp";
    return DecodeBmp(data, err);
  }
  // The length is given because these signatures contain a zero byte, at which a plain literal
  // would be cut.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) {
    format = "tiff";
    return DecodeTiff(data, err);
  }
  err = kUnknownFormat;
  return nullptr;
}

bool EncodeJpeg(const Raster* r, int quality, std::string& out, std::string& err) {
  jpeg_compress_struct cinfo;
  JpegError jerr;
  cinfo.err = jpeg_std_error(&jerr.mgr);
  jerr.mgr.error_exit = JpegErrorExit;
  jerr.mgr.output_message = JpegOutputMessage;
  jerr.msg[0] = 0;
  // Filled by the library through their addresses, so they are read back from memory.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  unsigned char** const bufp = &buf;
  if (setjmp(jerr.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(*bufp);
    err = std::string("jpeg: ") + jerr.msg;
    return false;
  }
  jpeg_create_compress(&cinfo);
  // Starting from a null buffer, the library allocates one and grows it as needed; it belongs to
  // this function, which frees it.
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = static_cast<JDIMENSION>(r->w);
  cinfo.image_height = static_cast<JDIMENSION>(r->h);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  // Needs in_color_space to be set already, and must precede jpeg_set_quality, whose tables it
  // would otherwise reset.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, std::clamp(quality, 1, 100), TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                               static_cast<JDIMENSION>(r->w) * 3, 1);
  while (cinfo.next_scanline < cinfo.image_height) {
    const uint8_t* s = r->At(0, static_cast<int>(cinfo.next_scanline));
    JSAMPLE* d = row[0];
    // JPEG has no alpha: colours are taken as composed over black.
    for (int x = 0; x < r->w; x++, s += 4, d += 3) {
      // Premultiplied colours are already over black. Straight ones are multiplied here: 200 at
      // alpha 128 gives (25600 + 127) / 255 = 100.
      for (int c = 0; c < 3; c++) d[c] = r->premul ? s[c] : static_cast<JSAMPLE>((s[c] * s[3] + 127) / 255);
    }
    jpeg_write_scanlines(&cinfo, row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // buf and size hold the final values once jpeg_finish_compress has run, so the copy cannot be
  // made earlier.
  out.append(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return true;
}

bool EncodePng(const Raster* r, PngLevel level, std::string& out, std::string& err) {
  // An opaque raster is written as RGB without the alpha byte, which is why the copy below takes
  // just comps bytes of px.
  bool opaque = r->Opaque();
  int comps = opaque ? 3 : 4;
  // The lambda captures plain references and has nothing to destroy, so a libpng jump out of
  // WritePng may pass over it.
  auto row = [&](int y, unsigned char* d) {
    const uint8_t* s = r->At(0, y);
    for (int x = 0; x < r->w; x++, s += 4, d += comps) {
      uint8_t px[4];
      Straight(r, s, px);
      std::memcpy(d, px, comps);
    }
  };
  return WritePng(r->w, r->h, opaque ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA, 8, level, nullptr, 0, nullptr, 0, row,
                  static_cast<size_t>(r->w) * comps, out, err);
}

bool EncodePalettedPng(int w, int h, const uint8_t* bits, const uint8_t bg[4], const uint8_t fg[4], std::string& out,
                       std::string& err) {
  png_color palette[2] = {{bg[0], bg[1], bg[2]}, {fg[0], fg[1], fg[2]}};
  png_byte trns[2] = {bg[3], fg[3]};
  // Without transparency the tRNS chunk is left out.
  bool alpha = bg[3] != 255 || fg[3] != 255;
  size_t rowBytes = (static_cast<size_t>(w) + 7) / 8;
  auto row = [&](int y, unsigned char* d) {
    // The row buffer is reused and the bits are set by OR, so the previous row has to be cleared
    // first.
    std::memset(d, 0, rowBytes);
    const uint8_t* s = bits + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; x++) {
      // bits holds one byte per pixel, nonzero for fg. Pixel 10 sets 0x80 >> 2 = 0x20 in byte 1; a
      // cleared bit selects entry 0, bg.
      if (s[x]) d[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
    }
  };
  return WritePng(w, h, PNG_COLOR_TYPE_PALETTE, 1, PngLevel::Default, palette, 2, alpha ? trns : nullptr,
                  alpha ? 2 : 0, row, rowBytes, out, err);
}

bool EncodeBmp(const Raster* r, std::string& out, std::string& err) {
  bool opaque = r->Opaque();
  unsigned bpp = opaque ? 24 : 32;
  size_t stride = ((static_cast<size_t>(r->w) * bpp + 31) / 32) * 4;
  size_t pixels = stride * static_cast<size_t>(r->h);
  // Pixels start at 54 for opaque images and at 122 with alpha, whose longer header has room for
  // the channel masks.
  size_t headers = 14 + (opaque ? 40 : 108);
  // The file size is stored in 32 bits, so a larger total is refused before anything is built.
  if (pixels + headers > 0xffffffffu) {
    err = "bmp: image too large";
    return false;
  }
  std::string o;
  o.reserve(headers + pixels);
  o += "BM";
  Put32(o, static_cast<uint32_t>(headers + pixels));
  Put32(o, 0);
  Put32(o, static_cast<uint32_t>(headers));
  Put32(o, opaque ? 40 : 108);
  Put32(o, static_cast<uint32_t>(r->w));
  // A positive height announces rows from the bottom up, which the loop below has to match.
  Put32(o, static_cast<uint32_t>(r->h));
  Put16(o, 1);
  Put16(o, static_cast<uint16_t>(bpp));
  Put32(o, opaque ? 0 : 3);  // bit fields carry the alpha mask
  Put32(o, static_cast<uint32_t>(pixels));
  Put32(o, 2835);  // 72 dpi
  Put32(o, 2835);
  Put32(o, 0);
  Put32(o, 0);
  if (!opaque) {
    // The masks describe the pixel as a little-endian word, so they agree with the byte order
    // blue, green, red, alpha written below.
    Put32(o, 0x00ff0000);
    Put32(o, 0x0000ff00);
    Put32(o, 0x000000ff);
    Put32(o, 0xff000000);
    Put32(o, 0x73524742);  // "sRGB"
    o.append(48, '\0');    // end points and gamma, unused for sRGB
  }
  for (int y = r->h - 1; y >= 0; y--) {
    const uint8_t* s = r->At(0, y);
    size_t start = o.size();
    for (int x = 0; x < r->w; x++, s += 4) {
      uint8_t px[4];
      Straight(r, s, px);
      o += static_cast<char>(px[2]);
      o += static_cast<char>(px[1]);
      o += static_cast<char>(px[0]);
      if (!opaque) o += static_cast<char>(px[3]);
    }
    // Fills the row up to stride: 3 pixels at 24 bits take 9 bytes of 12, so 3 zeros follow. With
    // alpha nothing is added.
    o.append(stride - (o.size() - start), '\0');
  }
  out += o;
  return true;
}

// Returns the tag as stored, without a range check, so callers must cope with values outside 1 to
// 8. 0 also stands for no EXIF data, no such tag or a format that is not handled.
int ExifOrientation(std::string_view jpeg) {
  ExifData* ed = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(jpeg.data()),
                                         static_cast<unsigned int>(std::min<size_t>(jpeg.size(), 0xffffffffu)));
  if (!ed) return 0;
  int value = 0;
  ExifEntry* e = exif_data_get_entry(ed, EXIF_TAG_ORIENTATION);
  if (e && e->components >= 1 && e->data) {
    ExifByteOrder order = exif_data_get_byte_order(ed);
    size_t need = exif_format_get_size(e->format);
    // The entry must really hold one whole value of its format before the getters read it; a
    // format of unknown size gives 0 and is skipped.
    if (need && e->size >= need) {
      switch (e->format) {
        case EXIF_FORMAT_SHORT: value = exif_get_short(e->data, order); break;
        case EXIF_FORMAT_SSHORT: value = exif_get_sshort(e->data, order); break;
        case EXIF_FORMAT_LONG: value = static_cast<int>(exif_get_long(e->data, order)); break;
        case EXIF_FORMAT_SLONG: value = exif_get_slong(e->data, order); break;
        case EXIF_FORMAT_BYTE: value = e->data[0]; break;
        default: break;
      }
    }
  }
  // The entry belongs to ed, so the value is read out before the reference is dropped.
  exif_data_unref(ed);
  return value;
}

std::string Grey(const Raster* r) {
  // One byte per pixel, row after row without padding.
  std::string g(static_cast<size_t>(r->w) * r->h, '\0');
  size_t n = g.size();
  for (size_t i = 0; i < n; i++) {
    const uint8_t* s = r->px + i * 4;
    unsigned a = s[3];
    unsigned c[3];
    for (int k = 0; k < 3; k++) {
      // Straight red 200 at alpha 128 becomes 200 * 128 / 255 = 100, and white adds 127 to each
      // channel: (227, 127, 127).
      unsigned pre = r->premul ? s[k] : s[k] * a / 255;
      c[k] = pre + (255 - a);  // over white
    }
    // The weights sum to 1000, so white stays 255. The pixel above gives 156900 / 1000 = 156,
    // rounded down.
    g[i] = static_cast<char>((299 * c[0] + 587 * c[1] + 114 * c[2]) / 1000);
  }
  return g;
}

}  // namespace zarn::image
