// zxing-cpp, opened on the first QR code read. Its interface is C++: the two functions the
// reader calls are defined here under their own names and forward to the library's, looked
// up by their mangled names. The rest of what the reader uses is inline in the headers.
#include <ZXing/ReadBarcode.h>

#include <string>

#include "modules/image/image.h"
#include "util/lazy_library.h"

ZARN_LAZY_LIBRARY(ZXingLib, "libZXing.so.2")

std::string zarn::image::OpenBarcodeLibrary() { return OpenLazyLibrary(ZXingLibSoname); }

ZXing::Result ZXing::ReadBarcode(const ImageView& image, const DecodeHints& hints) {
  using Fn = Result (*)(const ImageView&, const DecodeHints&);
  static const Fn real =
      reinterpret_cast<Fn>(::zarn::LazySymbol(ZXingLib(), "_ZN5ZXing11ReadBarcodeERKNS_9ImageViewERKNS_11DecodeHintsE"));
  return real(image, hints);
}

// A member function takes its object as the first argument in the C++ ABI.
const ZXing::ByteArray& ZXing::Result::bytes() const {
  using Fn = const ByteArray& (*)(const Result*);
  static const Fn real = reinterpret_cast<Fn>(::zarn::LazySymbol(ZXingLib(), "_ZNK5ZXing6Result5bytesEv"));
  return real(this);
}
