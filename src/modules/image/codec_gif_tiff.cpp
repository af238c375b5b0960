// GIF (first frame, through giflib's record interface so that only that frame is held) and
// TIFF (through libtiff's RGBA reader, with its errors caught per handle and its single
// allocations bounded). Neither library jumps out of a call: failures come back as codes.
#include <gif_lib.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "modules/image/codec.h"

namespace zarn::image {

namespace {

// Turns GIF or TIFF bytes held in memory into a raster, each through its own library but over one
// shared cursor. The decoder puts that cursor on its stack and hands the library its address, and
// the callbacks advance the position as the library asks for bytes, so the library handle must be
// closed before the decoder returns. Errors take two routes: giflib's codes are turned into text
// by GifError, while libtiff's messages are formatted into the cursor's own buffer and copied out
// afterwards. Both decoders return nullptr with err set on failure.
struct MemIn {
  const unsigned char* data;
  size_t size, pos;
  char err[256];
};

// Only this callback moves pos in a GIF decode, and by no more than what is left, so the
// subtraction cannot wrap. At the end of the data it returns a short count, which giflib reports
// as a read error.
int GifRead(GifFileType* g, GifByteType* buf, int len) {
  auto* in = static_cast<MemIn*>(g->UserData);
  size_t n = std::min(static_cast<size_t>(len < 0 ? 0 : len), in->size - in->pos);
  std::memcpy(buf, in->data + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

std::string GifError(int code) {
  const char* s = GifErrorString(code);
  return std::string("gif: ") + (s ? s : "decoding failed");
}

}  // namespace

Raster* DecodeGif(std::string_view data, std::string& err) {
  MemIn in{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0, {}};
  int code = 0;
  GifFileType* g = DGifOpen(&in, GifRead, &code);
  if (!g) {
    err = GifError(code);
    return nullptr;
  }
  Raster* out = nullptr;
  // Pixel indices are unsigned bytes, so -1 matches none of them.
  int transparent = -1;
  bool done = false;
  while (!done) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) != GIF_OK) {
      err = GifError(g->Error);
      break;
    }
    if (type == EXTENSION_RECORD_TYPE) {
      int ext = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(g, &ext, &block) != GIF_OK) {
        err = GifError(g->Error);
        break;
      }
      // giflib passes counted blocks: block[0] is the length, bit 0 of block[1] says whether a
      // transparent index exists and block[4] holds it. A later control block replaces the earlier
      // setting, back to -1 if its bit is clear.
      if (ext == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) transparent = (block[1] & 1) ? block[4] : -1;
      bool ok = true;
      // All sub-blocks must be consumed, until giflib sets block to null, before the next record
      // type can be read.
      while (block) {
        if (DGifGetExtensionNext(g, &block) != GIF_OK) {
          err = GifError(g->Error);
          ok = false;
          break;
        }
      }
      if (!ok) break;
    } else if (type == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(g) != GIF_OK) {
        err = GifError(g->Error);
        break;
      }
      int w = g->Image.Width, h = g->Image.Height;
      // A frame's own colour table takes precedence over the file's global one.
      const ColorMapObject* map = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
      if (!map) {
        err = "gif: no color table";
        break;
      }
      if (w <= 0 || h <= 0) {
        err = "gif: invalid size";
        break;
      }
      out = NewRaster(w, h, false, err);
      if (!out) {
        err = "gif: " + err;
        break;
      }
      std::vector<GifByteType> line(static_cast<size_t>(w));
      // Interlaced frames store rows in four passes.
      static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
      int passes = g->Image.Interlace ? 4 : 1;
      bool ok = true;
      for (int p = 0; p < passes && ok; p++) {
        // With 10 interlaced rows the passes fill 0 and 8, then 4, then 2 and 6, then 1, 3, 5, 7
        // and 9. The file delivers rows in that order, so y has to follow it.
        int start = g->Image.Interlace ? kStart[p] : 0, step = g->Image.Interlace ? kStep[p] : 1;
        for (int y = start; y < h; y += step) {
          if (DGifGetLine(g, line.data(), w) != GIF_OK) {
            err = GifError(g->Error);
            ok = false;
            break;
          }
          uint8_t* d = out->At(0, y);
          for (int x = 0; x < w; x++, d += 4) {
            int idx = line[x];
            // The count check also keeps a damaged index from reading past the table: index 5 in a
            // table of 4 colours is skipped.
            if (idx == transparent || idx >= map->ColorCount) continue;  // stays transparent
            d[0] = map->Colors[idx].Red;
            d[1] = map->Colors[idx].Green;
            d[2] = map->Colors[idx].Blue;
            d[3] = 255;
          }
        }
      }
      if (!ok) out = nullptr;
      // Set after a failed row too: the loop ends, out is null by then and err holds the reason.
      done = true;
    } else if (type == TERMINATE_RECORD_TYPE) {
      err = "gif: no image";
      break;
    }
  }
  DGifCloseFile(g, &code);
  return done ? out : nullptr;
}

namespace {

// Clamping pos to size first keeps the subtraction from wrapping; at the end of the data the count
// is 0.
tmsize_t TiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* in = static_cast<MemIn*>(h);
  size_t k = std::min(static_cast<size_t>(n < 0 ? 0 : n), in->size - std::min(in->pos, in->size));
  std::memcpy(buf, in->data + in->pos, k);
  in->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return 0; }
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* in = static_cast<MemIn*>(h);
  // Offsets are unsigned, so a backward seek arrives as a huge number and the addition wraps to
  // the right place: position 100 with offset -8 gives 92.
  uint64_t base = whence == SEEK_CUR ? in->pos : whence == SEEK_END ? in->size : 0;
  uint64_t to = base + off;
  if (to > in->size) to = in->size;  // reads past the end then deliver nothing
  in->pos = static_cast<size_t>(to);
  return to;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<MemIn*>(h)->size; }
// Returning 0 says that no mapping is available, so libtiff reads through TiffRead.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

int TiffError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* in = static_cast<MemIn*>(user);
  // Only the first message is kept, which relies on DecodeTiff starting with a zeroed buffer.
  if (!in->err[0]) {
    char msg[200];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    std::snprintf(in->err, sizeof in->err, "tiff: %s%s%s", module ? module : "", module ? ": " : "", msg);
  }
  // A result of 1 marks the message as handled, so libtiff does not pass it to its global handler.
  return 1;
}
int TiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

Raster* DecodeTiff(std::string_view data, std::string& err) {
  MemIn in{reinterpret_cast<const unsigned char*>(data.data()), data.size(), 0, {}};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffError, &in);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffWarning, &in);
  // Four bytes for each pixel of the largest raster; the cast comes first so that the product is
  // computed in the wider type.
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxPixels) * 4);
  TIFF* tif = TIFFClientOpenExt("memory", "rm", &in, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap, TiffUnmap,
                                opts);
  TIFFOpenOptionsFree(opts);
  if (!tif) {
    err = in.err[0] ? in.err : "tiff: cannot read the header";
    return nullptr;
  }
  uint32_t w = 0, h = 0;
  Raster* out = nullptr;
  // Size checks run before NewRaster, so a header with absurd dimensions costs no pixel memory.
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0) {
    err = "tiff: invalid size";
  } else if (!SizeAllowed(w, h)) {
    err = "tiff: image too large";
  } else if ((out = NewRaster(w, h, true, err)) == nullptr) {
    err = "tiff: " + err;
  } else if (!TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<uint32_t*>(out->px), ORIENTATION_TOPLEFT, 0)) {
    err = in.err[0] ? in.err : "tiff: decoding failed";
    out = nullptr;
  } else {
    // Packed as ABGR words; on a little-endian machine the bytes are R, G, B, A already.
    if constexpr (std::endian::native == std::endian::big) {
      // The word 0xFF332211 lies in memory as FF 33 22 11 here; reversing it gives red 11, green
      // 22, blue 33, alpha FF.
      size_t n = static_cast<size_t>(w) * h;
      for (size_t i = 0; i < n; i++) std::reverse(out->px + i * 4, out->px + i * 4 + 4);
    }
  }
  TIFFClose(tif);
  return out;
}

}  // namespace zarn::image
