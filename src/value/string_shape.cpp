// Text methods that make new texts or lists of texts: case, the word splitter behind the
// camel/kebab/snake forms, blank tests, padding, trimming, cutting, replacing, splitting.
#include <unicode/uchar.h>

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>

#include "value/array.h"
#include "value/string_internal.h"

namespace zarn::strings {

namespace {

// Longest text the padding and replacement methods build (1 GiB).
constexpr size_t kMaxResult = size_t{1} << 30;

// Maps every code point through f; ASCII text takes the byte path.
template <class AsciiF, class RuneF>
Value MapRunes(String* s, AsciiF ascii, RuneF rune) {
  std::string_view v = s->view();
  if (s->IsAscii()) {
    // Mapping byte for byte keeps the length, so the result is allocated at its final size and
    // filled in place.
    String* out = String::NewUninitialized(v.size());
    char* p = out->MutableData();
    for (size_t i = 0; i < v.size(); i++) p[i] = ascii(v[i]);
    return out;
  }
  std::string out;
  // A mapped code point may take more or fewer bytes than its source, so this size is a first
  // guess and the string can still grow.
  out.reserve(v.size());
  ForEachRune(v, [&](size_t, char32_t c, size_t) { AppendRune(out, rune(c)); });
  return Str(out);
}

// The cases lie 32 apart: 'A' (65) becomes 'a' (97). Bytes of multibyte UTF-8 characters fall
// outside the tested range and pass unchanged, which lets SplitWords run this over whole words.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
char32_t Lower(char32_t c) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))); }
// ICU's simple mapping turns one code point into exactly one, so U+00DF stays itself here instead
// of becoming two letters.
char32_t Upper(char32_t c) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))); }

// The text with its first code point mapped.
Value MapFirst(Value self, char32_t (*f)(char32_t)) {
  std::string_view v = Self(self)->view();
  // There is no first code point to decode in an empty text.
  if (v.empty()) return self;
  size_t len;
  char32_t c = DecodeRune(v, 0, &len);
  std::string out;
  // The mapped code point takes at most four bytes and replaces at least one, hence the three
  // spare bytes.
  out.reserve(v.size() + 3);
  AppendRune(out, f(c));
  out.append(v.substr(len));
  return Str(out);
}

// Judged by Unicode general category. The ASCII space is the one space let through: U+00A0, tab,
// newline, format characters and unassigned code points all end in the default branch.
bool IsPrintable(char32_t c) {
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER: case U_MODIFIER_LETTER:
    case U_OTHER_LETTER: case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION: case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION: case U_OTHER_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// The empty text counts as white because the loop never runs, so strIsBlank is true for it and
// strIsNotBlank false.
bool AllWhite(String* s) {
  std::string_view v = s->view();
  for (size_t i = 0; i < v.size();) {
    size_t len;
    if (!IsWhiteSpace(DecodeRune(v, i, &len))) return false;
    i += len;
  }
  return true;
}

}  // namespace

// ---- case ---------------------------------------------------------------------------

Value strToLower(Value self, Args, Context*) { return MapRunes(Self(self), AsciiLower, Lower); }
Value strToUpper(Value self, Args, Context*) { return MapRunes(Self(self), AsciiUpper, Upper); }
Value strLowerFirst(Value self, Args, Context*) { return MapFirst(self, Lower); }
Value strUpperFirst(Value self, Args, Context*) { return MapFirst(self, Upper); }

Value strIsBlank(Value self, Args, Context*) { return Value::Bool(AllWhite(Self(self))); }
Value strIsNotBlank(Value self, Args, Context*) { return Value::Bool(!AllWhite(Self(self))); }

Value strRemoveNonPrintable(Value self, Args, Context*) {
  std::string_view v = Self(self)->view();
  std::string out;
  out.reserve(v.size());
  ForEachRune(v, [&](size_t i, char32_t c, size_t len) {
    if (!IsPrintable(c)) return;
    // U+FFFD takes three bytes in UTF-8, so a replacement read from a single byte stands for input
    // that did not decode. It is written out encoded, while other code points keep their own
    // bytes.
    if (c == kReplacement && len == 1) AppendRune(out, c); else out.append(v.substr(i, len));
  });
  if (out.size() == v.size()) return self;
  return Str(out);
}

// ---- words --------------------------------------------------------------------------

std::vector<std::string> SplitWords(std::string_view s) {
  // The text is cut into runs of one class, capitals are shifted into the small letters after
  // them, and runs starting with a letter or digit are kept. "parseHTTPBody2" first gives parse,
  // HTTPB, ody, 2 and ends as parse, http, body, 2.
  enum : uint8_t { Other, Small, Capital, Digit };
  auto cls = [](char32_t c) -> uint8_t {
    if (c >= 'a' && c <= 'z') return Small;
    if (c >= 'A' && c <= 'Z') return Capital;
    if (c >= '0' && c <= '9') return Digit;
    // Separators and letters beyond ASCII share this class; the filter further down tells them
    // apart by the first code point of the run.
    return Other;
  };
  struct Run {
    size_t b, e;
  };
  std::vector<Run> runs;
  uint8_t last = 255;
  ForEachRune(s, [&](size_t i, char32_t c, size_t len) {
    uint8_t k = cls(c);
    // Runs touch each other and cover the whole text, which the shift below relies on when it
    // moves the border between two neighbours.
    if (runs.empty() || k != last) runs.push_back(Run{i, i + len}); else runs.back().e = i + len;
    last = k;
  });
  // A capital that starts a word joins the small letters after it. Runs whose first code
  // point is a capital hold only one-byte capitals, so the move is a one-byte shift.
  for (size_t i = 0; i + 1 < runs.size(); i++) {
    // Neighbouring runs differ in class, so a run that has just received a capital is not followed
    // by small letters and does not lose that capital again.
    Run& cur = runs[i];
    Run& next = runs[i + 1];
    if (cur.e > cur.b && next.e > next.b && cls(static_cast<unsigned char>(s[cur.b])) == Capital &&
        cls(static_cast<unsigned char>(s[next.b])) == Small) {
      cur.e--;
      next.b--;
    }
  }
  std::vector<std::string> words;
  for (const Run& r : runs) {
    // A lone capital leaves an empty run behind: "Hello" starts as H, ello and becomes an empty
    // run and Hello.
    if (r.e <= r.b) continue;
    size_t len;
    char32_t first = DecodeRune(s, r.b, &len);
    // Only the first code point is tested, which drops runs such as "--" or spaces and keeps a run
    // that begins with a non-ASCII letter.
    if (!(first >= '0' && first <= '9') && !u_isalpha(static_cast<UChar32>(first))) continue;
    std::string w(s.substr(r.b, r.e - r.b));
    // Only ASCII is lowered here. Kebab and snake forms keep other letters as they were, while
    // strCamelCase maps them itself.
    for (char& c : w) c = AsciiLower(c);
    words.push_back(std::move(w));
  }
  return words;
}

namespace {
Value JoinWords(Value self, std::string_view sep) {
  std::vector<std::string> words = SplitWords(Self(self)->view());
  std::string out;
  for (size_t i = 0; i < words.size(); i++) {
    // The separator goes between words only, so leading or trailing punctuation in the receiver
    // leaves no stray mark, and a text without words gives the empty text.
    if (i) out.append(sep);
    out.append(words[i]);
  }
  return Str(out);
}
}  // namespace

Value strKebabCase(Value self, Args, Context*) { return JoinWords(self, "-"); }
Value strSnakeCase(Value self, Args, Context*) { return JoinWords(self, "_"); }

Value strCamelCase(Value self, Args, Context*) {
  std::vector<std::string> words = SplitWords(Self(self)->view());
  std::string out;
  for (size_t w = 0; w < words.size(); w++) {
    bool first = true;
    ForEachRune(words[w], [&](size_t, char32_t c, size_t) {
      // Only the first code point of the second and later words is raised: "parse http body"
      // becomes "parseHttpBody".
      AppendRune(out, w > 0 && first ? Upper(c) : Lower(c));
      first = false;
    });
  }
  return Str(out);
}

// ---- cutting ------------------------------------------------------------------------

namespace {
enum class Cut { Before, BeforeLast, After, AfterLast };
// With "." as separator, "a.b.c" gives "a" for Before, "a.b" for BeforeLast, "b.c" for After and
// "c" for AfterLast.
Value CutAround(Value self, Args a, Context* ctx, Cut how) {
  Need(a, 1, ctx);
  std::string_view s = Self(self)->view();
  std::string_view sep = Text(a[0], ctx)->view();
  if (s.empty() || sep.empty()) return self;
  bool last = how == Cut::BeforeLast || how == Cut::AfterLast;
  size_t p = last ? FindLast(s, sep) : Find(s, sep);
  // A separator that does not occur leaves the receiver whole; callers do not get an empty text
  // for a failed search.
  if (p == std::string_view::npos) return self;
  if (how == Cut::Before || how == Cut::BeforeLast) return Str(s.substr(0, p));
  return Str(s.substr(p + sep.size()));
}
}  // namespace

Value strAfter(Value self, Args a, Context* ctx) { return CutAround(self, a, ctx, Cut::After); }
Value strAfterLast(Value self, Args a, Context* ctx) { return CutAround(self, a, ctx, Cut::AfterLast); }
Value strBefore(Value self, Args a, Context* ctx) { return CutAround(self, a, ctx, Cut::Before); }
Value strBeforeLast(Value self, Args a, Context* ctx) { return CutAround(self, a, ctx, Cut::BeforeLast); }

Value strSubInBetween(Value self, Args a, Context* ctx) {
  Need(a, 2, ctx);
  std::string_view s = Self(self)->view();
  std::string_view open = Text(a[0], ctx)->view();
  std::string_view close = Text(a[1], ctx)->view();
  size_t b = Find(s, open);
  if (b == std::string_view::npos) return String::Empty();
  b += open.size();
  // The search for the closing mark starts behind the opening one, so both may be the same text:
  // between "|" and "|" in "|a|b" lies "a". A missing mark gives the empty text, unlike in
  // CutAround.
  size_t e = Find(s, close, b);
  if (e == std::string_view::npos) return String::Empty();
  return Str(s.substr(b, e - b));
}

Value strSubstring(Value self, Args a, Context* ctx) {
  Need(a, 2, ctx);
  int64_t offset = ToInt(a[0], ctx);
  // A negative length wraps to a huge unsigned number, which the minimum below cuts down to
  // everything after the offset.
  uint64_t length = static_cast<uint64_t>(ToInt(a[1], ctx));
  String* s = Self(self);
  int64_t n = static_cast<int64_t>(CountRunes(s));
  // A negative offset counts from the end and is clamped at the start: with five characters, -2
  // becomes 3, and -9 becomes -4 and then 0.
  if (offset < 0) {
    offset = offset == INT64_MIN ? 0 : offset + n;
    if (offset < 0) offset = 0;
  }
  // This also keeps n - offset from going negative in the unsigned cast below. An offset equal to
  // n passes and yields a length of 0.
  if (offset > n) return String::Empty();
  length = std::min<uint64_t>(length, static_cast<uint64_t>(n - offset));
  std::string_view v = s->view();
  if (s->IsAscii()) {
    // One byte per character: the piece itself, unless it holds a NUL (left out below).
    std::string_view piece = v.substr(static_cast<size_t>(offset), static_cast<size_t>(length));
    if (std::memchr(piece.data(), 0, piece.size()) == nullptr) {
      String* out = String::New(piece);
      // A piece of an ASCII text is ASCII too, so it can be marked without looking at its bytes.
      out->MarkAscii();
      return out;
    }
  }
  std::string out;
  int64_t k = 0;
  uint64_t taken = 0;
  // Characters vary in width, so the walk starts at the beginning of the text; k is the index of
  // the current character and i its byte position.
  for (size_t i = 0; i < v.size() && taken < length; k++) {
    size_t len;
    char32_t c = DecodeRune(v, i, &len);
    if (k >= offset) {
      if (c != 0) {
        if (c == kReplacement && len == 1) AppendRune(out, c); else out.append(v.substr(i, len));
      }
      // A NUL is left out of the result but still uses up length: three characters from a, NUL, b,
      // c give "ab".
      taken++;
    }
    i += len;
  }
  return Str(out);
}

// ---- padding ------------------------------------------------------------------------

namespace {
enum class Side { Both, Start, End };
// Lengths count characters and the pad text repeats by characters, so a multibyte
// receiver or pad text is never cut.
Value Pad(Value self, int64_t want, String* padText, Side side, Context* ctx) {
  String* s = Self(self);
  int64_t have = static_cast<int64_t>(CountRunes(s));
  // This covers zero and negative widths too, and makes the difference below positive.
  if (have >= want) return self;
  uint64_t total = static_cast<uint64_t>(want - have);
  if (total > kMaxResult) ThrowError("Error", kArgError, ctx);
  // The fallback to a space also guarantees at least one unit, without which the modulo in fill
  // would divide by zero.
  std::string_view pad = padText->empty() ? std::string_view(" ") : padText->view();
  std::vector<std::pair<size_t, size_t>> units;  // byte range of each pad character
  ForEachRune(pad, [&](size_t i, char32_t, size_t len) { units.emplace_back(i, len); });
  // With an odd total the extra character goes to the end: "ab" padded on both sides to 5 with "*"
  // gets 1 in front and 2 behind, "*ab**".
  uint64_t front = side == Side::Both ? total / 2 : side == Side::Start ? total : 0;
  uint64_t back = total - front;
  std::string out;
  out.reserve(s->size() + total * 2);
  // Each side starts again at the first pad character: "7" padded on both sides to 6 with "xy"
  // becomes "xy7xyx".
  auto fill = [&](uint64_t n) {
    for (uint64_t k = 0; k < n; k++) {
      auto [b, l] = units[k % units.size()];
      out.append(pad.substr(b, l));
    }
  };
  fill(front);
  out.append(s->view());
  fill(back);
  return Str(out);
}
}  // namespace

Value strPad(Value self, Args a, Context* ctx) {
  Need(a, 2, ctx);
  return Pad(self, NumericOr0(a[0]), Text(a[1], ctx), Side::Both, ctx);
}
Value strPadEnd(Value self, Args a, Context* ctx) {
  Need(a, 2, ctx);
  return Pad(self, NumericOr0(a[0]), Text(a[1], ctx), Side::End, ctx);
}
Value strPadStart(Value self, Args a, Context* ctx) {
  Need(a, 2, ctx);
  // Converted in a statement of its own because C++ leaves the evaluation order of call arguments
  // open; this way the width is converted before the pad text.
  int64_t want = ToInt(a[0], ctx);
  return Pad(self, want, Text(a[1], ctx), Side::Start, ctx);
}

// ---- trimming -----------------------------------------------------------------------

namespace {
// The values are separate bits so that strTrim can ask for both ends at once.
enum TrimEnds { kStart = 1, kEnd = 2 };
Value Trim(Value self, Args a, int ends) {
  String* s = Self(self);
  std::string_view v = s->view();
  String* setText = a.empty() ? nullptr : Text(a[0], nullptr);
  // The argument is a set of characters, not a prefix or suffix: trimming "xyxaby" with "xy"
  // leaves "ab". ASCII members are looked up by bit, the rest by linear search.
  std::bitset<128> ascii;
  std::vector<char32_t> others;
  if (setText) {
    ForEachRune(setText->view(), [&](size_t, char32_t c, size_t) {
      if (c < 128) ascii.set(c); else others.push_back(c);
    });
  }
  // Without an argument white space is stripped; an empty set contains nothing and therefore
  // strips nothing.
  auto strip = [&](char32_t c) {
    if (!setText) return IsWhiteSpace(c);
    if (c < 128) return ascii.test(c);
    return std::find(others.begin(), others.end(), c) != others.end();
  };
  size_t b = 0, e = v.size();
  if (ends & kStart) {
    while (b < e) {
      size_t len;
      if (!strip(DecodeRune(v, b, &len))) break;
      b += len;
    }
  }
  if (ends & kEnd) {
    // If the first pass stripped everything, b equals e and this loop does not run, so the ends
    // cannot cross.
    while (e > b) {
      // UTF-8 is decoded forwards, so the start of the last character before e has to be found
      // first.
      size_t start = LastRuneStart(v, e);
      size_t len;
      if (!strip(DecodeRune(v, start, &len))) break;
      e = start;
    }
  }
  if (b == 0 && e == v.size()) return self;
  return Str(v.substr(b, e - b));
}
}  // namespace

Value strTrim(Value self, Args a, Context*) { return Trim(self, a, kStart | kEnd); }
Value strTrimStart(Value self, Args a, Context*) { return Trim(self, a, kStart); }
Value strTrimEnd(Value self, Args a, Context*) { return Trim(self, a, kEnd); }

// ---- fields -------------------------------------------------------------------------

namespace {
template <class Pred>
Value FieldsBy(std::string_view v, Pred holds) {
  GcVector<Value> items;
  // start is meaningful only while a field is open. Separators in a row open none, so "  a b "
  // gives "a" and "b" with no empty fields.
  size_t start = 0;
  bool in = false;
  for (size_t i = 0; i < v.size();) {
    size_t len;
    char32_t c = DecodeRune(v, i, &len);
    if (holds(c)) {
      if (in) items.push_back(Str(v.substr(start, i - start)));
      in = false;
    } else if (!in) {
      start = i;
      in = true;
    }
    i += len;
  }
  // A field that reaches the end of the text has no separator to close it.
  if (in) items.push_back(Str(v.substr(start)));
  return TextList(items);
}
}  // namespace

Value strFields(Value self, Args, Context*) {
  return FieldsBy(Self(self)->view(), [](char32_t c) { return IsWhiteSpace(c); });
}

Value strFieldsFunc(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  Value fn = a[0];
  // Without a function nothing separates, so a non-empty text comes back as one field and an empty
  // one as an empty list.
  if (!IsScriptFunction(fn)) return FieldsBy(Self(self)->view(), [](char32_t) { return false; });
  return FieldsBy(Self(self)->view(), [&](char32_t c) { return Holds(ctx, fn, c); });
}

// ---- replace ------------------------------------------------------------------------

Value strReplace(Value self, Args a, Context* ctx) {
  Need(a, 2, ctx);
  String* s = Self(self);
  std::string_view v = s->view();
  std::string_view from = Text(a[0], nullptr)->view();
  std::string_view to = Text(a[1], nullptr)->view();
  // A negative limit means no limit, since the counter below only rises from zero and never meets
  // it.
  int64_t n = a.size() > 2 ? NumericOr0(a[2]) : -1;
  if (n == 0 || from == to) return self;
  std::string out;
  int64_t done = 0;
  if (from.empty()) {
    // Before the first code point and after each one.
    uint64_t slots = CountRunes(s) + 1;
    uint64_t k = n < 0 ? slots : std::min<uint64_t>(slots, static_cast<uint64_t>(n));
    if (k * to.size() > kMaxResult) ThrowError("Error", kArgError, ctx);
    out.reserve(v.size() + k * to.size());
    size_t i = 0;
    for (; done < static_cast<int64_t>(k); done++) {
      out.append(to);
      // The last slot lies behind the last code point, where nothing is left to copy.
      if (i >= v.size()) break;
      size_t len;
      DecodeRune(v, i, &len);
      out.append(v.substr(i, len));
      i += len;
    }
    out.append(v.substr(std::min(i, v.size())));
    return Str(out);
  }
  // copied is how much of v has been dealt with. The search resumes behind each match and looks
  // only at v, so matches do not overlap and inserted text is not replaced again: "aa" to "b"
  // turns "aaa" into "ba".
  size_t copied = 0;
  for (size_t p = Find(v, from, 0); p != std::string_view::npos; p = Find(v, from, p + from.size())) {
    // Reserved at the first match only, so a text without one allocates nothing here.
    if (out.empty() && copied == 0) out.reserve(v.size());
    out.append(v.substr(copied, p - copied));
    out.append(to);
    copied = p + from.size();
    if (out.size() > kMaxResult) ThrowError("Error", kArgError, ctx);
    if (++done == n) break;
  }
  if (done == 0) return self;
  out.append(v.substr(copied));
  return Str(out);
}

// ---- split --------------------------------------------------------------------------

namespace {
// How many times byte b occurs in v, eight bytes at a time.
size_t CountByte(std::string_view v, unsigned char b) {
  constexpr uint64_t kLow7 = 0x7f7f7f7f7f7f7f7full;
  // The multiplication copies b into all eight bytes: 0x2c becomes 0x2c2c2c2c2c2c2c2c.
  const uint64_t pattern = 0x0101010101010101ull * b;
  size_t n = 0, i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    // memcpy allows a read from an unaligned address. Byte order does not matter, since only the
    // number of matches is used.
    std::memcpy(&w, v.data() + i, 8);
    // Per byte, the next step turns 0x00 into 0x7f and inverts it to 0x80; 0x01 gives 0x80, then
    // 0xff with the low bits set, and inverts to 0x00. The sum is at most 8, so it fits the top
    // byte.
    uint64_t x = w ^ pattern;  // a zero byte where b was
    // The high bit of each byte that is zero, exactly (no carries between bytes).
    uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // One bit per matching byte, summed into the top byte (a popcount instruction is not
    // in the baseline instruction set, and the library call costs more).
    n += static_cast<size_t>(((zero >> 7) * 0x0101010101010101ull) >> 56);
  }
  for (; i < v.size(); i++) n += static_cast<unsigned char>(v[i]) == b;
  return n;
}

// The pieces of v between separators: at most c pieces when c > 0 (the last holds the
// rest), every separator when c < 0. `keep` leaves each splitting separator on its piece.
void SplitInto(std::string_view v, std::string_view sep, int64_t c, bool keep, GcVector<Value>& items) {
  // The limit is compared with items.size(), so items must come in empty whenever c is positive.
  if (c == 0) return;
  if (sep.empty()) {
    for (size_t i = 0; i < v.size();) {
      // One place is kept for the rest: "abcd" with c = 2 gives "a" and "bcd". An empty v gives no
      // pieces at all here, but one empty piece with a real separator.
      if (c > 0 && static_cast<int64_t>(items.size()) == c - 1) {
        items.push_back(Str(v.substr(i)));
        return;
      }
      size_t len;
      DecodeRune(v, i, &len);
      items.push_back(Str(v.substr(i, len)));
      i += len;
    }
    return;
  }
  // Counted first, so the list is allocated once at its size: growing it by doubling
  // touched a new size of block at each step.
  size_t pieces = 1;
  if (sep.size() == 1) {
    pieces += CountByte(v, static_cast<unsigned char>(sep[0]));
  } else {
    for (size_t at = 0; c < 0 || static_cast<int64_t>(pieces) < c; pieces++) {
      size_t p = Find(v, sep, at);
      if (p == std::string_view::npos) break;
      at = p + sep.size();
    }
  }
  if (c > 0 && static_cast<uint64_t>(c) < pieces) pieces = static_cast<size_t>(c);
  items.reserve(items.size() + pieces);
  size_t start = 0;
  // Stops one short of c because the rest is pushed after the loop: "a,b,c" with c = 2 gives "a"
  // and "b,c", and c = 1 gives the whole text.
  while (c < 0 || static_cast<int64_t>(items.size()) < c - 1) {
    size_t p = Find(v, sep, start);
    if (p == std::string_view::npos) break;
    items.push_back(Str(v.substr(start, p - start + (keep ? sep.size() : 0))));
    start = p + sep.size();
  }
  // Runs even when nothing is left, so "a," ends with an empty piece.
  items.push_back(Str(v.substr(start)));
}

// SplitInto of all the pieces around a one-byte separator, made into the array at once: its
// size is counted first, then each piece stored as it is found.
Array* SplitByte(std::string_view v, unsigned char sep, bool keep) {
  size_t pieces = 1 + CountByte(v, sep);
  Array* out = NewArray(pieces);
  size_t start = 0;
  // One round per counted separator, so memchr finds one each time and p is not null. CountByte
  // must therefore stay exact.
  for (size_t k = 1; k < pieces; k++) {
    auto* p = static_cast<const char*>(std::memchr(v.data() + start, sep, v.size() - start));
    size_t at = static_cast<size_t>(p - v.data());
    out->PushFresh(Str(v.substr(start, at - start + (keep ? 1 : 0))));
    start = at + 1;
  }
  out->PushFresh(Str(v.substr(start)));
  return out;
}

Value SplitMethod(Value self, Args a, Context* ctx, bool keep) {
  Need(a, 1, ctx);
  bool counted = a.size() > 1;
  std::string_view sep = Text(a[0], counted ? nullptr : ctx)->view();
  int64_t c = counted ? ToInt(a[1], ctx) : -1;
  // CountByte and memchr work on single bytes, so longer separators, the empty one and limited
  // splits go through SplitInto.
  if (sep.size() == 1 && c < 0) return SplitByte(Self(self)->view(), static_cast<unsigned char>(sep[0]), keep);
  GcVector<Value> items;
  SplitInto(Self(self)->view(), sep, c, keep, items);
  return TextList(items);
}
}  // namespace

Value strSplit(Value self, Args a, Context* ctx) { return SplitMethod(self, a, ctx, false); }
Value strSplitAfter(Value self, Args a, Context* ctx) { return SplitMethod(self, a, ctx, true); }

Value strSplitEx(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  std::string_view sep = Text(a[0], nullptr)->view();
  GcVector<Value> items;
  // An empty separator gives an empty list here, where strSplit would return the single
  // characters.
  if (!sep.empty()) {
    SplitInto(Self(self)->view(), sep, -1, false, items);
    // Pieces between adjacent separators and at the ends vanish: "a,,b," gives "a" and "b".
    std::erase_if(items, [](Value v) { return v.AsString()->empty(); });
  }
  return TextList(items);
}

}  // namespace zarn::strings
