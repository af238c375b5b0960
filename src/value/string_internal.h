#pragma once
// Private helpers of the text methods: UTF-8 stepping, the argument rules shared by the
// methods, and the method bodies the table in string_methods.cpp refers to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/string.h"

namespace zarn::strings {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at s[i]. A byte that does not start a valid sequence (overlong
// forms, surrogates and values past U+10FFFF included) is U+FFFD with length 1.
inline char32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t n = s.size() - i;
  unsigned char c = p[0];
  if (c < 0x80) {
    *len = 1;
    return c;
  }
  *len = 1;
  if (c < 0xC2 || c > 0xF4) return kReplacement;
  if (c < 0xE0) {
    if (n < 2 || (p[1] & 0xC0) != 0x80) return kReplacement;
    *len = 2;
    return (char32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
  }
  if (c < 0xF0) {
    if (n < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return kReplacement;
    if (c == 0xE0 && p[1] < 0xA0) return kReplacement;  // overlong
    if (c == 0xED && p[1] >= 0xA0) return kReplacement;  // surrogate
    *len = 3;
    return (char32_t(c & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  }
  if (n < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
    return kReplacement;
  if (c == 0xF0 && p[1] < 0x90) return kReplacement;
  if (c == 0xF4 && p[1] >= 0x90) return kReplacement;
  *len = 4;
  return (char32_t(c & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
         (p[3] & 0x3F);
}

// The start of the code point that ends just before byte `end` (end > 0), as Go's
// DecodeLastRune reads it: at most four bytes back, else the one byte alone.
inline size_t LastRuneStart(std::string_view s, size_t end) {
  size_t lim = end >= 4 ? end - 4 : 0;
  size_t start = end - 1;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
  size_t len = 0;
  DecodeRune(s, start, &len);
  return start + len == end ? start : end - 1;
}

inline void AppendRune(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Number of code points (each invalid byte counts as one).
size_t CountRunes(const String* s);
size_t CountRunes(std::string_view s);

// Calls f(byteIndex, codePoint, byteLength) for every code point, in order.
template <class F>
void ForEachRune(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t c = DecodeRune(s, i, &len);
    f(i, c, len);
    i += len;
  }
}

bool IsWhiteSpace(char32_t c);

// Byte search (memmem): position of needle in hay from `from`, or npos.
size_t Find(std::string_view hay, std::string_view needle, size_t from = 0);
size_t FindLast(std::string_view hay, std::string_view needle);

// A one-character String of a code point (ASCII ones are shared).
String* RuneString(char32_t c);

// Argument rules of the methods.
inline void Need(Args a, size_t n, Context* ctx) {
  if (a.size() < n) ThrowError("Error", kArgError, ctx);
}
inline String* Text(Value v, Context* ctx) { return ToString(v, ctx); }
// "numeric or 0": the number form of a value that has one, truncated; 0 for the others.
int64_t NumericOr0(Value v);
// "a Number or 0".
inline int64_t NumberOr0(Value v) { return v.IsNumber() ? TruncInt64(v.AsNumber()) : 0; }

inline Value Str(std::string_view s) { return String::New(s); }
inline String* Self(Value v) { return v.AsString(); }

// Calls a predicate on one code point through the engine; true only for the Boolean true.
bool Holds(Context* ctx, Value fn, char32_t c);
inline bool IsScriptFunction(Value v) { return IsKind(v, Kind::Function); }

// An Array of texts.
Value TextList(const GcVector<Value>& items);

// Method bodies (search, comparison and positions).
Value strCompare(Value self, Args a, Context* ctx);
Value strCount(Value self, Args a, Context* ctx);
Value strStartsWith(Value self, Args a, Context* ctx);
Value strEndsWith(Value self, Args a, Context* ctx);
Value strEndsWithAny(Value self, Args a, Context* ctx);
Value strStartsWithAny(Value self, Args a, Context* ctx);
Value strEqualFold(Value self, Args a, Context* ctx);
Value strIncludes(Value self, Args a, Context* ctx);
Value strIncludesAny(Value self, Args a, Context* ctx);
Value strIndexFunc(Value self, Args a, Context* ctx);
Value strIndexAny(Value self, Args a, Context* ctx);
Value strIndexOf(Value self, Args a, Context* ctx);
Value strIndexOffset(Value self, Args a, Context* ctx);
Value strLastIndexFunc(Value self, Args a, Context* ctx);
Value strLastIndexAny(Value self, Args a, Context* ctx);
Value strLastIndexOf(Value self, Args a, Context* ctx);
Value strRepeat(Value self, Args a, Context* ctx);
Value strReverse(Value self, Args a, Context* ctx);
Value strCharAt(Value self, Args a, Context* ctx);
Value strCharCodeAt(Value self, Args a, Context* ctx);
Value strMatch(Value self, Args a, Context* ctx);
Value strSlice(Value self, Args a, Context* ctx);

// Case, padding, trimming, cutting and splitting.
Value strAfter(Value self, Args a, Context* ctx);
Value strAfterLast(Value self, Args a, Context* ctx);
Value strBefore(Value self, Args a, Context* ctx);
Value strBeforeLast(Value self, Args a, Context* ctx);
Value strCamelCase(Value self, Args a, Context* ctx);
Value strKebabCase(Value self, Args a, Context* ctx);
Value strSnakeCase(Value self, Args a, Context* ctx);
Value strFields(Value self, Args a, Context* ctx);
Value strFieldsFunc(Value self, Args a, Context* ctx);
Value strRemoveNonPrintable(Value self, Args a, Context* ctx);
Value strLowerFirst(Value self, Args a, Context* ctx);
Value strToLower(Value self, Args a, Context* ctx);
Value strUpperFirst(Value self, Args a, Context* ctx);
Value strToUpper(Value self, Args a, Context* ctx);
Value strIsBlank(Value self, Args a, Context* ctx);
Value strIsNotBlank(Value self, Args a, Context* ctx);
Value strSubstring(Value self, Args a, Context* ctx);
Value strSubInBetween(Value self, Args a, Context* ctx);
Value strPad(Value self, Args a, Context* ctx);
Value strPadEnd(Value self, Args a, Context* ctx);
Value strPadStart(Value self, Args a, Context* ctx);
Value strReplace(Value self, Args a, Context* ctx);
Value strSplit(Value self, Args a, Context* ctx);
Value strSplitAfter(Value self, Args a, Context* ctx);
Value strSplitEx(Value self, Args a, Context* ctx);
Value strTrim(Value self, Args a, Context* ctx);
Value strTrimStart(Value self, Args a, Context* ctx);
Value strTrimEnd(Value self, Args a, Context* ctx);

// The words of the camel/kebab/snake splitter (exposed for tests).
std::vector<std::string> SplitWords(std::string_view s);

}  // namespace zarn::strings
