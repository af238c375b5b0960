/*
 * Formats and parses times by letter patterns, where a run of one letter names a field and its
 * length picks the style. Format walks the pattern and writes each field at once. Parsing takes
 * two steps: GetLayout turns the pattern into a list of elements, and ParseLayout consumes the
 * value element by element; ParseInLocation loads the zone and joins the two. Both directions
 * share the quoting and run helpers, but month and weekday names are written in Chinese and read
 * in English.
 */
#include "util/date_pattern.h"

#include <cstdio>
#include <cstring>

namespace zarn::dateTool {
namespace {

constexpr const char* kMonth3[12] = {"1月", "2月", "3月", "4月", "5月", "6月",
                                     "7月", "8月", "9月", "10月", "11月", "12月"};
constexpr const char* kMonth4[12] = {"一月", "二月", "三月", "四月", "五月", "六月",
                                     "七月", "八月", "九月", "十月", "十一月", "十二月"};
constexpr const char* kWeek2[7] = {"周日", "周一", "周二", "周三", "周四", "周五", "周六"};
constexpr const char* kWeek3[7] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};

struct ZoneAlias {
  const char* abbrev;
  const char* name;
};
// Matched exactly, case included. UTC maps to an empty name, which a caller can tell from the
// nullptr that TimeZoneName gives for an abbreviation not listed.
constexpr ZoneAlias kTimeZone[24] = {
    {"GMT", "Europe/London"},        {"BST", "Europe/London"},       {"BSDT", "Europe/London"},
    {"CET", "Europe/Paris"},         {"UTC", ""},                    {"PST", "America/Los_Angeles"},
    {"PDT", "America/Los_Angeles"},  {"LA", "America/Los_Angeles"},  {"LAX", "America/Los_Angeles"},
    {"MST", "America/Denver"},       {"MDT", "America/Denver"},      {"CST", "America/Chicago"},
    {"CDT", "America/Chicago"},      {"Chicago", "America/Chicago"}, {"EST", "America/New_York"},
    {"EDT", "America/New_York"},     {"NYC", "America/New_York"},    {"NY", "America/New_York"},
    {"AEST", "Australia/Sydney"},    {"AEDT", "Australia/Sydney"},   {"AWST", "Australia/Perth"},
    {"AWDT", "Australia/Perth"},     {"ACST", "Australia/Adelaide"}, {"ACDT", "Australia/Adelaide"},
};

// The English names are for the parser alone, which ignores their ASCII case.
constexpr const char* kShortMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kShortDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// strchr also finds the terminating zero of its string, so the second test keeps a zero byte in
// the pattern from counting as a letter.
bool IsRunLetter(char c) { return std::strchr("yYxMdDHhKkmsSEewZ", c) != nullptr && c != 0; }

// Digits are built backwards from the end of the buffer. The width counts digits without the sign,
// so -5 at width 2 becomes -05.
void AppendInt(std::string& out, int64_t v, int width = 0) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  bool neg = v < 0;
  // Negating in unsigned arithmetic also covers the smallest int64_t, whose magnitude does not fit
  // the signed type.
  uint64_t u = neg ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (end - p < width) *--p = '0';
  if (neg) out += '-';
  out.append(p, end);
}

// Needs i inside p. The result is at least 1, so the loops that add it to their index move
// forward.
size_t RunLength(std::string_view p, size_t i) {
  size_t j = i + 1;
  while (j < p.size() && p[j] == p[i]) j++;
  return j - i;
}

// Quoting shared by the formatter and the layout builder: at p[i] == '\'', appends the
// literal text it stands for to *lit and returns the index after it.
size_t Quoted(std::string_view p, size_t i, std::string* lit) {
  if (i + 1 >= p.size()) return p.size();  // a final quote prints nothing
  // Two quotes in a row stand for one quote mark.
  if (p[i + 1] == '\'') {
    *lit += '\'';
    return i + 2;
  }
  size_t close = p.find('\'', i + 1);
  // An unclosed quote takes the rest of the pattern as literal text.
  if (close == std::string_view::npos) {
    *lit += p.substr(i + 1);
    return p.size();
  }
  *lit += p.substr(i + 1, close - i - 1);
  return close + 1;
}

// A run length for which a letter has no form prints nothing, yet the caller still steps over the
// run: ddd leaves no trace in the output.
void FormatRun(std::string& out, char c, size_t n, const CivilTime& t, const ZonedTime& zt) {
  switch (c) {
    // The three letters all mean the calendar year; a run of two keeps the last two digits, so
    // 2005 prints as 05.
    case 'y':
    case 'Y':
    case 'x':
      if (n == 1 || n == 3 || n == 4) AppendInt(out, t.year);
      else if (n == 2) AppendInt(out, t.year % 100, 2);
      return;
    case 'M':
      if (n == 1) AppendInt(out, t.month);
      else if (n == 2) AppendInt(out, t.month, 2);
      else if (n == 3) out += kMonth3[t.month - 1];
      else if (n == 4) out += kMonth4[t.month - 1];
      return;
    case 'd':
      // The run length doubles as the minimum width: day 5 is 5 for d and 05 for dd. The other
      // one-or-two-letter fields work the same way.
      if (n <= 2) AppendInt(out, t.day, static_cast<int>(n));
      return;
    case 'D':
      if (n <= 2) AppendInt(out, t.yday, static_cast<int>(n));
      return;
    case 'H':
      if (n <= 2) AppendInt(out, t.hour, static_cast<int>(n));
      return;
    case 'h':
      // A 12-hour clock without a zero: hours 0 and 12 print as 12, hour 13 as 1.
      if (n <= 2) AppendInt(out, t.hour % 12 == 0 ? 12 : t.hour % 12, static_cast<int>(n));
      return;
    case 'K':
      // Here the range is 0 to 11, so noon and midnight both print 0.
      if (n <= 2) AppendInt(out, t.hour % 12, static_cast<int>(n));
      return;
    case 'k':
      // The day runs from 1 to 24, with midnight shown as 24.
      if (n <= 2) AppendInt(out, t.hour == 0 ? 24 : t.hour, static_cast<int>(n));
      return;
    case 'm':
      if (n <= 2) AppendInt(out, t.minute, static_cast<int>(n));
      return;
    case 's':
      if (n <= 2) AppendInt(out, t.second, static_cast<int>(n));
      return;
    case 'S':
      // Fractions are cut, not rounded: 987654321 nanoseconds print as 9, 98 or 987.
      if (n == 1) AppendInt(out, t.nsec / 100000000);
      else if (n == 2) AppendInt(out, t.nsec / 10000000, 2);
      else if (n == 3) AppendInt(out, t.nsec / 1000000, 3);
      return;
    case 'E':
      // The weekday is an index counted from Sunday as 0, as the tables are laid out.
      if (n == 2) out += kWeek2[t.weekday];
      else if (n == 3) out += kWeek3[t.weekday];
      return;
    case 'e':
      if (n == 1) AppendInt(out, t.weekday);
      else if (n == 2) AppendInt(out, t.weekday, 2);
      return;
    case 'w':
      if (n <= 2) AppendInt(out, IsoWeek(t.year, t.month, t.day), static_cast<int>(n));
      return;
    case 'Z':
      if (n == 1 || n == 2) {
        out += zt.offset < 0 ? '-' : '+';
        AppendInt(out, (zt.offset < 0 ? -zt.offset : zt.offset) / 3600, 2);
        out += n == 1 ? "00" : ":00";
      } else if (n == 3) {
        // The name is found through the zone's abbreviation, so a zone outside the table prints
        // nothing, and nor does UTC, whose name is empty.
        if (const char* name = TimeZoneName(zt.Abbrev())) out += name;
      }
      return;
  }
}

}  // namespace

const char* TimeZoneName(std::string_view abbrev) {
  for (const ZoneAlias& a : kTimeZone) {
    if (abbrev == a.abbrev) return a.name;
  }
  return nullptr;
}

std::string Format(std::string_view p, const ZonedTime& zt) {
  CivilTime t = zt.Civil();
  std::string out;
  out.reserve(p.size() + 16);
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\'') {
      i = Quoted(p, i, &out);
    } else if (IsRunLetter(c)) {
      size_t n = RunLength(p, i);
      FormatRun(out, c, n, t, zt);
      i += n;
    } else {
      // Letters handled here do not form runs; each occurrence is printed by itself, so GG gives
      // ADAD.
      switch (c) {
        case 'a': out += t.hour <= 12 ? "上午" : "下午"; break;
        case 'G': out += "AD"; break;
        case 'C': {
          // C stands for the first two digits of the year's text, 20 for 2024.
          std::string y;
          AppendInt(y, t.year);
          out += y.substr(0, 2);
          break;
        }
        case 'z': out += zt.Abbrev(); break;
        // Other bytes are copied one by one, which carries multi-byte UTF-8 text in the pattern
        // through whole.
        default: out += c;
      }
      i++;
    }
  }
  return out;
}

// Each field element keeps the pattern text it came from, because ParseLayout quotes it when the
// value does not match.
Layout GetLayout(std::string_view p) {
  Layout lay;
  lay.name = std::string(p);
  auto literal = [&](std::string_view s) {
    if (s.empty()) return;
    // Neighbouring literals are merged, so a run of separators or quoted pieces is compared in one
    // step.
    if (!lay.elems.empty() && lay.elems.back().field == Field::Literal) lay.elems.back().text += s;
    else lay.elems.push_back({Field::Literal, std::string(s)});
  };
  auto field = [&](Field f, std::string_view src) { lay.elems.push_back({f, std::string(src)}); };
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '\'') {
      std::string lit;
      i = Quoted(p, i, &lit);
      literal(lit);
      continue;
    }
    // A point or comma directly before S belongs to the fraction: ss.SSS becomes Second2 and then
    // Fraction with the text ".SSS". Such a fraction may be absent from the value, while S without
    // a separator demands digits.
    if ((c == '.' || c == ',') && i + 1 < p.size() && p[i + 1] == 'S') {
      size_t n = RunLength(p, i + 1);
      field(Field::Fraction, p.substr(i, n + 1));
      i += n + 1;
      continue;
    }
    size_t n = IsRunLetter(c) ? RunLength(p, i) : 1;
    std::string_view run = p.substr(i, n);
    switch (c) {
      case 'y':
      case 'Y':
      // Any run length but two asks for exactly four digits.
      case 'x': field(n == 2 ? Field::Year2 : Field::Year4, run); break;
      case 'M':
        // A run of five or more adds no element, so the value must have nothing in its place.
        if (n == 1) field(Field::Month, run);
        else if (n == 2) field(Field::Month2, run);
        else if (n == 3) field(Field::MonthAbbr, run);
        else if (n == 4) field(Field::MonthName, run);
        break;
      case 'd': field(n == 1 ? Field::Day : Field::Day2, run); break;
      // H and HH read alike, one or two digits, whereas hh insists on two.
      case 'H': field(Field::Hour, run); break;
      case 'h': field(n == 1 ? Field::Hour12 : Field::Hour12Two, run); break;
      case 'm': field(n == 1 ? Field::Minute : Field::Minute2, run); break;
      case 's': field(n == 1 ? Field::Second : Field::Second2, run); break;
      case 'S': field(Field::FracDigits, run); break;
      case 'E': field(n == 2 ? Field::WeekdayAbbr : Field::WeekdayName, run); break;
      case 'a': field(Field::AmPm, run); break;
      case 'Z':
        if (n == 1) field(Field::ZoneHHMM, run);
        else if (n == 2) field(Field::ZoneHH_MM, run);
        break;
      // Letters without a case here, such as D, k and w, become literal text, so the value must
      // contain those very letters.
      default: literal(run);
    }
    i += n;
  }
  return lay;
}

namespace {

// An index past the end is simply not a digit, which lets callers probe v without checking its
// length.
bool Digit(std::string_view v, size_t i) { return i < v.size() && v[i] >= '0' && v[i] <= '9'; }

// One or two digits, or exactly two when fixed.
bool GetNum(std::string_view& v, bool fixed, int& out) {
  // A failure consumes nothing. A second digit is taken whenever there is one, even for a
  // one-letter field: the pattern Md reads 123 as month 12, day 3.
  if (!Digit(v, 0)) return false;
  if (!Digit(v, 1)) {
    if (fixed) return false;
    out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

bool EqualFoldPrefix(std::string_view v, std::string_view word) {
  if (v.size() < word.size()) return false;
  for (size_t i = 0; i < word.size(); i++) {
    char a = v[i], b = word[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

// Returns the index of the name that v starts with and removes it from v, or -1 with v unchanged.
// No name in the tables passed here is a prefix of another in the same table, so their order does
// not affect the match.
template <size_t N>
int LookupName(std::string_view& v, const char* const (&names)[N]) {
  for (size_t i = 0; i < N; i++) {
    size_t len = std::strlen(names[i]);
    if (EqualFoldPrefix(v, std::string_view(names[i], len))) {
      v.remove_prefix(len);
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Separator and digits; nanoseconds from the first nine digits.
int32_t Nanos(std::string_view digits) {
  // Callers pass the digits without the separator. Missing places are filled with zeros, so "25"
  // gives 250000000; digits after the ninth are ignored, which also keeps the result within
  // int32_t.
  int32_t ns = 0;
  size_t k = 0;
  for (; k < digits.size() && k < 9; k++) ns = ns * 10 + (digits[k] - '0');
  for (; k < 9; k++) ns *= 10;
  return ns;
}

// Reads a sign, two hour digits and two minute digits into seconds east of UTC: -05:30 gives -(5 *
// 60 + 30) * 60 = -19800. v is shortened only on success.
bool ParseOffset(std::string_view& v, bool colon, int& offset) {
  size_t need = colon ? 6 : 5;
  if (v.size() < need || (colon && v[3] != ':')) return false;
  char sign = v[0];
  // GetNum shortens the view it reads, so it gets separate views and v stays whole if a later
  // check fails.
  std::string_view hh = v.substr(1, 2), mm = v.substr(colon ? 4 : 3, 2);
  int h, m;
  if (!GetNum(hh, true, h) || !GetNum(mm, true, m)) return false;
  if (sign != '+' && sign != '-') return false;
  if (h > 24 || m > 60) return false;
  offset = (h * 60 + m) * 60;
  if (sign == '-') offset = -offset;
  v.remove_prefix(need);
  return true;
}

}  // namespace

// Consumes v from the front, one element at a time, and combines the fields only after the last
// one. *out is written only on success; err may be null. loc must be a real zone when the value
// carries an offset, since its rules are consulted then.
bool ParseLayout(const Layout& layout, std::string_view value, const TimeZone* loc, ZonedTime* out,
                 std::string* err) {
  std::string_view v = value;
  int64_t year = 0;
  // -1 marks a month or day that the layout did not supply; an absent time of day stays at
  // midnight.
  int month = -1, day = -1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  bool pm = false, am = false, utc = false, hasOffset = false;
  int offset = 0;
  // Set when a number was read but lies outside its bounds, which earns a different message from
  // text that does not match.
  const char* range = nullptr;
  auto fail = [&](const LayoutElem& e) {
    if (err) {
      *err = "parsing time \"" + std::string(value) + "\" as \"" + layout.name + "\": cannot parse \"" +
             std::string(v) + "\" as \"" + e.text + "\"";
    }
    return false;
  };
  for (size_t i = 0; i < layout.elems.size(); i++) {
    const LayoutElem& e = layout.elems[i];
    int n = 0;
    bool ok = true;
    switch (e.field) {
      case Field::Literal:
        // substr shortens itself at the end of v, so a value that is too short just compares
        // unequal.
        ok = v.substr(0, e.text.size()) == e.text;
        if (ok) v.remove_prefix(e.text.size());
        break;
      case Field::Year2:
        ok = Digit(v, 0) && Digit(v, 1);
        if (ok) {
          n = (v[0] - '0') * 10 + (v[1] - '0');
          // 69 to 99 become 1969 to 1999, and 00 to 68 become 2000 to 2068.
          year = n >= 69 ? 1900 + n : 2000 + n;
          v.remove_prefix(2);
        }
        break;
      case Field::Year4:
        // Exactly four digits are taken and the rest left for the next element, so yyyyMMdd can
        // split 20240305.
        ok = Digit(v, 0) && Digit(v, 1) && Digit(v, 2) && Digit(v, 3);
        if (ok) {
          year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
          v.remove_prefix(4);
        }
        break;
      case Field::Month:
      case Field::Month2:
        ok = GetNum(v, e.field == Field::Month2, month);
        if (ok && (month < 1 || month > 12)) range = "month";
        break;
      case Field::MonthAbbr:
      case Field::MonthName:
        month = e.field == Field::MonthAbbr ? LookupName(v, kShortMonths) : LookupName(v, kLongMonths);
        ok = month >= 0;
        // Turns the table index into 1 to 12; a failed lookup ends up as 0, but ok is already
        // false by then.
        month++;
        break;
      case Field::Day:
      case Field::Day2:
        // The bounds wait until the end, because the month and year that decide them may come
        // later in the pattern.
        ok = GetNum(v, e.field == Field::Day2, day);
        break;
      case Field::Hour:
        ok = GetNum(v, false, hour);
        if (ok && hour > 23) range = "hour";
        break;
      case Field::Hour12:
      case Field::Hour12Two:
        ok = GetNum(v, e.field == Field::Hour12Two, hour);
        if (ok && hour > 12) range = "hour";
        break;
      case Field::Minute:
      case Field::Minute2:
        ok = GetNum(v, e.field == Field::Minute2, minute);
        if (ok && minute > 59) range = "minute";
        break;
      case Field::Second:
      case Field::Second2:
        ok = GetNum(v, e.field == Field::Second2, second);
        // Second 60 is refused, so a leap second cannot be read.
        if (ok && second > 59) range = "second";
        // A fraction after the seconds is accepted even when the layout has none.
        if (ok && !range && v.size() >= 2 && (v[0] == '.' || v[0] == ',') && Digit(v, 1) &&
            !(i + 1 < layout.elems.size() && layout.elems[i + 1].field == Field::Fraction)) {
          // k counts the separator as well: for 05.25 under ss, ".25" remains after the seconds,
          // stores 250000000 and is removed as three characters.
          size_t k = 1;
          while (Digit(v, k)) k++;
          nsec = Nanos(v.substr(1, k - 1));
          v.remove_prefix(k);
        }
        break;
      case Field::Fraction:
        // ok stays true when no fraction is present.
        if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && Digit(v, 1)) {
          size_t k = 1;
          while (Digit(v, k)) k++;
          nsec = Nanos(v.substr(1, k - 1));
          v.remove_prefix(k);
        }
        break;
      case Field::FracDigits: {
        // Takes every digit that follows, however many S the pattern had.
        size_t k = 0;
        while (Digit(v, k)) k++;
        ok = k > 0;
        if (ok) {
          nsec = Nanos(v.substr(0, k));
          v.remove_prefix(k);
        }
        break;
      }
      // The weekday must be a known name but is not compared with the date.
      case Field::WeekdayAbbr: ok = LookupName(v, kShortDays) >= 0; break;
      case Field::WeekdayName: ok = LookupName(v, kLongDays) >= 0; break;
      case Field::AmPm:
        // Only upper-case markers match.
        if (v.substr(0, 2) == "PM") pm = true;
        else if (v.substr(0, 2) == "AM") am = true;
        else ok = false;
        if (ok) v.remove_prefix(2);
        break;
      case Field::ZoneHHMM:
      case Field::ZoneHH_MM:
        ok = ParseOffset(v, e.field == Field::ZoneHH_MM, offset);
        hasOffset = ok;
        break;
      case Field::ZoneISO:
        // A plain Z means UTC; anything else must be an offset with a colon.
        if (!v.empty() && v[0] == 'Z') {
          v.remove_prefix(1);
          utc = true;
        } else {
          ok = ParseOffset(v, true, offset);
          hasOffset = ok;
        }
        break;
    }
    if (!ok) return fail(e);
    if (range) {
      if (err) *err = "parsing time \"" + std::string(value) + "\": " + range + " out of range";
      return false;
    }
  }
  if (!v.empty()) {
    if (err) *err = "parsing time \"" + std::string(value) + "\": extra text: \"" + std::string(v) + "\"";
    return false;
  }
  // Done after the loop because the marker may stand before the hour. 3 PM becomes 15, 12 PM stays
  // 12 and 12 AM becomes 0.
  if (pm && hour < 12) hour += 12;
  else if (am && hour == 12) hour = 0;
  // A pattern with only a time of day therefore yields 1 January of year 0.
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // The year matters for February: 29 passes in 2024 and fails in 2023.
  if (day < 1 || day > DaysInMonth(year, month)) {
    if (err) *err = "parsing time \"" + std::string(value) + "\": day out of range";
    return false;
  }
  // An explicit UTC mark overrides loc.
  if (utc) {
    *out = ZonedTime::FromFields(year, month, day, hour, minute, second, nsec, TimeZone::Utc());
    return true;
  }
  if (hasOffset) {
    // The fields are first taken as if they were UTC, then shifted by the offset: 12:00 with
    // +08:00 is the instant 04:00 UTC.
    ZonedTime t = ZonedTime::FromFields(year, month, day, hour, minute, second, nsec, TimeZone::Utc());
    int64_t instant = t.sec - offset;
    // loc is kept when its own offset at that instant agrees with the one in the value, so the
    // result stays in the named zone; otherwise a fixed-offset zone preserves what was written.
    const TimeZone* z = loc->OffsetAt(instant) == offset ? loc : TimeZone::Fixed(offset);
    *out = ZonedTime::At(instant, t.nsec, z);
    return true;
  }
  *out = ZonedTime::FromFields(year, month, day, hour, minute, second, nsec, loc);
  return true;
}

bool ParseInLocation(std::string_view pattern, std::string_view value, std::string_view zoneName,
                     ZonedTime* out, std::string* err) {
  // The zone comes first, so one that does not load fails the call before the value is looked at.
  const TimeZone* loc = TimeZone::Load(zoneName, err);
  if (!loc) return false;
  return ParseLayout(GetLayout(pattern), value, loc, out, err);
}

}  // namespace zarn::dateTool
