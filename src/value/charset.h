#pragma once
// Chinese character sets for buffers and byte streams: GBK, GB18030 and HZ-GB2312 to and
// from UTF-8, whole or streaming (ICU converters). Unmappable or malformed input is an
// error, never silently replaced.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "value/stream.h"

namespace zarn {

enum class Charset { None, Gbk, Gb18030, HzGb2312 };

// The charset a lower-case name selects: "gbk", "gb18030", "gb2312" (HZ-GB2312); None else.
Charset CharsetByName(std::string_view lowerName);

// Decodes all of `in` into UTF-8; on failure returns false with the converter's error.
bool DecodeCharset(Charset cs, std::string_view in, std::string& out, std::string& error);
// Encodes UTF-8 text into cs, writing it to w through 4096-byte chunks. Returns the bytes of
// the text consumed, or nothing when a character cannot be represented or a write failed
// (what was converted before it has been written).
std::optional<size_t> EncodeCharsetTo(Charset cs, std::string_view utf8, ByteWriter* w);

// A reader that decodes cs from `src` into UTF-8 as it is read. `owner` keeps src's object
// alive. The result lives in collected memory and closes its converter when collected.
ByteReader* NewDecodingReader(Charset cs, ByteReader* src, Value owner);

namespace codec {
// Lower-case hexadecimal, two digits per byte.
std::string HexEncode(std::string_view in);
// Hexadecimal of either case; an odd length or a bad digit fails with a message.
bool HexDecode(std::string_view in, std::string& out, std::string& error);
// Standard Base64 with padding.
std::string Base64Encode(std::string_view in);
bool Base64Decode(std::string_view in, std::string& out, std::string& error);
}  // namespace codec

// ASCII lower case of a name.
std::string LowerAscii(std::string_view s);

}  // namespace zarn
