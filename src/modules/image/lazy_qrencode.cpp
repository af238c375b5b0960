// libqrencode, opened on the first QR code made.
#include <qrencode.h>

#include <string>

#include "util/lazy_library.h"

namespace {
constexpr const char* kQr = "libqrencode.so.4";
}

ZARN_LAZY_LIBRARY(Qr, kQr)

namespace zarn::image {
std::string OpenQrLibrary() { return OpenLazyLibrary(kQr); }
}  // namespace zarn::image

ZARN_LAZY(Qr, QRcode *, QRcode_encodeData, (int size, const unsigned char *data, int version, QRecLevel level), (size, data, version, level))
ZARN_LAZY(Qr, QRcode *, QRcode_encodeString, (const char *string, int version, QRecLevel level, QRencodeMode hint, int casesensitive), (string, version, level, hint, casesensitive))
ZARN_LAZY(Qr, void, QRcode_free, (QRcode *qrcode), (qrcode))
