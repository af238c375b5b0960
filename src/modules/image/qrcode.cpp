// QR codes: encoding through libqrencode and drawing as a two-colour PNG; reading through
// zxing-cpp on a grey copy of any image the decoders know.
#include <ZXing/ReadBarcode.h>
#include <qrencode.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "modules/image/image.h"
#include "value/buffer.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/protocol.h"
#include "value/stream.h"

namespace zarn::image {

namespace {

// Turns a script's options object into a QR code PNG, and an image's bytes back into the content
// of the code it shows. Encoding reads the options through JSON into one record, checks them, lets
// the library lay out the modules, copies these into a bordered bitmap of one byte per module,
// scales that to the requested side and writes a two-entry palette image. Decoding drains a
// reader, decodes the picture and scans its grey copy. Each direction opens its library once and
// must do so before its first call into it.
constexpr std::string_view kEmptyContent = "content不能为空";
constexpr std::string_view kLevelRange = "level范围在0-3之间";
constexpr std::string_view kSizeRange = "size不能小于0";
constexpr std::string_view kTooLong = "content too long to encode";
constexpr std::string_view kNoCode = "qrcode: no QR code found in the image";
// Light modules added on each side unless disableBorder is set: a 21-module code becomes 21 + 2 *
// 4 = 29 wide.
constexpr int kQuietZone = 4;

// The options record; absent keys stay zero, empty or false.
struct Qrcode {
  std::string content;
  int64_t level = 0, size = 0, versionNumber = 0;
  std::vector<int> foregroundColor, backgroundColor;
  bool disableBorder = false;
};

// The member under `key`: the exact name first, else the first that matches without
// regard to ASCII case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  // Objects iterate in key order, so among keys that differ only in case the one sorting first
  // wins: CONTENT before Content.
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    const std::string& k = i.key();
    if (k.size() == key.size() &&
        std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return &*i;
    }
  }
  return nullptr;
}

// Does not return, so callers carry on after a check as if the kind were right.
[[noreturn]] void Mismatch(std::string_view what, std::string_view key, Context* ctx) {
  ThrowError("Error", "json: cannot unmarshal " + std::string(what) + " into the field \"" + std::string(key) + "\"", ctx);
}

std::string_view JsonKind(const nlohmann::json& j) {
  if (j.is_string()) return "string";
  if (j.is_number()) return "number";
  if (j.is_boolean()) return "bool";
  if (j.is_array()) return "array";
  // Null would land here too; each caller deals with it first.
  return "object";
}

int64_t IntMember(const nlohmann::json& j, std::string_view key, Context* ctx) {
  if (j.is_null()) return 0;
  if (!j.is_number()) Mismatch(JsonKind(j), key, ctx);
  if (j.is_number_integer()) return j.get<int64_t>();
  double d = j.get<double>();
  // A whole number written as a float passes (3.0, 1e2), 2.5 does not. The bound lies just under
  // 2^53, up to which a double holds every integer exactly, so the cast loses nothing.
  if (d != std::trunc(d) || std::fabs(d) > 9.0e15) Mismatch("number " + j.dump(), key, ctx);
  return static_cast<int64_t>(d);
}

// Elements go through IntMember, so a null element counts as 0. The length is not checked here:
// PickColor decides whether the list is used.
std::vector<int> ColorMember(const nlohmann::json& j, std::string_view key, Context* ctx) {
  std::vector<int> out;
  if (j.is_null()) return out;
  if (!j.is_array()) Mismatch(JsonKind(j), key, ctx);
  for (const auto& e : j) {
    int64_t v = IntMember(e, key, ctx);
    if (v < 0 || v > 255) Mismatch("number " + e.dump(), key, ctx);
    out.push_back(static_cast<int>(v));
  }
  return out;
}

// The value is written out as JSON text and parsed again, so the checks below meet JSON kinds
// only. Null options give a record of defaults, which the encoder then refuses for its empty
// content.
Qrcode ReadOptions(Value v, Context* ctx) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(JsToJson(v));
  } catch (const nlohmann::json::exception& e) {
    ThrowError("Error", e.what(), ctx);
  }
  Qrcode q;
  if (j.is_null()) return q;
  if (!j.is_object()) ThrowError("Error", "json: cannot unmarshal " + std::string(JsonKind(j)) + " into the options", ctx);
  if (const auto* m = Member(j, "content")) {
    if (m->is_string()) {
      q.content = m->get<std::string>();
    } else if (!m->is_null()) {
      Mismatch(JsonKind(*m), "content", ctx);
    }
  }
  if (const auto* m = Member(j, "level")) q.level = IntMember(*m, "level", ctx);
  if (const auto* m = Member(j, "size")) q.size = IntMember(*m, "size", ctx);
  if (const auto* m = Member(j, "versionNumber")) q.versionNumber = IntMember(*m, "versionNumber", ctx);
  if (const auto* m = Member(j, "foregroundColor")) q.foregroundColor = ColorMember(*m, "foregroundColor", ctx);
  if (const auto* m = Member(j, "backgroundColor")) q.backgroundColor = ColorMember(*m, "backgroundColor", ctx);
  if (const auto* m = Member(j, "disableBorder")) {
    if (m->is_boolean()) {
      q.disableBorder = m->get<bool>();
    } else if (!m->is_null()) {
      Mismatch(JsonKind(*m), "disableBorder", ctx);
    }
  }
  return q;
}

// On entry out holds the default colour. A list of fewer than four entries leaves it as it is, so
// {255, 0, 0} changes nothing while {255, 0, 0, 255} gives opaque red; entries past the fourth are
// ignored.
void PickColor(const std::vector<int>& list, uint8_t out[4]) {
  if (list.size() < 4) return;
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(list[i]);
}

}  // namespace

Value QrcodeEncode(Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  Qrcode q = ReadOptions(args[0], ctx);
  if (q.content.empty()) ThrowError("Error", kEmptyContent, ctx);
  if (q.level < 0 || q.level > 3) ThrowError("Error", kLevelRange, ctx);
  // An absent size reads as zero and is refused here, so the caller has to give one.
  if (q.size <= 0) ThrowError("Error", kSizeRange, ctx);
  // The outcome of the first open is kept: a failure is reported again on later calls without
  // another try.
  static const std::string missing = OpenQrLibrary();
  if (!missing.empty()) ThrowError("Error", missing, ctx);
  // Indexed by level, which the check above keeps in 0-3.
  static constexpr QRecLevel kLevels[] = {QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
  // The version always follows from the content and the level; versionNumber is not used.
  QRcode* code = q.content.find('\0') == std::string::npos
                     ? QRcode_encodeString(q.content.c_str(), 0, kLevels[q.level], QR_MODE_8, 1)
                     : QRcode_encodeData(static_cast<int>(q.content.size()),
                                         reinterpret_cast<const unsigned char*>(q.content.data()), 0, kLevels[q.level]);
  // Content with a NUL byte took the call with an explicit length, because a C string would end at
  // that byte. Both calls return null on failure and leave the reason in errno.
  if (!code) {
    // Saved at once, since building the message could change errno.
    int e = errno;
    ThrowError("Error", e == ERANGE ? std::string(kTooLong) : std::string(std::strerror(e)), ctx);
  }
  int modules = code->width;
  int border = q.disableBorder ? 0 : kQuietZone;
  int real = modules + 2 * border;
  // Starts out all light, so the border needs no drawing.
  std::vector<uint8_t> bitmap(static_cast<size_t>(real) * real, 0);
  for (int y = 0; y < modules; y++) {
    for (int x = 0; x < modules; x++) {
      // Only the lowest bit of a libqrencode module byte tells dark (1) from light (0); the others
      // describe the module's role.
      bitmap[static_cast<size_t>(y + border) * real + x + border] = code->data[y * modules + x] & 1;
    }
  }
  // Released before the size check below, which may throw.
  QRcode_free(code);
  // No image is smaller than one pixel per module: size 10 with a bordered 29-module code gives
  // 29x29.
  int64_t size = std::max<int64_t>(q.size, real);
  if (!SizeAllowed(size, size)) {
    ThrowError("Error", std::string(kTooLarge) + "image too large: " + std::to_string(size) + "x" + std::to_string(size), ctx);
  }
  // Each pixel takes the colour of the module under it (nearest module, no smoothing).
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size);
  double perPixel = static_cast<double>(real) / static_cast<double>(size);
  std::vector<int> column(size);
  // The module column of each pixel is worked out once and reused for every row. With real 29 and
  // size 100, perPixel is 0.29 and pixel 50 falls in module 14; min keeps a rounding error from
  // stepping past the last module.
  for (int64_t x = 0; x < size; x++) column[x] = std::min(real - 1, static_cast<int>(x * perPixel));
  for (int64_t y = 0; y < size; y++) {
    const uint8_t* src = &bitmap[static_cast<size_t>(std::min(real - 1, static_cast<int>(y * perPixel))) * real];
    uint8_t* dst = &pixels[static_cast<size_t>(y) * size];
    for (int64_t x = 0; x < size; x++) dst[x] = src[column[x]];
  }
  uint8_t fg[4] = {0, 0, 0, 255}, bg[4] = {255, 255, 255, 255};
  PickColor(q.foregroundColor, fg);
  PickColor(q.backgroundColor, bg);
  std::string png, err;
  // bg goes ahead of fg because pixel value 0 is a light module and 1 a dark one.
  if (!EncodePalettedPng(static_cast<int>(size), static_cast<int>(size), pixels.data(), bg, fg, png, err)) {
    ThrowError("Error", err, ctx);
  }
  return NewBuffer(png);
}

Value QrcodeDecode(Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  ByteReader* reader = ToReader(args[0], ctx);
  std::string data = ReadAll(reader, ctx);
  std::string format, err;
  Raster* r = Decode(data, format, err);
  if (!r) ThrowError("Error", err, ctx);
  // A raster without pixels has nothing to scan and may have a null px.
  if (r->w == 0 || r->h == 0) ThrowError("Error", kNoCode, ctx);
  static const std::string missing = OpenBarcodeLibrary();
  if (!missing.empty()) ThrowError("Error", missing, ctx);
  std::string grey = Grey(r);
  // The view borrows the bytes of grey, one per pixel, so grey must outlive the scan.
  ZXing::ImageView view(reinterpret_cast<const uint8_t*>(grey.data()), r->w, r->h, ZXing::ImageFormat::Lum);
  ZXing::DecodeHints hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode).setTryHarder(true).setTryRotate(true);
  // Made only from the reader's result: an empty Result would call the library's
  // constructor of its content from here too.
  std::optional<ZXing::Result> found;
  try {
    found.emplace(ZXing::ReadBarcode(view, hints));
  } catch (const std::exception&) {
    // The reader throws on images it cannot take (a 1x1 grid, say): no code there.
  }
  if (!found || !found->isValid()) ThrowError("Error", kNoCode, ctx);
  // The code's bytes as they are: no guessing of a legacy character set.
  const ZXing::ByteArray& bytes = found->bytes();
  // Copied out while found, which holds the bytes, is still alive.
  return String::New(std::string(bytes.begin(), bytes.end()));
}

}  // namespace zarn::image
