// libexif, opened on the first JPEG decoded: its tag tables alone are some twenty pages of
// relocated data that every start would copy.
#include <libexif/exif-data.h>

#include <string>

#include "modules/image/image.h"
#include "util/lazy_library.h"

ZARN_LAZY_LIBRARY(Exif, "libexif.so.12")

std::string zarn::image::OpenExifLibrary() { return OpenLazyLibrary(ExifSoname); }

ZARN_LAZY(Exif, ExifData*, exif_data_new_from_data, (const unsigned char* data, unsigned int size), (data, size))
ZARN_LAZY(Exif, void, exif_data_unref, (ExifData * data), (data))
ZARN_LAZY(Exif, ExifByteOrder, exif_data_get_byte_order, (ExifData * data), (data))
ZARN_LAZY(Exif, ExifEntry*, exif_content_get_entry, (ExifContent * content, ExifTag tag), (content, tag))
ZARN_LAZY(Exif, unsigned char, exif_format_get_size, (ExifFormat format), (format))
ZARN_LAZY(Exif, ExifShort, exif_get_short, (const unsigned char* b, ExifByteOrder order), (b, order))
ZARN_LAZY(Exif, ExifSShort, exif_get_sshort, (const unsigned char* b, ExifByteOrder order), (b, order))
ZARN_LAZY(Exif, ExifLong, exif_get_long, (const unsigned char* b, ExifByteOrder order), (b, order))
ZARN_LAZY(Exif, ExifSLong, exif_get_slong, (const unsigned char* b, ExifByteOrder order), (b, order))
