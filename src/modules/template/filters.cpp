// The engine's built-in filters and its date formatting.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <random>

#include "modules/template/engine.h"
#include "modules/template/nodes.h"

namespace zarn::tpl {

namespace {

using In = const TVal&;

// Being noreturn, this may end a function that has to return a value, as in IntArg and
// StringFormat.
[[noreturn]] void Bad(const std::string& m) { throw FilterError(m); }

// A whole-number argument: an integer, a float without fraction, or the text of either.
int64_t IntArg(In p, int64_t lo, int64_t hi) {
  double d = 0;
  bool ok = false;
  if (p.kind == TVal::Int) {
    // Integers are compared as integers, without a detour through double that could round them.
    // One out of range leaves ok false and reaches the error below.
    if (p.i >= lo && p.i <= hi) return p.i;
  } else if (p.kind == TVal::Float) {
    d = p.f;
    ok = true;
  } else if (p.kind == TVal::Str) {
    std::string t(p.Text());
    char* end = nullptr;
    d = std::strtod(t.c_str(), &end);
    ok = !t.empty() && end && *end == '\0';
  }
  // The tests for finiteness and a zero fraction come before the cast, so "3" and "3.0" both give
  // 3, while "2.5", "inf" and "3px" are refused.
  if (ok && std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(lo) && d <= static_cast<double>(hi)) {
    return static_cast<int64_t>(d);
  }
  Bad("the argument must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
}

// This uses the same whole-text rule as TVal::Number, but tells a real "0" from a text that merely
// converts to 0. Booleans do not count as numeric, although Number gives them a value.
bool IsNumeric(In v) {
  if (v.IsNumber()) return true;
  if (v.kind != TVal::Str) return false;
  std::string t(v.Text());
  char* end = nullptr;
  std::strtod(t.c_str(), &end);
  return !t.empty() && end && *end == '\0';
}

TVal Str(std::string s, bool safe = false) { return TVal::OfStr(std::move(s), safe); }

// A list value is just a pointer to a Data node, so a list made by a filter has to be handed to
// the RenderState, or it would dangle once the filter returns.
TVal KeepList(RenderState& rs, std::vector<Data> items) {
  Data d;
  d.kind = Data::List;
  d.list = std::move(items);
  return TVal::OfNode(rs.Keep(std::move(d)));
}

Data StrData(std::string s) {
  Data d;
  d.kind = Data::Str;
  d.s = std::move(s);
  return d;
}

// Splits at character boundaries, not bytes, so picking or reordering the pieces cannot cut a
// multi-byte character. Joining them in order gives the input back.
std::vector<std::string> Chars(std::string_view s) {
  std::vector<std::string> out;
  for (size_t p = 0; p < s.size();) {
    size_t q = p + Utf8Offset(s.substr(p), 1);
    out.emplace_back(s.substr(p, q - p));
    p = q;
  }
  return out;
}

// Calls f(code point, its bytes) for each character; a bad byte comes as code point -1.
template <class F>
void EachChar(std::string_view s, F&& f) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the character and sets c negative for malformed input, so the bytes
    // between start and i are exactly what was read.
    U8_NEXT(b, i, n, c);
    f(c, s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

// Code points mapped one by one (upper, lower, title case); bad bytes pass unchanged.
template <class F>
std::string MapChars(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  EachChar(s, [&](UChar32 c, std::string_view bytes) {
    // This test must precede f, since the mapping functions expect a real code point and would be
    // handed -1.
    if (c < 0) {
      out += bytes;
      return;
    }
    c = f(c);
    // This looks at the mapped code point, not the original: a mapping can change the encoded
    // length, so the result is encoded afresh. One code point maps to one, so a letter whose
    // capital form is two letters is not expanded.
    if (c < 0x80) {
      out += static_cast<char>(c);
      return;
    }
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, c, err);
    if (!err) out.append(buf, static_cast<size_t>(len));
  });
  return out;
}

std::string Title(std::string_view s) {
  // start is true when the next letter or digit opens a word. In "they're" the apostrophe follows
  // a letter, so start stays false and the r is lowered; a leading apostrophe follows prev = 0 and
  // lets the next letter be a capital. Digits count as part of a word, so "3RD" gives "3rd".
  bool start = true;
  UChar32 prev = 0;
  return MapChars(s, [&](UChar32 c) {
    bool letter = c < 0x80 ? std::isalnum(static_cast<int>(c)) != 0 : u_isalnum(c) != 0;
    UChar32 r = !letter ? c
                : c < 0x80 ? (start ? std::toupper(static_cast<int>(c)) : std::tolower(static_cast<int>(c)))
                : start    ? u_totitle(c)
                           : u_tolower(c);
    // An apostrophe inside a word does not start a new one: "they're", not "They'Re".
    start = !letter && !(c == '\'' && u_isalpha(prev));
    // prev keeps the unmapped code point, which is enough because it is just asked whether it is a
    // letter.
    prev = c;
    return r;
  });
}

// The cast matters: isspace is undefined for a negative char, which UTF-8 bytes above 0x7F are
// where char is signed.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }


std::vector<std::string_view> Words(std::string_view s) {
  // The words are views into s, so the caller must keep the text alive while using them.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) i++;
    size_t j = i;
    while (j < s.size() && !IsSpace(s[j])) j++;
    // i equals j when trailing whitespace ran to the end, and no empty word is added then.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string Padding(size_t n) { return std::string(n, ' '); }

// Lists and maps count entries, texts count characters. Numbers, Booleans, times and nil have size
// 0.
size_t SizeOf(In v) {
  if (v.kind == TVal::List) return v.node->list.size();
  if (v.kind == TVal::Map) return v.node->map.size();
  if (v.kind == TVal::Str) return Utf8Length(v.Text());
  return 0;
}

// Decimal rounding, half away from zero, of the shortest text that reads back as d.
std::string RoundDecimal(double d, int places) {
  // Callers pass a finite d and places of at least 0. Starting from the shortest text makes
  // rounding follow the digits a reader sees: 2.675 to two places gives 2.68, although the stored
  // binary value lies slightly below 2.675. The buffer holds the longest fixed form of a double.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  bool neg = !s.empty() && s[0] == '-';
  if (neg) s.erase(0, 1);
  size_t dot = s.find('.');
  std::string ip = dot == std::string::npos ? s : s.substr(0, dot);
  std::string fp = dot == std::string::npos ? "" : s.substr(dot + 1);
  if (fp.size() < static_cast<size_t>(places)) fp.append(static_cast<size_t>(places) - fp.size(), '0');
  // The first dropped digit alone decides, as half rounds away from zero; the sign was removed
  // above, so negatives round by magnitude.
  bool up = fp.size() > static_cast<size_t>(places) && fp[static_cast<size_t>(places)] >= '5';
  // Integer and fraction digits are joined without the point, so a carry can run from one into the
  // other.
  std::string digits = ip + fp.substr(0, static_cast<size_t>(places));
  if (up) {
    size_t k = digits.size();
    while (k > 0) {
      if (digits[k - 1] == '9') {
        digits[k - 1] = '0';
        k--;
      } else {
        digits[k - 1]++;
        break;
      }
    }
    // k reaches 0 when all digits were 9. For 9.995 to two places, "999" turns into "000", gets a
    // leading 1 and becomes "1000", which is split below into 10.00.
    if (k == 0) digits.insert(digits.begin(), '1');
  }
  std::string out = digits.substr(0, digits.size() - static_cast<size_t>(places));
  if (places > 0) {
    out.push_back('.');
    out.append(digits, digits.size() - static_cast<size_t>(places), std::string::npos);
  }
  // A result of zero drops the minus sign, so -0.04 to one place reads 0.0 and not -0.0.
  bool zero = std::all_of(out.begin(), out.end(), [](char c) { return c == '0' || c == '.'; });
  if (neg && !zero) out.insert(out.begin(), '-');
  return out;
}

// printf-style conversion spec without the percent sign: flags, width, precision, kind.
TVal StringFormat(In in, std::string_view spec) {
  const char* bad = "the argument must be a conversion such as 's', '05d', '.2f' or 'x'";
  // The spec ends up in a printf format, so it is parsed completely first: flags, width, precision
  // and one known conversion letter. That keeps a template from supplying a second conversion or a
  // * that would read an argument that was not passed.
  if (!spec.empty() && spec[0] == '%') spec.remove_prefix(1);
  size_t i = 0;
  while (i < spec.size() && std::string_view("-+ #0").find(spec[i]) != std::string_view::npos) i++;
  size_t w = i;
  while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i]))) i++;
  // At most three digits of width, and below two of precision, bound how long the output can get.
  if (i - w > 3) Bad(bad);
  if (i < spec.size() && spec[i] == '.') {
    size_t pr = ++i;
    while (i < spec.size() && std::isdigit(static_cast<unsigned char>(spec[i]))) i++;
    if (i - pr > 2) Bad(bad);
  }
  // Exactly one character must be left for the conversion. In "05d" the flag loop takes 0, the
  // width loop takes 5, and d remains. An empty spec fails here too, before spec[i] is read.
  if (i + 1 != spec.size()) Bad(bad);
  char conv = spec[i];
  std::string fmt(1, '%');
  fmt.append(spec.substr(0, i));
  auto print = [&fmt](auto value) {
    // The first call writes nothing and returns the length needed; the second fills a string of
    // that size. Its terminating NUL lands on the string's own terminator, hence size() + 1.
    int n = std::snprintf(nullptr, 0, fmt.c_str(), value);
    std::string out(static_cast<size_t>(std::max(n, 0)), '\0');
    std::snprintf(out.data(), out.size() + 1, fmt.c_str(), value);
    return out;
  };
  switch (conv) {
    case 'd':
    case 'i':
    case 'x':
    case 'X':
    case 'o': {
      double d = in.Number();
      // Integers skip the double, which would lose digits above 2^53. Other values are truncated,
      // and the 9.2e18 limit keeps the cast inside int64_t; values beyond it and non-finite ones
      // become 0.
      int64_t v = in.kind == TVal::Int ? in.i : (std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0);
      if (conv == 'd' || conv == 'i') {
        // The length modifier must match the long long passed, so "05d" becomes %05lld.
        fmt += "lld";
        return Str(print(static_cast<long long>(v)));
      }
      // Negative numbers in hex and octal read as a sign and the digits of the magnitude.
      fmt += "ll";
      fmt += conv;
      // Negating the smallest int64_t would overflow, so 1 is added before the negation and again
      // afterwards as unsigned. -255 becomes 255, which prints as ff and then gets its sign.
      auto magnitude = v < 0 ? static_cast<unsigned long long>(-(v + 1)) + 1ULL : static_cast<unsigned long long>(v);
      std::string digits = print(magnitude);
      if (v < 0) digits.insert(digits.begin(), '-');
      return Str(std::move(digits));
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
      fmt += conv;
      return Str(print(in.Number()));
    case 's': {
      fmt += 's';
      // The printed text needs a name, because c_str() must stay valid through both snprintf
      // calls.
      std::string text = in.Print();
      return Str(print(text.c_str()), in.safe);
    }
    default: Bad(bad);
  }
}

// Python slice positions of a list of `len` items: "start:stop:step" or a count.
std::vector<size_t> SliceIndexes(std::string_view spec, size_t len) {
  const char* bad = "the argument must be a slice such as ':2', '1:-1' or '::2'";
  std::vector<std::string_view> parts;
  size_t from = 0;
  while (true) {
    size_t c = spec.find(':', from);
    // Empty parts are kept, since an empty part means "not given": "1:" yields "1" and "".
    parts.push_back(spec.substr(from, c == std::string_view::npos ? std::string_view::npos : c - from));
    if (c == std::string_view::npos) break;
    from = c + 1;
  }
  if (parts.size() > 3) Bad(bad);
  auto num = [&](std::string_view t, bool& given) -> int64_t {
    given = !t.empty();
    if (!given) return 0;
    int64_t v = 0;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole part must be a number. from_chars skips no spaces and takes no plus sign, so " 2"
    // and "+2" are refused.
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) Bad(bad);
    return v;
  };
  bool hasStart, hasStop, hasStep;
  int64_t start, stop, step;
  if (parts.size() == 1) {
    // One number: the first items, as [:n].
    hasStart = false;
    start = 0;
    stop = num(parts[0], hasStop);
    if (!hasStop) Bad(bad);
    step = 1;
    hasStep = false;
  } else {
    start = num(parts[0], hasStart);
    // Two parts are certain here, because the single-part case was handled above.
    stop = num(parts[1], hasStop);
    step = parts.size() == 3 ? num(parts[2], hasStep) : 1;
    if (parts.size() == 3 && !hasStep) step = 1;
  }
  // A zero step would leave k unchanged in the loop below, which would then not end.
  if (step == 0) Bad("the slice step must not be zero");
  auto n = static_cast<int64_t>(len);
  auto clampIndex = [&](int64_t v, bool given, int64_t dflt) {
    if (!given) return dflt;
    // A negative position counts from the end: with 5 items, -1 becomes 4, so "1:-1" gives 1, 2,
    // 3.
    if (v < 0) v += n;
    if (step > 0) return std::clamp<int64_t>(v, 0, n);
    // Going backwards, -1 stands for "before the first item", so that a stop can still include
    // item 0. With 3 items, "::-1" starts at 2 and stops at -1, giving 2, 1, 0.
    return std::clamp<int64_t>(v, -1, n - 1);
  };
  int64_t a = clampIndex(start, hasStart, step > 0 ? 0 : n - 1);
  int64_t b = clampIndex(stop, hasStop, step > 0 ? n : -1);
  std::vector<size_t> out;
  // Thanks to the clamping, the indexes produced lie within 0 to len - 1, so callers use them
  // unchecked. An empty list gives equal bounds and no indexes.
  for (int64_t k = a; step > 0 ? k < b : k > b; k += step) out.push_back(static_cast<size_t>(k));
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Works on bytes, so a two-byte letter becomes two escapes and a space becomes %20. ASCII
  // characters in keep pass through; with % among them, escapes already in the text are not
  // encoded again.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string_view("_.-~").find(static_cast<char>(c)) != std::string_view::npos ||
        (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Texts made of the input's escaped text where escaping is in force (line breaks, links).
std::string Escaped(In in, RenderState& rs) {
  // The callers add their own tags to this text and mark the result safe, so the escaping has to
  // happen here, before the tags go in.
  return rs.autoescape && !in.safe ? HtmlEscape(in.Print()) : in.Print();
}

std::string Urlize(In in, RenderState& rs) {
  std::string text = in.Print();
  // The output is marked safe by the filter, so each piece of the input is escaped on its own
  // while the link markup is added raw.
  bool esc = rs.autoescape && !in.safe;
  auto plain = [&](std::string_view t) { return esc ? HtmlEscape(t) : std::string(t); };
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && IsSpace(text[j])) j++;
    // The run of whitespace is copied as it is, so line breaks and indentation survive.
    out += text.substr(i, j - i);
    size_t k = j;
    while (k < text.size() && !IsSpace(text[k])) k++;
    std::string_view word(text.data() + j, k - j);
    // Opening brackets and quotes, and trailing punctuation, stay outside the link: for a linkable
    // word in parentheses followed by a full stop, the parentheses and the stop are written around
    // the link.
    size_t lead = 0;
    while (lead < word.size() && std::string_view("(<[\"'").find(word[lead]) != std::string_view::npos) lead++;
    size_t trail = word.size();
    while (trail > lead && std::string_view(".,:;!?)>]\"'").find(word[trail - 1]) != std::string_view::npos) trail--;
    std::string_view mid = word.substr(lead, trail - lead);
    std::string href;
    // The word must be longer than the prefix, so a bare scheme does not become a link.
    auto starts = [&](std::string_view p) { return mid.size() > p.size() && mid.substr(0, p.size()) == p; };
    if (starts("http://") || starts("https://")) {
      href = std::string(mid);
    } else if (starts("www.")) {
      href = "http://" + std::string(mid);
    } else {
      size_t at = mid.find('@');
      // A mail address needs text before the @, no colon, and a dot after the @. The first tests
      // also ensure that mid is not empty before back() is called.
      if (at != std::string_view::npos && at > 0 && mid.find(':') == std::string_view::npos &&
          mid.find('.', at) != std::string_view::npos && mid.back() != '.') {
        href = "mailto:" + std::string(mid);
      }
    }
    if (href.empty()) {
      out += plain(word);
    } else {
      out += plain(word.substr(0, lead));
      // Two encodings in this order: percent-encoding makes it a valid address and turns a double
      // quote into %22, then HTML escaping handles the & and ' that keep lets through, so the
      // value cannot end the attribute early.
      out += "<a href=\"" + HtmlEscape(PercentEncode(href, "/#%[]=:;$&()+,!?*@'~")) + "\" rel=\"nofollow\">";
      out += plain(mid);
      out += "</a>";
      out += plain(word.substr(trail));
    }
    i = k;
  }
  return out;
}

// The result has at least one part, even for an empty text, so callers may use back(). Empty parts
// are kept: "a,,b" gives three. The parts are views into s, which must outlive them.
std::vector<std::string_view> SplitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t c = s.find(sep, from);
    out.push_back(s.substr(from, c == std::string_view::npos ? std::string_view::npos : c - from));
    if (c == std::string_view::npos) return out;
    from = c + 1;
  }
}

const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kMonthsAp[] = {"Jan.", "Feb.", "March", "April", "May",  "June",
                           "July", "Aug.", "Sept.", "Oct.",  "Nov.", "Dec."};
// Indexed by the weekday number, with Sunday as 0; the month tables above are indexed by month -
// 1.
const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string Two(int v) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::string Offset(int32_t off, bool colon) {
  char b[16];
  // The sign is taken from off and the digits from its magnitude, so division does not mix signs:
  // -12600 seconds gives 3 hours and 210 % 60 = 30 minutes, printed as -03:30. Leftover seconds
  // are dropped.
  int a = std::abs(off);
  std::snprintf(b, sizeof b, colon ? "%c%02d:%02d" : "%c%02d%02d", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  return b;
}

}  // namespace

std::string FormatTime(const ZonedTime& t, std::string_view f) {
  CivilTime c = t.Civil();
  // Both 0 and 12 show as 12, and 15 shows as 3.
  int h12 = c.hour % 12 == 0 ? 12 : c.hour % 12;
  std::string out;
  for (size_t i = 0; i < f.size(); i++) {
    char ch = f[i];
    switch (ch) {
      case '\\':
        // A backslash copies the next character literally and skips its meaning as a format
        // character. A backslash at the very end prints nothing.
        if (i + 1 < f.size()) out += f[++i];
        break;
      case 'a': out += c.hour < 12 ? "a.m." : "p.m."; break;
      case 'A': out += c.hour < 12 ? "AM" : "PM"; break;
      case 'b': {
        std::string m = std::string(kMonths[c.month - 1]).substr(0, 3);
        m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
        out += m;
        break;
      }
      // The T in the inner format is escaped, because a plain T would print the zone abbreviation.
      // The fraction is in microseconds, so nanoseconds are divided by 1000 and padded to six
      // digits.
      case 'c': out += FormatTime(t, "Y-m-d\\TH:i:s") + "." + [&] {
          char b[16];
          std::snprintf(b, sizeof b, "%06d", c.nsec / 1000);
          return std::string(b);
        }() + Offset(t.offset, true);
        break;
      case 'd': out += Two(c.day); break;
      case 'D': out += std::string(kDays[c.weekday]).substr(0, 3); break;
      case 'e': out += t.zone ? std::string(t.zone->Name()) : ""; break;
      case 'E':
      case 'F': out += kMonths[c.month - 1]; break;
      // Minutes appear when they are not zero: 15:00 gives 3 and 15:05 gives 3:05.
      case 'f': out += std::to_string(h12) + (c.minute ? ":" + Two(c.minute) : ""); break;
      case 'g': out += std::to_string(h12); break;
      case 'G': out += std::to_string(c.hour); break;
      case 'h': out += Two(h12); break;
      case 'H': out += Two(c.hour); break;
      case 'i': out += Two(c.minute); break;
      case 'j': out += std::to_string(c.day); break;
      case 'l': out += kDays[c.weekday]; break;
      case 'L': out += IsLeapYear(c.year) ? "True" : "False"; break;
      case 'm': out += Two(c.month); break;
      case 'M': out += std::string(kMonths[c.month - 1]).substr(0, 3); break;
      case 'n': out += std::to_string(c.month); break;
      case 'N': out += kMonthsAp[c.month - 1]; break;
      case 'o': out += std::to_string(c.year); break;
      case 'O': out += Offset(t.offset, false); break;
      case 'P':
        // The exact hours 0:00 and 12:00 print as words, judged by hour and minute without the
        // seconds. Other times look like 3:30 p.m. or 3 p.m.
        if (c.minute == 0 && c.hour == 0) {
          out += "midnight";
        } else if (c.minute == 0 && c.hour == 12) {
          out += "noon";
        } else {
          out += std::to_string(h12) + (c.minute ? ":" + Two(c.minute) : "") + (c.hour < 12 ? " a.m." : " p.m.");
        }
        break;
      case 'r': out += FormatTime(t, "D, d M Y H:i:s O"); break;
      case 's': out += Two(c.second); break;
      case 'S': {
        int d = c.day;
        // 11, 12 and 13 take th despite their last digit, while 21, 22 and 23 follow it.
        out += (d % 10 == 1 && d != 11) ? "st" : (d % 10 == 2 && d != 12) ? "nd" : (d % 10 == 3 && d != 13) ? "rd" : "th";
        break;
      }
      case 't': out += std::to_string(DaysInMonth(c.year, c.month)); break;
      case 'T': out += t.Abbrev(); break;
      case 'u': {
        char b[16];
        std::snprintf(b, sizeof b, "%06d", c.nsec / 1000);
        out += b;
        break;
      }
      case 'U': out += std::to_string(t.sec); break;
      case 'w': out += std::to_string(c.weekday); break;
      case 'W': out += std::to_string(IsoWeek(c.year, c.month, c.day)); break;
      // The remainder of a negative year is negative in C++, so 100 is added before reducing
      // again: -5 gives 95.
      case 'y': out += Two(static_cast<int>(((c.year % 100) + 100) % 100)); break;
      case 'Y': {
        char b[32];
        std::snprintf(b, sizeof b, "%04lld", static_cast<long long>(c.year));
        out += b;
        break;
      }
      case 'z': out += std::to_string(c.yday); break;
      case 'Z': out += std::to_string(t.offset); break;
      // Characters without a case of their own, such as separators and spaces, are copied as they
      // stand.
      default: out += ch;
    }
  }
  return out;
}

void AddBuiltinFilters(const std::function<void(const char*, ParamUse, FilterFn)>& add) {
  using P = ParamUse;
  // Wraps a plain text function as a filter without a parameter. With keepSafe, a marked input
  // gives a marked result; an unmarked input stays unmarked. f is captured by value because the
  // stored filter outlives this call.
  auto text = [&](const char* name, std::string (*f)(std::string_view), bool keepSafe) {
    add(name, P::None, [f, keepSafe](In in, In, bool, RenderState&) { return Str(f(in.Print()), keepSafe && in.safe); });
  };

  // Escaping.
  add("safe", P::None, [](In in, In, bool, RenderState&) {
    // The mark is honoured on texts here, so other kinds are turned into their printed text first.
    TVal out = in.kind == TVal::Str ? in : Str(in.Print());
    out.safe = true;
    return out;
  });
  // Text already marked safe passes unchanged, so applying this twice does not escape twice;
  // force_escape below escapes regardless.
  add("escape", P::None, [](In in, In, bool, RenderState&) { return in.safe ? in : Str(HtmlEscape(in.Print()), true); });
  add("force_escape", P::None, [](In in, In, bool, RenderState&) { return Str(HtmlEscape(in.Print()), true); });
  add("escapejs", P::None, [](In in, In, bool, RenderState&) {
    std::string out;
    EachChar(in.Print(), [&](UChar32 c, std::string_view bytes) {
      if (c < 0x20 || c == 0x2028 || c == 0x2029 || (c < 0x80 && std::string_view("\\'\"<>&=-;`").find(static_cast<char>(c)) != std::string_view::npos)) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04X", c < 0 ? 0xFFFD : static_cast<unsigned>(c));
        out += buf;
      } else {
        out += bytes;
      }
    });
    return Str(out, true);
  });
  add("addslashes", P::None, [](In in, In, bool, RenderState&) {
    std::string out;
    for (char c : in.Print()) {
      if (c == '\\' || c == '\'' || c == '"') out += '\\';
      out += c;
    }
    return Str(out, in.safe);
  });
  add("striptags", P::None, [](In in, In, bool, RenderState&) {
    std::string s = in.Print(), out;
    for (size_t i = 0; i < s.size(); i++) {
      unsigned char next = i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) : 0;
      // A < opens a tag just when a letter, /, ! or ? follows, so "a < b" keeps its sign. A tag
      // without a closing > drops the rest of the text.
      if (s[i] == '<' && (std::isalpha(next) || next == '/' || next == '!' || next == '?')) {
        size_t e = s.find('>', i);
        if (e == std::string::npos) break;
        i = e;
        continue;
      }
      out += s[i];
    }
    // The safe mark is not carried over, so the result is still escaped on output where escaping
    // is on.
    return Str(out);
  });

  // Values and defaults.
  add("default", P::Required, [](In in, In p, bool, RenderState&) { return in.Truthy() ? in : p; });
  // Tests for nil alone, so 0, false and an empty text are kept, whereas default replaces them.
  add("default_if_none", P::Required, [](In in, In p, bool, RenderState&) { return in.kind == TVal::Nil ? p : in; });
  add("length", P::None, [](In in, In, bool, RenderState&) { return TVal::OfInt(static_cast<int64_t>(SizeOf(in))); });
  add("length_is", P::Required, [](In in, In p, bool, RenderState&) {
    return TVal::OfBool(static_cast<int64_t>(SizeOf(in)) == IntArg(p, 0, INT32_MAX));
  });
  add("integer", P::None, [](In in, In, bool, RenderState&) {
    // Returned directly because a detour through double would change integers beyond 2^53. Others
    // are truncated: "3.9" gives 3, and a text that is not a number gives 0.
    if (in.kind == TVal::Int) return in;
    double d = in.Number();
    return TVal::OfInt(std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0);
  });
  add("float", P::None, [](In in, In, bool, RenderState&) { return TVal::OfFloat(in.Number()); });
  add("yesno", P::Optional, [](In in, In p, bool has, RenderState&) {
    std::string spec = has ? p.Print() : "yes,no,maybe";
    auto parts = SplitOn(spec, ',');
    if (parts.size() < 2 || parts.size() > 3) Bad("the argument must hold two or three words separated by commas");
    // Nil takes the third word, or the second, the "no" word, when just two were given.
    if (in.kind == TVal::Nil) return Str(std::string(parts.size() == 3 ? parts[2] : parts[1]));
    return Str(std::string(in.Truthy() ? parts[0] : parts[1]));
  });
  add("pluralize", P::Optional, [](In in, In p, bool has, RenderState&) {
    std::string spec = has ? p.Print() : "s";
    auto parts = SplitOn(spec, ',');
    if (parts.size() > 2) Bad("the argument must hold one suffix, or two separated by a comma");
    // A single suffix is the plural and the singular gets nothing; with "y,ies" the count 1 takes
    // y and other counts take ies. The views point into spec and are copied before it goes away.
    std::string_view one = parts.size() == 2 ? parts[0] : "", many = parts.back();
    double n = in.kind == TVal::List || in.kind == TVal::Map ? static_cast<double>(SizeOf(in)) : in.Number();
    return Str(std::string(n == 1 ? one : many));
  });
  add("divisibleby", P::Required, [](In in, In p, bool, RenderState&) {
    int64_t d = IntArg(p, INT64_MIN + 1, INT64_MAX);
    if (d == 0) Bad("the argument must not be zero");
    double v = in.kind == TVal::Int ? static_cast<double>(in.i) : in.Number();
    // Values with a fraction or outside the int64_t range are divisible by nothing here. The test
    // must precede the cast, which is undefined for such values.
    if (!std::isfinite(v) || v != std::trunc(v) || std::fabs(v) >= 9.2e18) return TVal::OfBool(false);
    return TVal::OfBool(static_cast<int64_t>(v) % d == 0);
  });
  add("add", P::Required, [](In in, In p, bool, RenderState& rs) {
    if (in.kind == TVal::Int && p.kind == TVal::Int) {
      int64_t r;
      // On overflow control falls through to the next test, and the sum is made in floating point.
      if (!__builtin_add_overflow(in.i, p.i, &r)) return TVal::OfInt(r);
    }
    // This comes before joining, so the texts "2" and "3" add up to 5 as a float, while "2" and
    // "x" join to "2x".
    if (IsNumeric(in) && IsNumeric(p)) return TVal::OfFloat(in.Number() + p.Number());
    if (in.kind == TVal::Str && p.kind == TVal::Str) return Str(std::string(in.Text()) + std::string(p.Text()));
    if (in.kind == TVal::List && p.kind == TVal::List) {
      // Both lists are copied, because the inputs belong to shared trees and must not change.
      // KeepList then gives the new list a lifetime as long as the rendering.
      std::vector<Data> all(in.node->list.begin(), in.node->list.end());
      all.insert(all.end(), p.node->list.begin(), p.node->list.end());
      return KeepList(rs, std::move(all));
    }
    return TVal();
  });
  add("floatformat", P::Optional, [](In in, In p, bool has, RenderState&) {
    if (!IsNumeric(in)) return Str("");
    double d = in.Number();
    // Infinities and NaN leave before RoundDecimal, which works on decimal digits.
    if (!std::isfinite(d)) return Str(in.Print());
    int64_t places = has ? IntArg(p, -20, 20) : -1;
    // A negative count means "at most this many, and none for a whole number": by default 34.0
    // gives 34 and 34.26 gives 34.3. A positive 2 prints 34.00.
    if (places < 0 && d == std::trunc(d)) return Str(RoundDecimal(d, 0));
    return Str(RoundDecimal(d, static_cast<int>(places < 0 ? -places : places)));
  });
  add("stringformat", P::Required, [](In in, In p, bool, RenderState&) { return StringFormat(in, p.Print()); });
  add("filesizeformat", P::None, [](In in, In, bool, RenderState&) {
    double b = in.Number();
    if (std::fabs(b) < 1024) {
      int64_t n = static_cast<int64_t>(b);
      return Str(std::to_string(n) + (n == 1 ? " byte" : " bytes"));
    }
    const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
    // u starts at -1 so that the first division lands on KB, index 0. 1572864 is divided twice to
    // 1.5 and prints as 1.5 MB. The limit of 4 keeps the index on PB for larger sizes.
    int u = -1;
    while (std::fabs(b) >= 1024 && u < 4) {
      b /= 1024;
      u++;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f %s", b, units[u]);
    return Str(buf);
  });

  // Text.
  text("upper", [](std::string_view s) {
    return MapChars(s, [](UChar32 c) { return c < 0x80 ? std::toupper(static_cast<int>(c)) : u_toupper(c); });
  }, true);
  text("lower", [](std::string_view s) {
    return MapChars(s, [](UChar32 c) { return c < 0x80 ? std::tolower(static_cast<int>(c)) : u_tolower(c); });
  }, true);
  text("title", Title, true);
  text("capfirst", [](std::string_view s) {
    // Only the first character is mapped; the rest is copied without lowering it. On an empty text
    // the offset is 0 and both pieces are empty.
    size_t first = Utf8Offset(s, 1);
    return MapChars(s.substr(0, first), [](UChar32 c) { return u_toupper(c); }) + std::string(s.substr(first));
  }, true);
  text("phone2numeric", [](std::string_view s) {
    static const char* keys = "22233344455566677778889999";
    std::string out(s);
    for (char& c : out) {
      int l = std::tolower(static_cast<unsigned char>(c));
      // The letter's position in the alphabet indexes keys. One byte replaces one byte, so the
      // length stays the same and other characters are left alone.
      if (l >= 'a' && l <= 'z') c = keys[l - 'a'];
    }
    return out;
  }, true);
  text("iriencode", [](std::string_view s) { return PercentEncode(s, "/#%[]=:;$&()+,!?*@'~"); }, true);
  add("wordcount", P::None, [](In in, In, bool, RenderState&) { return TVal::OfInt(static_cast<int64_t>(Words(in.Print()).size())); });
  // The sign of how picks the side of the text: negative puts the spaces after it, positive before
  // it, and 0 on both sides.
  auto pad = [&](const char* name, int how) {
    add(name, P::Required, [how](In in, In p, bool, RenderState&) {
      std::string s = in.Print();
      // The upper limit bounds how much padding a template can ask for.
      int64_t width = IntArg(p, 0, 100000);
      size_t len = Utf8Length(s);
      // Width is counted in characters, and a text that already fills it is returned whole, not
      // cut.
      if (static_cast<size_t>(width) <= len) return Str(s, in.safe);
      size_t marg = static_cast<size_t>(width) - len;
      if (how < 0) return Str(s + Padding(marg), in.safe);
      if (how > 0) return Str(Padding(marg) + s, in.safe);
      // As Python's str.center: odd margins put the extra space left when the width is odd.
      size_t left = marg / 2 + (marg & static_cast<size_t>(width) & 1);
      return Str(Padding(left) + s + Padding(marg - left), in.safe);
    });
  };
  pad("ljust", -1);
  pad("rjust", 1);
  pad("center", 0);
  add("cut", P::Required, [](In in, In p, bool, RenderState&) {
    std::string s = in.Print(), what = p.Print();
    // An empty search text would match at the same position without end, so it is handled first.
    if (what.empty()) return Str(s, in.safe);
    std::string out;
    size_t from = 0, at;
    while ((at = s.find(what, from)) != std::string::npos) {
      out.append(s, from, at - from);
      from = at + what.size();
    }
    out.append(s, from);
    // Removing semicolons can break entities in text that was already escaped, so that cut loses
    // the safe mark.
    return Str(out, in.safe && what != ";");
  });
  add("truncatechars", P::Required, [](In in, In p, bool, RenderState&) {
    std::string s = in.Print();
    auto n = static_cast<size_t>(IntArg(p, 0, INT32_MAX));
    if (Utf8Length(s) <= n) return Str(s, in.safe);
    // The limit includes the dots, so with 3 or less there is room just for them: 2 gives two
    // dots. It also keeps n - 3 below from wrapping around; "Hello world" with 7 becomes
    // "Hell...".
    if (n <= 3) return Str(std::string("...").substr(0, n), in.safe);
    return Str(s.substr(0, Utf8Offset(s, n - 3)) + "...", in.safe);
  });
  add("truncatewords", P::Required, [](In in, In p, bool, RenderState&) {
    std::string s = in.Print();
    auto n = static_cast<size_t>(IntArg(p, 0, INT32_MAX));
    auto words = Words(s);
    // A text with few enough words is returned with its own spacing. A shortened one is rebuilt
    // with single spaces, and a limit of 0 gives just the dots.
    if (words.size() <= n) return Str(s, in.safe);
    std::string out;
    for (size_t i = 0; i < n; i++) {
      if (i) out += ' ';
      out += words[i];
    }
    return Str(out + (n ? " ..." : "..."), in.safe);
  });
  add("wordwrap", P::Required, [](In in, In p, bool, RenderState&) {
    std::string s = in.Print(), out;
    auto width = static_cast<size_t>(IntArg(p, 1, INT32_MAX));
    auto lines = SplitOn(s, '\n');
    for (size_t l = 0; l < lines.size(); l++) {
      if (l) out += '\n';
      size_t col = 0;
      bool first = true;
      // Words are taken line by line, so existing line breaks stay while runs of spaces shrink to
      // one.
      for (std::string_view w : Words(lines[l])) {
        size_t len = Utf8Length(w);
        // The 1 is the space before the word. With width 5, "aa bb cc" fits bb, as 2 + 1 + 2 = 5,
        // and moves cc to a new line. A word longer than the width is not split.
        if (!first && col + 1 + len > width) {
          out += '\n';
          col = 0;
          // Marks the next word as first on its line, so no space is written in front of it.
          first = true;
        }
        if (!first) {
          out += ' ';
          col++;
        }
        out += w;
        col += len;
        first = false;
      }
    }
    return Str(out, in.safe);
  });
  add("linebreaksbr", P::None, [](In in, In, bool, RenderState& rs) {
    std::string s = Escaped(in, rs), out;
    for (size_t i = 0; i < s.size(); i++) {
      // The \r of a \r\n pair is skipped and the \n makes the break, so the pair counts once; a
      // lone \r still makes one.
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
      if (s[i] == '\n' || s[i] == '\r') {
        out += "<br>";
      } else {
        out += s[i];
      }
    }
    return Str(out, true);
  });
  add("linebreaks", P::None, [](In in, In, bool, RenderState& rs) {
    std::string s = Escaped(in, rs), norm;
    // The three line-end forms are reduced to \n first, because the paragraph search below looks
    // for two \n in a row.
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '\r') {
        norm += '\n';
        if (i + 1 < s.size() && s[i + 1] == '\n') i++;
      } else {
        norm += s[i];
      }
    }
    std::string out;
    size_t i = 0;
    while (i < norm.size()) {
      size_t end = norm.find("\n\n", i);
      std::string_view para(norm.data() + i, (end == std::string::npos ? norm.size() : end) - i);
      // Blank paragraphs produce nothing, so leading empty lines leave no empty element.
      // Separators are added before later paragraphs, when out already has text.
      if (!Trim(para).empty()) {
        if (!out.empty()) out += "\n\n";
        out += "<p>";
        for (char c : Trim(para)) {
          if (c == '\n') {
            out += "<br>";
          } else {
            out += c;
          }
        }
        out += "</p>";
      }
      if (end == std::string::npos) break;
      // Newlines beyond the pair are skipped too, so three in a row still separate just two
      // paragraphs and the next does not begin with a break.
      i = end + 2;
      while (i < norm.size() && norm[i] == '\n') i++;
    }
    return Str(out, true);
  });
  add("urlencode", P::Optional, [](In in, In p, bool has, RenderState&) {
    // The parameter lists the characters to leave unencoded. The default keeps slashes; an empty
    // parameter encodes those as well.
    return Str(PercentEncode(in.Print(), has ? p.Print() : "/"));
  });
  add("urlize", P::None, [](In in, In, bool, RenderState& rs) { return Str(Urlize(in, rs), true); });

  // Lists.
  add("join", P::Optional, [](In in, In p, bool has, RenderState& rs) {
    // A value that is not a list passes through with its safe mark as it was.
    if (in.kind != TVal::List) return in;
    std::string sep = has ? p.Print() : "", out;
    bool esc = rs.autoescape;
    // The separator can be marked safe by the template and then stays raw, while the items come
    // from data and are escaped whenever escaping is on. That is why the joined text can be marked
    // safe below.
    if (esc && !p.safe) sep = HtmlEscape(sep);
    bool first = true;
    for (const Data& e : in.node->list) {
      if (!first) out += sep;
      first = false;
      TVal v = TVal::OfNode(e);
      if (esc) {
        AppendHtmlEscaped(out, v.Print());
      } else {
        v.AppendTo(out);
      }
    }
    return Str(out, true);
  });
  add("first", P::None, [](In in, In, bool, RenderState&) {
    // The result points at the element inside the list's tree, without a copy. An empty list falls
    // through and gives nil.
    if (in.kind == TVal::List && !in.node->list.empty()) return TVal::OfNode(in.node->list.front());
    std::string_view s = in.Text();
    if (in.kind == TVal::Str && !s.empty()) return Str(std::string(s.substr(0, Utf8Offset(s, 1))), in.safe);
    return TVal();
  });
  add("last", P::None, [](In in, In, bool, RenderState&) {
    if (in.kind == TVal::List && !in.node->list.empty()) return TVal::OfNode(in.node->list.back());
    std::string_view s = in.Text();
    if (in.kind == TVal::Str && !s.empty()) {
      // Starts at the last byte and steps back over continuation bytes to the character's first
      // byte, so the character comes out whole.
      size_t at = s.size() - 1;
      while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) at--;
      return Str(std::string(s.substr(at)), in.safe);
    }
    return TVal();
  });
  add("random", P::None, [](In in, In, bool, RenderState&) {
    // Each thread has its own generator, so concurrent renderings need no lock for it.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    if (in.kind == TVal::List && !in.node->list.empty()) return TVal::OfNode(in.node->list[gen() % in.node->list.size()]);
    if (in.kind == TVal::Str && !in.Text().empty()) {
      auto chars = Chars(in.Text());
      return Str(chars[gen() % chars.size()], in.safe);
    }
    return TVal();
  });
  add("slice", P::Required, [](In in, In p, bool, RenderState& rs) {
    // An integer becomes its digits, which SliceIndexes reads as a count: 2 means the same as
    // ":2".
    std::string spec = p.kind == TVal::Int ? std::to_string(p.i) : p.Print();
    if (in.kind == TVal::List) {
      std::vector<Data> items;
      // Items are copied into a new list, so the input list is unchanged.
      for (size_t k : SliceIndexes(spec, in.node->list.size())) items.push_back(in.node->list[k]);
      return KeepList(rs, std::move(items));
    }
    // Texts are cut into characters first, so positions count characters and a multi-byte one
    // stays whole.
    auto chars = Chars(in.Print());
    std::string out;
    for (size_t k : SliceIndexes(spec, chars.size())) out += chars[k];
    return Str(out, in.safe);
  });
  add("make_list", P::None, [](In in, In, bool, RenderState& rs) {
    std::vector<Data> items;
    for (auto& c : Chars(in.Print())) items.push_back(StrData(std::move(c)));
    return KeepList(rs, std::move(items));
  });
  add("split", P::Required, [](In in, In p, bool, RenderState& rs) {
    std::string s = in.Print(), sep = p.Print();
    std::vector<Data> items;
    // An empty separator would be found at the same place forever, so the text is split into
    // characters instead, as make_list does.
    if (sep.empty()) {
      for (auto& c : Chars(s)) items.push_back(StrData(std::move(c)));
    } else {
      size_t from = 0, at;
      while ((at = s.find(sep, from)) != std::string::npos) {
        items.push_back(StrData(s.substr(from, at - from)));
        from = at + sep.size();
      }
      // The remainder is added even when empty: "a,b," split at a comma gives "a", "b" and "". A
      // text without the separator gives a list of one.
      items.push_back(StrData(s.substr(from)));
    }
    return KeepList(rs, std::move(items));
  });

  // Dates.
  auto timeFilter = [&](const char* name, const char* dflt) {
    // dflt is captured as a bare pointer, so it must be a string literal or something else that
    // lives as long as the filter table.
    add(name, P::Optional, [dflt](In in, In p, bool has, RenderState&) {
      // A missing date prints as nothing, while a value of another kind, even a text that looks
      // like a date, is an error.
      if (in.kind == TVal::Nil) return Str("");
      if (in.kind != TVal::Time) Bad("the input must be a Date");
      return Str(FormatTime(in.When(), has ? p.Print() : dflt));
    });
  };
  timeFilter("date", "N j, Y");
  timeFilter("time", "P");
}

}  // namespace zarn::tpl
