// The method table of texts and the shared helpers of its methods; the conversion methods
// (length, parseNumber, toBuffer, encodeURI, decodeURI) live here too.
#include <array>
#include <cstring>

#include "util/base64.h"
#include "util/startup.h"
#include "value/array.h"
#include "value/buffer.h"
#include "value/hooks.h"
#include "value/number.h"
#include "value/string_internal.h"

namespace zarn::strings {

// Steps by eight bytes while the text is ASCII and by one code point otherwise. For eight ASCII
// letters followed by é (10 bytes) the first round sets i and n to 8; DecodeRune then reports
// length 2, so i ends at 10 and n at 9.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time.
    uint64_t w;
    // The bound is tested before the memcpy, which would otherwise read past the end. The mask
    // picks the top bit of each byte; if one is set, this round takes a single character and the
    // next round tries the eight-byte test again from there.
    if (i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ull) == 0)) {
      i += 8;
      n += 8;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      i++;
    } else {
      size_t len;
      DecodeRune(s, i, &len);
      i += len;
    }
    n++;
  }
  return n;
}

// ASCII text has as many code points as bytes, so the scan is skipped.
size_t CountRunes(const String* s) { return s->IsAscii() ? s->size() : CountRunes(s->view()); }

// U+0085 and U+00A0 need their own cases because they lie above the ASCII test. The zero-width
// space U+200B comes right after the last range and does not count as white space here.
bool IsWhiteSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The first test keeps hay.size() - from from wrapping around. An empty needle is found at from
// itself, even at the very end. A hit is measured from the start of hay: Find("abcabc", "c", 3)
// gives 5, not 2.
size_t Find(std::string_view hay, std::string_view needle, size_t from) {
  if (from > hay.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  if (needle.size() == 1) {
    const void* c = std::memchr(hay.data() + from, static_cast<unsigned char>(needle[0]), hay.size() - from);
    return c ? static_cast<size_t>(static_cast<const char*>(c) - hay.data()) : std::string_view::npos;
  }
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

size_t FindLast(std::string_view hay, std::string_view needle) { return hay.rfind(needle); }

// The table is filled once, on the first call, with interned strings, so repeated requests for one
// ASCII character give the same cell. Other code points get a new String per call.
String* RuneString(char32_t c) {
  static std::array<String*, 128>* ascii = [] {
    auto* a = GcNew<std::array<String*, 128>>();
    for (int i = 0; i < 128; i++) {
      char ch = static_cast<char>(i);
      (*a)[i] = Intern(std::string_view(&ch, 1));
    }
    return a;
  }();
  if (c < 128) return (*ascii)[c];
  std::string s;
  AppendRune(s, c);
  return String::New(s);
}

// Cells that carry CapNumber, texts among them, go through their own ToNumber(). That is the
// difference from NumberOr0, where they count as 0.
int64_t NumericOr0(Value v) {
  if (v.IsNumber()) return TruncInt64(v.AsNumber());
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  if (v.IsNull()) return 0;
  if (v.IsCell() && v.AsCell()->Has(CapNumber)) return TruncInt64(v.AsCell()->ToNumber());
  return 0;
}

// The predicate receives the character as a one-character text, not as a number. A result that is
// merely truthy, such as 1, is no match.
bool Holds(Context* ctx, Value fn, char32_t c) {
  Value arg = RuneString(c);
  Value r = RunFunction(ctx, fn, Args(&arg, 1));
  return r.IsTrue();
}

// If NativeToArray gives no array, the script sees null instead of a Value around a null pointer.
Value TextList(const GcVector<Value>& items) {
  Array* a = NativeToArray(items);
  return a ? Value(a) : Value::Null();
}

namespace {

// Counts code points: "é" has length 1 although its size() is 2. The result is therefore no bound
// for the byte positions that indexOf and slice work with.
Value strLength(Value self, Context*) { return Value::Number(static_cast<double>(CountRunes(Self(self)))); }

// Empty text gives NaN here, while String::ToNumber() gives 0 for it.
Value strParseNumber(Value self, Args, Context*) {
  String* s = Self(self);
  if (s->empty()) return NewNaN();
  return Value::Number(ParseNumberText(s->view()));
}

int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whole pairs are decoded first, so a bad digit among them is reported before an odd length. "4a6"
// decodes 4a and then fails on the single 6 with the odd-length error. After a failure out may be
// partly filled and must not be used.
bool DecodeHex(std::string_view in, std::string& out, std::string& err) {
  out.resize(in.size() / 2);
  for (size_t i = 0; i + 1 < in.size(); i += 2) {
    int h = HexDigit(in[i]), l = HexDigit(in[i + 1]);
    if (h < 0 || l < 0) {
      // Picks the first bad digit of the pair: for "4g" that is g, reported as U+0067.
      size_t bad = h < 0 ? i : i + 1;
      err = "encoding/hex: invalid byte: U+00" + std::string(1, "0123456789ABCDEF"[static_cast<unsigned char>(in[bad]) >> 4]) +
            std::string(1, "0123456789ABCDEF"[in[bad] & 15]);
      return false;
    }
    out[i / 2] = static_cast<char>((h << 4) | l);
  }
  if (in.size() % 2) {
    if (HexDigit(in.back()) < 0) {
      err = "encoding/hex: invalid byte at the end";
      return false;
    }
    err = "encoding/hex: odd length hex string";
    return false;
  }
  return true;
}

// Standard Base64 with required padding; CR and LF are skipped.
bool DecodeBase64(std::string_view in, std::string& out, std::string& err) {
  out.clear();
  base64::Error e;
  if (base64::DecodeTo(out, in, {.skipLineBreaks = true}, &e)) return true;
  err = "illegal base64 data at input byte " + std::to_string(e.at);
  return false;
}

// The encoding name is matched exactly, so "HEX", like an unknown name or no argument, takes the
// bytes of the text as they are.
Value strToBuffer(Value self, Args a, Context* ctx) {
  String* s = Self(self);
  std::string_view enc;
  if (!a.empty()) enc = ToString(a[0], nullptr)->view();
  std::string bytes, err;
  bool ok = true;
  if (enc == "base64") {
    ok = DecodeBase64(s->view(), bytes, err);
  } else if (enc == "hex") {
    ok = DecodeHex(s->view(), bytes, err);
  } else {
    bytes = s->str();
  }
  if (!ok) ThrowError("Error", err, ctx);
  Buffer* b = NativeToBuffer(bytes);
  if (!b) ThrowError("Error", "buffer unavailable", ctx);
  return b;
}

// Works byte by byte, so é becomes %C3%A9. A space becomes + and a real + becomes %2B, which lets
// decodeURI tell the two apart.
Value strEncodeURI(Value self, Args, Context*) {
  std::string_view s = Self(self)->view();
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return Str(out);
}

// Escapes are turned back into bytes without a UTF-8 check: "%FF" gives a text holding the single
// byte 0xFF.
Value strDecodeURI(Value self, Args, Context*) {
  std::string_view s = Self(self)->view();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A digit missing at the end of the text counts as a bad one. The substr below stops at the
      // end as well, so "%4" is quoted in the error just as it stands.
      int h = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
      int l = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
      if (h < 0 || l < 0) {
        std::string_view bad = s.substr(i, 3);
        ThrowError("Error", "invalid URL escape \"" + std::string(bad) + "\"", nullptr);
      }
      out.push_back(static_cast<char>((h << 4) | l));
      // Together with the loop's own i++ this passes the three bytes of the escape.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return Str(out);
}

// The order of these calls is the key order of the table, so an entry put in the middle moves
// those after it, and the count of 55 given in string.h has to follow. Only length is a getter;
// the rest are methods.
PropertyTable* BuildStringProperties() {
  auto* t = GcNew<PropertyTable>();
  t->methodsKeepNoContext = true;
  t->AddGetter("length", &strLength);
  t->AddMethod("after", &strAfter);
  t->AddMethod("afterLast", &strAfterLast);
  t->AddMethod("before", &strBefore);
  t->AddMethod("beforeLast", &strBeforeLast);
  t->AddMethod("camelCase", &strCamelCase);
  t->AddMethod("kebabCase", &strKebabCase);
  t->AddMethod("snakeCase", &strSnakeCase);
  t->AddMethod("compare", &strCompare);
  t->AddMethod("count", &strCount);
  t->AddMethod("startsWith", &strStartsWith);
  t->AddMethod("endsWith", &strEndsWith);
  t->AddMethod("endsWithAny", &strEndsWithAny);
  t->AddMethod("startsWithAny", &strStartsWithAny);
  t->AddMethod("equalFold", &strEqualFold);
  t->AddMethod("fields", &strFields);
  t->AddMethod("fieldsFunc", &strFieldsFunc);
  t->AddMethod("includes", &strIncludes);
  t->AddMethod("includesAny", &strIncludesAny);
  t->AddMethod("indexFunc", &strIndexFunc);
  t->AddMethod("indexAny", &strIndexAny);
  t->AddMethod("indexOf", &strIndexOf);
  t->AddMethod("indexOffset", &strIndexOffset);
  t->AddMethod("lastIndexFunc", &strLastIndexFunc);
  t->AddMethod("lastIndexAny", &strLastIndexAny);
  t->AddMethod("lastIndexOf", &strLastIndexOf);
  t->AddMethod("repeat", &strRepeat);
  t->AddMethod("parseNumber", &strParseNumber);
  t->AddMethod("removeNonPrintable", &strRemoveNonPrintable);
  t->AddMethod("reverse", &strReverse);
  t->AddMethod("lowerFirst", &strLowerFirst);
  t->AddMethod("toLower", &strToLower);
  t->AddMethod("upperFirst", &strUpperFirst);
  t->AddMethod("toUpper", &strToUpper);
  t->AddMethod("isBlank", &strIsBlank);
  t->AddMethod("isNotBlank", &strIsNotBlank);
  t->AddMethod("substring", &strSubstring);
  t->AddMethod("subInBetween", &strSubInBetween);
  t->AddMethod("pad", &strPad);
  t->AddMethod("padEnd", &strPadEnd);
  t->AddMethod("padStart", &strPadStart);
  t->AddMethod("charAt", &strCharAt);
  t->AddMethod("charCodeAt", &strCharCodeAt);
  t->AddMethod("replace", &strReplace);
  t->AddMethod("split", &strSplit);
  t->AddMethod("splitAfter", &strSplitAfter);
  t->AddMethod("splitEx", &strSplitEx);
  t->AddMethod("trim", &strTrim);
  t->AddMethod("trimStart", &strTrimStart);
  t->AddMethod("trimEnd", &strTrimEnd);
  t->AddMethod("decodeURI", &strDecodeURI);
  t->AddMethod("encodeURI", &strEncodeURI);
  t->AddMethod("match", &strMatch);
  t->AddMethod("slice", &strSlice);
  t->AddMethod("toBuffer", &strToBuffer);
  return t;
}

}  // namespace
}  // namespace zarn::strings

namespace zarn {

// The local static is built by the first caller, and C++ makes concurrent first callers wait for
// it. All texts share this one table.
const PropertyTable* StringProperties() {
  static PropertyTable* table = strings::BuildStringProperties();
  return table;
}

const PropertyTable* String::GetLocalProperties() const { return StringProperties(); }

// Has the table built at startup, not at the first property lookup.
ZARN_STARTUP(Values, 6) { StringProperties(); }

}  // namespace zarn
