// Text methods that look into a text: comparison, positions (bytes for the index family
// and slice, code points for charAt/charCodeAt), predicates, reverse, repeat and match.
#include <unicode/uchar.h>

#include <algorithm>
#include <bitset>
#include <cstring>

#include "value/array.h"
#include "value/regexp.h"
#include "value/string_internal.h"

namespace zarn::strings {

namespace {

// A set of characters given as text: a byte map for ASCII sets, the decoded code points
// otherwise.
class RuneSet {
 public:
  // Keeps a view of the set's bytes, so the String must outlive the RuneSet. In the ASCII branch
  // every byte is below 128, which bitset::set needs, as it throws for a larger index.
  explicit RuneSet(const String* set) : ascii_(set->IsAscii()), view_(set->view()) {
    if (ascii_) {
      for (unsigned char c : view_) bits_.set(c);
    } else {
      // ASCII members of a mixed set still go into the bit map, so Has() decides any c below 128
      // with one lookup. For "aé", a goes to bits_ and U+00E9 to runes_. Invalid bytes in the set
      // are stored as U+FFFD.
      ForEachRune(view_, [&](size_t, char32_t c, size_t) {
        if (c < 128) bits_.set(c); else runes_.push_back(c);
      });
    }
  }
  bool empty() const { return view_.empty(); }
  bool Has(char32_t c) const {
    if (c < 128) return bits_.test(c);
    return std::find(runes_.begin(), runes_.end(), c) != runes_.end();
  }

 private:
  bool ascii_;
  std::string_view view_;
  std::bitset<128> bits_;
  std::vector<char32_t> runes_;
};

// Turns npos into the -1 that scripts expect.
Value Pos(size_t p) { return Value::Number(p == std::string_view::npos ? -1.0 : static_cast<double>(p)); }

// A value that is not an Array gives an empty list, so the callers answer false instead of
// throwing. The elements are taken with one Snapshot() before any is converted, and an empty slot
// is read as undefined.
GcVector<String*> TextArray(Value v, Context* ctx) {
  GcVector<String*> out;
  if (!IsKind(v, Kind::Array)) return out;
  GcVector<Value> items = v.As<Array>()->Snapshot();
  out.reserve(items.size());
  for (Value e : items) out.push_back(Text(e.IsEmpty() ? Value::Undefined() : e, ctx));
  return out;
}

}  // namespace

// For valid UTF-8, byte order is also code point order. A text that is a prefix of the other sorts
// first: "ab" against "abc" gives -1.
Value strCompare(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  std::string_view x = Self(self)->view(), y = Text(a[0], ctx)->view();
  int c = x.compare(y);  // char_traits<char> compares as unsigned char
  return Value::Number(c < 0 ? -1 : c > 0 ? 1 : 0);
}

// Each search resumes behind the previous hit, so overlapping hits are not counted: "aa" in "aaaa"
// is found at 0 and 2, giving 2. An empty argument matches around every code point, so "abc" gives
// 4. The result is a text, not a Number.
Value strCount(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  String* s = Self(self);
  std::string_view sub = Text(a[0], ctx)->view();
  size_t n = 0;
  if (sub.empty()) {
    n = CountRunes(s) + 1;
  } else {
    for (size_t p = Find(s->view(), sub, 0); p != std::string_view::npos; p = Find(s->view(), sub, p + sub.size())) n++;
  }
  return Str(std::to_string(n));
}

// An empty argument is a prefix of any text, so it gives true.
Value strStartsWith(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  return Value::Bool(Self(self)->view().starts_with(Text(a[0], ctx)->view()));
}

Value strEndsWith(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  return Value::Bool(Self(self)->view().ends_with(Text(a[0], ctx)->view()));
}

Value strEndsWithAny(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  GcVector<String*> list = TextArray(a[0], ctx);
  std::string_view s = Self(self)->view();
  // Empty text gives false even if the list holds an empty text, unlike endsWith(""), which is
  // true for it. The list has already been converted by then, so a conversion error still
  // surfaces.
  if (s.empty()) return Value::Bool(false);
  for (String* t : list)
    if (s.ends_with(t->view())) return Value::Bool(true);
  return Value::Bool(false);
}

Value strStartsWithAny(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  GcVector<String*> list = TextArray(a[0], ctx);
  std::string_view s = Self(self)->view();
  // Same rule as in strEndsWithAny: nothing matches an empty text.
  if (s.empty()) return Value::Bool(false);
  for (String* t : list)
    if (s.starts_with(t->view())) return Value::Bool(true);
  return Value::Bool(false);
}

Value strEqualFold(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  String* x = Self(self);
  String* y = Text(a[0], ctx);
  if (x->IsAscii() && y->IsAscii())
    return Value::Bool(x->size() == y->size() && strncasecmp(x->data(), y->data(), x->size()) == 0);
  // Byte sizes may differ here although the texts match: the Kelvin sign U+212A takes three bytes
  // and folds to the one-byte k. Hence two separate indexes and no size test up front.
  std::string_view s = x->view(), t = y->view();
  size_t i = 0, j = 0;
  while (i < s.size() && j < t.size()) {
    size_t li, lj;
    char32_t c = DecodeRune(s, i, &li), d = DecodeRune(t, j, &lj);
    // Equal code points skip the folding. u_foldCase maps one code point to one, so ß does not
    // match "ss".
    if (c != d && u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT) !=
                      u_foldCase(static_cast<UChar32>(d), U_FOLD_CASE_DEFAULT))
      return Value::Bool(false);
    i += li;
    j += lj;
  }
  // Both texts must be used up; otherwise "ab" would equal "abc".
  return Value::Bool(i == s.size() && j == t.size());
}

// An empty argument is found at 0 and so gives true.
Value strIncludes(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  return Value::Bool(Find(Self(self)->view(), Text(a[0], ctx)->view()) != std::string_view::npos);
}

namespace {
// Byte position of the first (or last) code point of s in the set; npos when none.
size_t IndexAny(String* s, String* setText, bool last) {
  RuneSet set(setText);
  if (set.empty()) return std::string_view::npos;
  std::string_view v = s->view();
  // In ASCII text each byte is a code point, so the bytes can be tested without decoding.
  if (s->IsAscii()) {
    if (!last) {
      for (size_t i = 0; i < v.size(); i++)
        if (set.Has(static_cast<unsigned char>(v[i]))) return i;
    } else {
      // The test runs before the decrement, so the unsigned index reaches 0 and the loop ends
      // without wrapping around.
      for (size_t i = v.size(); i-- > 0;)
        if (set.Has(static_cast<unsigned char>(v[i]))) return i;
    }
    return std::string_view::npos;
  }
  if (!last) {
    for (size_t i = 0; i < v.size();) {
      size_t len;
      if (set.Has(DecodeRune(v, i, &len))) return i;
      i += len;
    }
  } else {
    // Walks back by whole code points. LastRuneStart returns a position below end, so each round
    // makes progress. In "éa" a search for é looks at byte 2, then at byte 0, and returns 0.
    for (size_t end = v.size(); end > 0;) {
      size_t start = LastRuneStart(v, end);
      size_t len;
      if (set.Has(DecodeRune(v, start, &len))) return start;
      end = start;
    }
  }
  return std::string_view::npos;
}
}  // namespace

Value strIncludesAny(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  return Value::Bool(IndexAny(Self(self), Text(a[0], ctx), false) != std::string_view::npos);
}

Value strIndexAny(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  return Pos(IndexAny(Self(self), Text(a[0], ctx), false));
}

Value strLastIndexAny(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  return Pos(IndexAny(Self(self), Text(a[0], ctx), true));
}

// An argument that is not a function gives -1 rather than an error. The predicate is called in
// text order and no more after its first true. The result is a byte position: in "éa" a match on a
// gives 2.
Value strIndexFunc(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  if (!IsScriptFunction(a[0])) return Pos(std::string_view::npos);
  std::string_view v = Self(self)->view();
  for (size_t i = 0; i < v.size();) {
    size_t len;
    char32_t c = DecodeRune(v, i, &len);
    if (Holds(ctx, a[0], c)) return Pos(i);
    i += len;
  }
  return Pos(std::string_view::npos);
}

// The mirror of strIndexFunc: the predicate sees the last character first, and the result is the
// byte where the matching character starts.
Value strLastIndexFunc(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  if (!IsScriptFunction(a[0])) return Pos(std::string_view::npos);
  std::string_view v = Self(self)->view();
  for (size_t end = v.size(); end > 0;) {
    size_t start = LastRuneStart(v, end);
    size_t len;
    char32_t c = DecodeRune(v, start, &len);
    if (Holds(ctx, a[0], c)) return Pos(start);
    end = start;
  }
  return Pos(std::string_view::npos);
}

// Gives a byte position: "a" in "éa" is at 2. An empty argument gives 0.
Value strIndexOf(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  return Pos(Find(Self(self)->view(), Text(a[0], ctx)->view()));
}

// An empty argument gives the byte size of the text, as rfind places it at the end.
Value strLastIndexOf(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  return Pos(FindLast(Self(self)->view(), Text(a[0], ctx)->view()));
}

// Position and result are bytes from the start of the text: "a-b-c" with "-" and 2 gives "3". The
// result is a text, also for "-1". A start at or past the end gives "-1" even for an empty search
// text.
Value strIndexOffset(Value self, Args a, Context* ctx) {
  Need(a, 2, ctx);
  std::string_view s = Self(self)->view();
  std::string_view sub = Text(a[0], ctx)->view();
  int64_t start = NumericOr0(a[1]);
  if (start < 0 || start >= static_cast<int64_t>(s.size())) return Str("-1");
  size_t p = Find(s, sub, static_cast<size_t>(start));
  return Str(p == std::string_view::npos ? std::string("-1") : std::to_string(p));
}

Value strRepeat(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  int64_t n = ToInt(a[0], ctx);
  String* s = Self(self);
  // A negative count, or a result past 1 GiB, has no text to give.
  if (n < 0 || (s->size() > 0 && static_cast<uint64_t>(n) > (uint64_t{1} << 30) / s->size()))
    ThrowError("Error", kArgError, ctx);
  // An empty text accepts any count that is not negative, since the limit above applies only to a
  // size over 0. The limit divides instead of multiplying, so the product in the next line cannot
  // overflow.
  if (n == 0 || s->empty()) return String::Empty();
  String* out = String::NewUninitialized(s->size() * static_cast<size_t>(n));
  char* p = out->MutableData();
  for (int64_t i = 0; i < n; i++, p += s->size()) std::memcpy(p, s->data(), s->size());
  return out;
}

Value strReverse(Value self, Args, Context*) {
  String* s = Self(self);
  std::string_view v = s->view();
  if (s->IsAscii()) {
    String* out = String::NewUninitialized(v.size());
    std::reverse_copy(v.begin(), v.end(), out->MutableData());
    return out;
  }
  // Whole code points are taken from the end, so the bytes within a character keep their order:
  // "aé" becomes "éa". An invalid byte is written as U+FFFD, which takes three bytes, so the
  // result can be longer than the source.
  std::string out;
  out.reserve(v.size() + 8);
  for (size_t end = v.size(); end > 0;) {
    size_t start = LastRuneStart(v, end);
    size_t len;
    AppendRune(out, DecodeRune(v, start, &len));
    end = start;
  }
  return Str(out);
}

namespace {
// The code point at code-point position pos, or false when out of range.
bool RuneAt(String* s, int64_t pos, char32_t* out) {
  // A negative position is out of range; it does not count from the end as in strSlice.
  if (pos < 0) return false;
  std::string_view v = s->view();
  if (s->IsAscii()) {
    if (pos >= static_cast<int64_t>(v.size())) return false;
    *out = static_cast<unsigned char>(v[pos]);
    return true;
  }
  // Code points vary in width, so the text is walked from the start and the cost grows with pos.
  // In "aéb" position 2 is reached at byte 3.
  int64_t k = 0;
  for (size_t i = 0; i < v.size(); k++) {
    size_t len;
    char32_t c = DecodeRune(v, i, &len);
    if (k == pos) {
      *out = c;
      return true;
    }
    i += len;
  }
  return false;
}
}  // namespace

// A position that is not a Number counts as 0, so charAt("2") gives the first character. Out of
// range gives an empty text.
Value strCharAt(Value self, Args a, Context*) {
  char32_t c;
  if (!RuneAt(Self(self), NumberOr0(Arg(a, 0)), &c)) return String::Empty();
  return RuneString(c);
}

// Gives the full code point, not a UTF-16 unit: U+1F600 gives 128512. Out of range gives NaN,
// where charAt gives an empty text.
Value strCharCodeAt(Value self, Args a, Context*) {
  char32_t c;
  if (!RuneAt(Self(self), NumberOr0(Arg(a, 0)), &c)) return Value::Number(__builtin_nan(""));
  return Value::Number(static_cast<double>(c));
}

// Three outcomes to keep apart: undefined when the argument is no RegExp, null when nothing
// matches, and otherwise an Array of the matched texts.
Value strMatch(Value self, Args a, Context* ctx) {
  Need(a, 1, ctx);
  if (!IsKind(a[0], Kind::RegExp)) return Value::Undefined();
  GcVector<String*> found = a[0].As<RegExp>()->FindAll(Self(self)->view(), -1, ctx);
  if (found.empty()) return Value::Null();
  GcVector<Value> items(found.begin(), found.end());
  return TextList(items);
}

// Positions are bytes, so a cut can fall inside a character of several bytes. Negative ones count
// from the end: "hello" with -3 and -1 becomes 2 and 4 and gives "ll". Without arguments the same
// cell is returned, which is fine because texts are immutable.
Value strSlice(Value self, Args a, Context*) {
  String* s = Self(self);
  if (a.empty()) return s;
  int64_t len = static_cast<int64_t>(s->size());
  int64_t start = a[0].IsNumber() ? TruncInt64(a[0].AsNumber()) : 0;
  int64_t end = a.size() > 1 && a[1].IsNumber() ? TruncInt64(a[1].AsNumber()) : len;
  if (start < 0) {
    start = start == INT64_MIN ? 0 : start + len;
    if (start < 0) start = 0;
  }
  // An end before the start of the text stays negative, and as start is at least 0 by now, the
  // next test turns it into an empty result.
  if (end < 0) end = end == INT64_MIN ? -1 : end + len;
  // Leaves start inside the text, which substr requires as it throws for a position past the end.
  // An empty text ends here too, since start >= len holds for it.
  if (end < start || start >= len) return String::Empty();
  end = std::min(end, len);
  return Str(s->view().substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
}

}  // namespace zarn::strings
