#pragma once
// The image object of the native module "image" and the helpers its members share.
#include <atomic>
#include <string>
#include <string_view>

#include "modules/image/codec.h"
#include "modules/image/raster.h"
#include "value/cell.h"
#include "value/native.h"

namespace zarn::image {

// Opens libqrencode ahead of its first call: the loader's message when it cannot, else "".
std::string OpenQrLibrary();
// The same for zxing-cpp, which reads QR codes, and for libexif (JPEG orientation).
std::string OpenBarcodeLibrary();
std::string OpenExifLibrary();

// An opened (or empty) image: the current raster and the format name. Members replace the
// raster pointer as a whole, so a reader on another thread sees the old or the new image.
class ImgFile final : public Cell {
 public:
  ImgFile() : Cell(Kind::Native, CapLocalProps) {}
  std::string_view GetName() const override { return "image.img"; }
  const PropertyTable* GetLocalProperties() const override;

  // Plain words to the collector; atomic so that concurrent scripts race only on which
  // image wins.
  std::atomic<Raster*> raster{nullptr};
  std::atomic<String*> format{nullptr};
};

// Reads a whole file; false with the platform's text ("open PATH: reason") on failure, and
// `opened` telling whether the failure came after the file was opened.
bool ReadFile(const std::string& path, std::string& out, std::string& err, bool& opened);

// Decodes a file's bytes and, for JPEG, applies the EXIF orientation.
Raster* DecodeOriented(std::string_view data, std::string& format, std::string& err);

// The QR-code members of the module.
Value QrcodeEncode(Args args, Context* ctx);
Value QrcodeDecode(Args args, Context* ctx);

// Shared message of sizes over the raster limits.
inline constexpr std::string_view kTooLarge = "图像尺寸超出限制:";

}  // namespace zarn::image
