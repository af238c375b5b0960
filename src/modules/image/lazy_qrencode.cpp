// libqrencode, opened on the first QR code made.
#include <qrencode.h>

#include <string>

#include "modules/image/image.h"
#include "util/lazy_library.h"

// Gives the QR encoder its three libqrencode entry points through lazy forwarders tied to one
// soname; OpenQrLibrary returns an empty string on success, and the encoder checks it before the
// first forwarded call.
ZARN_LAZY_LIBRARY(Qr, "libqrencode.so.4")

std::string zarn::image::OpenQrLibrary() { return OpenLazyLibrary(QrSoname); }

ZARN_LAZY(Qr, QRcode *, QRcode_encodeData, (int size, const unsigned char *data, int version, QRecLevel level),
          (size, data, version, level))
ZARN_LAZY(Qr, QRcode *, QRcode_encodeString,
          (const char *string, int version, QRecLevel level, QRencodeMode hint, int casesensitive),
          (string, version, level, hint, casesensitive))
ZARN_LAZY(Qr, void, QRcode_free, (QRcode * qrcode), (qrcode))
