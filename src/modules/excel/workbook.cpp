/*
 * Keeps a workbook as a list of named sheets with sparse cells, turns stored numbers and dates
 * into the text a reader sees, and converts to and from the zipped XML parts of an xlsx file. Load
 * unpacks the zip, follows the relationship parts to the workbook, reads shared strings and
 * styles, and then the sheets whose cells refer to both by index. Reading a cell goes through
 * Display, which maps its style index to a number format and hands it to FormatNumber, or
 * FormatDate for date codes. Save rebuilds the package from the sheets, the active tab and the
 * kept styles text, collecting shared strings as it writes cells. Columns and rows count from 1,
 * sheet indexes from 0, and the sheet list must stay non-empty.
 */
#include "modules/excel/workbook.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "modules/excel/xml.h"
#include "modules/excel/zip_io.h"

namespace zarn::excel {

namespace {

// Sheet limits: column 16384 is XFD. ParseCellRef and Load both refuse positions beyond these, so
// stored cells stay within range.
constexpr uint32_t kMaxCol = 16384;
constexpr uint32_t kMaxRow = 1048576;
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// Folds ASCII letters only; bytes of multi-byte UTF-8 characters pass through unchanged, so
// accented letters still compare by case.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. A two-byte
// "é" therefore counts as one.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

// What a sheet tab can be called: 1 to 31 characters, none of : \ / ? * [ ], not
// starting or ending with an apostrophe.
bool ValidSheetName(std::string_view n) {
  if (n.empty() || CodePoints(n) > 31 || n.front() == '\'' || n.back() == '\'') return false;
  return n.find_first_of(":\\/?*[]") == std::string_view::npos;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True when an escape of exactly seven bytes starts at i: underscore, lowercase x, four hex
// digits, underscore. The length test comes first so that the indexing after it stays inside the
// view.
bool EscapeAt(std::string_view s, size_t i) {
  return i + 7 <= s.size() && s[i] == '_' && s[i + 1] == 'x' && IsHex(s[i + 2]) && IsHex(s[i + 3]) &&
         IsHex(s[i + 4]) && IsHex(s[i + 5]) && s[i + 6] == '_';
}

// Control characters cannot appear in XML 1.0; workbooks carry them as _xHHHH_, and a
// literal _xHHHH_ in the text is protected as _x005F_xHHHH_.
void AppendCellText(std::string& out, std::string_view s) {
  // The _xHHHH_ layer is built in t first and XML escaping is applied to the whole result, the
  // reverse of reading, where DecodeCellText works on text the parser has already unescaped.
  std::string t;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      // The escape is seven characters, for example _x0001_ for byte 1, so eight bytes just hold
      // it with its terminator.
      char buf[8];
      std::snprintf(buf, sizeof buf, "_x%04X_", c);
      t += buf;
    } else if (EscapeAt(s, i)) {
      // Only the underscore is replaced; the loop then copies the rest as plain text. "_x0041_"
      // becomes "_x005F_x0041_", which DecodeCellText turns back into "_x0041_" and not into "A".
      t += "_x005F_";  // stands for this underscore
    } else {
      t += s[i];
    }
  }
  AppendXmlEscaped(out, t);
}

// Reverses AppendCellText. After an escape is decoded, scanning resumes behind its closing
// underscore, so the output of one escape cannot become the start of another.
std::string DecodeCellText(std::string_view s) {
  if (s.find("_x") == std::string_view::npos) return std::string(s);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (EscapeAt(s, i)) {
      // The four digits are copied into a string because strtoul needs a terminator, which a view
      // does not promise.
      unsigned c = static_cast<unsigned>(std::strtoul(std::string(s.substr(i + 2, 4)).c_str(), nullptr, 16));
      // Writes the code as one, two or three UTF-8 bytes. _x00E9_ takes the middle case and gives
      // C3 A9.
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
      } else {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
      }
      i += 7;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// The text of a shared or inline string item: its t, or the t of each run (phonetic
// runs are a reading aid, not content).
std::string ItemText(const XmlNode& si) {
  std::string s;
  for (const auto& c : si.children) {
    if (c->name == "t") s += c->AllText();
    else if (c->name == "r")
      if (const XmlNode* t = c->Child("t")) s += t->AllText();
  }
  // Decoding runs once on the joined text, so callers get plain content and must not decode it
  // again.
  return DecodeCellText(s);
}

// Accepts plain decimal digits, with no sign or spaces. The limit of nine digits keeps the value
// at or below 999999999, so v cannot overflow. On failure out is left as it was, which callers
// rely on to keep a default.
bool ParseUint(std::string_view s, uint32_t& out) {
  if (s.empty() || s.size() > 9) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  out = v;
  return true;
}

// Format codes indexed by number format id. A null entry has no code here, and Display then falls
// back to General. The escaped question marks in entry 13 keep the compiler from seeing a
// trigraph.
const char* kBuiltinFormats[50] = {
    "General", "0", "0.00", "#,##0", "#,##0.00", nullptr, nullptr, nullptr, nullptr, "0%",
    "0.00%", "0.00E+00", "# ?/?", "# ?\?/?\?", "mm-dd-yy", "d-mmm-yy", "d-mmm", "mmm-yy", "h:mm AM/PM",
    "h:mm:ss AM/PM", "h:mm", "h:mm:ss", "m/d/yy h:mm", nullptr, nullptr, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "#,##0 ;(#,##0)",
    "#,##0 ;[Red](#,##0)", "#,##0.00;(#,##0.00)", "#,##0.00;[Red](#,##0.00)", nullptr, nullptr, nullptr,
    nullptr, "mm:ss", "[h]:mm:ss", "mmss.0", "##0.0E+0", "@"};

std::string General(double v) {
  if (std::isnan(v) || std::isinf(v)) return "#NUM!";
  char buf[40];
  // Whole numbers below 1e15 print in full, without an exponent; larger ones go through the loop
  // below, so 1e15 prints as 1e+15.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
    return buf;
  }
  // The shortest form that reads back as the same number.
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

const char* kMonths[12] = {"January", "February", "March", "April", "May", "June",
                           "July", "August", "September", "October", "November", "December"};
const char* kDays[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  // Moves the origin to 1 March of year 0, so that a leap day falls at the end of a counting year.
  // For day 0 this gives 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, which is 1 January
  // 1970.
  z += 719468;
  // Division truncates toward zero, so negative values are shifted first to get the floor. That
  // keeps doe, the day within the 400-year era, between 0 and 146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them in a row span 153 days, which lets integer
  // arithmetic find both month and day without a table.
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the counting year that began the previous March, so the civil
  // year is one higher.
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// One piece of a date code. width is the length of the letter run, which picks the style, such as
// 3 for "mmm"; text is filled for Lit alone. An m run starts as Month and may be changed to Minute
// at the end of DateTokens.
struct Tok {
  enum Kind { Lit, Year, Month, Day, Hour, Minute, Second, AmPm, Elapsed } kind;
  int width;
  std::string text;
};

std::string FormatDate(double v, const std::vector<Tok>& toks) {
  // A serial that is negative or past the upper bound has no date here and is shown as a plain
  // number.
  if (v < 0 || v > 2958466) return General(v);
  double whole = std::floor(v);
  // The fraction of the day is rounded to whole seconds, which hides binary noise. It can round up
  // to a full day: 0.999999 gives 86400 seconds, which the next step carries into the following
  // day as 00:00:00.
  int64_t secs = static_cast<int64_t>(std::llround((v - whole) * 86400.0));
  int64_t serial = static_cast<int64_t>(whole);
  if (secs >= 86400) {
    secs -= 86400;
    ++serial;
  }
  int y, m, d, wd;
  if (serial == 60) {  // the day that 1900 never had, kept by the 1900 date system
    y = 1900, m = 2, d = 29, wd = 3;
  } else {
    // Serials below 60 are shifted by one day less, because the extra 29 February is counted from
    // 60 on. Serial 1 becomes -25567, which is 1 January 1900, and serial 61 becomes 1 March 1900.
    int64_t days = serial < 60 ? serial - 25568 : serial - 25569;  // to days since 1970
    CivilFromDays(days, y, m, d);
    // Day 0 was a Thursday, index 4. Adding 11, which is 4 plus 7, keeps the sum positive when the
    // remainder is negative.
    wd = static_cast<int>(((days % 7) + 11) % 7);
  }
  int hh = static_cast<int>(secs / 3600), mi = static_cast<int>(secs / 60 % 60), ss = static_cast<int>(secs % 60);
  bool twelve = false;
  // An AM/PM mark switches hours to the 12-hour clock wherever it stands, usually after the hour,
  // so the tokens are scanned before any output.
  for (const Tok& t : toks) twelve |= t.kind == Tok::AmPm;
  std::string out;
  char buf[32];
  // Pads to two digits for a run of two or more letters: March is "3" for "m" and "03" for "mm".
  auto num = [&](int value, int width) {
    std::snprintf(buf, sizeof buf, "%0*d", width >= 2 ? 2 : 1, value);
    out += buf;
  };
  for (const Tok& t : toks) {
    switch (t.kind) {
      case Tok::Lit: out += t.text; break;
      case Tok::Year:
        std::snprintf(buf, sizeof buf, t.width <= 2 ? "%02d" : "%04d", t.width <= 2 ? y % 100 : y);
        out += buf;
        break;
      case Tok::Month:
        if (t.width >= 5) out += kMonths[m - 1][0];
        else if (t.width == 4) out += kMonths[m - 1];
        else if (t.width == 3) out.append(kMonths[m - 1], 3);
        else num(m, t.width);
        break;
      case Tok::Day:
        if (t.width >= 4) out += kDays[wd];
        else if (t.width == 3) out.append(kDays[wd], 3);
        else num(d, t.width);
        break;
      // On the 12-hour clock both midnight and noon print as 12.
      case Tok::Hour: num(twelve ? (hh % 12 == 0 ? 12 : hh % 12) : hh, t.width); break;
      case Tok::Minute: num(mi, t.width); break;
      case Tok::Second: num(ss, t.width); break;
      case Tok::AmPm: out += hh < 12 ? "AM" : "PM"; break;
      case Tok::Elapsed:
        // Elapsed hours include the whole days: 1.5 under [h] gives 1 * 24 + 12 = 36.
        std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(serial * 24 + hh));
        out += buf;
        break;
    }
  }
  return out;
}

// Splits a date code into tokens; false when the code holds no date or time part.
bool DateTokens(std::string_view code, std::vector<Tok>& toks) {
  bool any = false;
  for (size_t i = 0; i < code.size();) {
    char c = code[i];
    char lc = Lower(c);
    if (c == '"') {
      size_t e = code.find('"', i + 1);
      if (e == std::string_view::npos) e = code.size();
      // An unclosed quote takes the rest of the code as literal text; i then lies past the end and
      // the loop stops.
      toks.push_back({Tok::Lit, 0, std::string(code.substr(i + 1, e - i - 1))});
      i = e + 1;
    } else if (c == '\\' && i + 1 < code.size()) {
      toks.push_back({Tok::Lit, 0, std::string(1, code[i + 1])});
      i += 2;
    } else if (c == '[') {
      size_t e = code.find(']', i);
      if (e == std::string_view::npos) e = code.size();
      std::string_view in = code.substr(i + 1, e - i - 1);
      // A bracket starting with h becomes elapsed hours. Tags such as [Red] add no token and do
      // not make the code a date.
      if (!in.empty() && Lower(in[0]) == 'h') {
        toks.push_back({Tok::Elapsed, 1, {}});
        any = true;
      }
      i = e + 1;
    } else if (code.substr(i).size() >= 5 && SameName(code.substr(i, 5), "am/pm")) {
      toks.push_back({Tok::AmPm, 0, {}});
      i += 5;
    } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      // A run of one letter becomes one token whose width is the run length, so "yyyy" is a single
      // Year of width 4.
      size_t j = i;
      while (j < code.size() && Lower(code[j]) == lc) ++j;
      int w = static_cast<int>(j - i);
      Tok::Kind k = lc == 'y' ? Tok::Year : lc == 'm' ? Tok::Month : lc == 'd' ? Tok::Day : lc == 'h' ? Tok::Hour : Tok::Second;
      toks.push_back({k, w, {}});
      any = true;
      i = j;
    } else if (c == '_' || c == '*') {
      i += 2;  // padding directives
    } else if (c == '.' && i + 1 < code.size() && code[i + 1] == '0') {
      // Fractional second digits are skipped, as FormatDate works in whole seconds; "mmss.0"
      // prints like "mmss".
      while (++i < code.size() && code[i] == '0') {
      }
    } else {
      toks.push_back({Tok::Lit, 0, std::string(1, c)});
      ++i;
    }
  }
  // "m" right after an hour or right before a second is minutes.
  for (size_t i = 0; i < toks.size(); ++i) {
    // Runs of three or more letters are month names and stay as they are. In "m/d/yy h:mm" the
    // first m has a day after it and stays a month, while the last one follows the hour and
    // becomes minutes.
    if (toks[i].kind != Tok::Month || toks[i].width > 2) continue;
    // Looks back to the nearest token that is not literal text, so the colon in "h:mm" does not
    // hide the hour. The second loop does the same forwards, which settles "mm:ss".
    for (size_t j = i; j-- > 0;) {
      if (toks[j].kind == Tok::Lit) continue;
      if (toks[j].kind == Tok::Hour || toks[j].kind == Tok::Elapsed) toks[i].kind = Tok::Minute;
      break;
    }
    for (size_t j = i + 1; j < toks.size(); ++j) {
      if (toks[j].kind == Tok::Lit) continue;
      if (toks[j].kind == Tok::Second) toks[i].kind = Tok::Minute;
      break;
    }
  }
  return any;
}

// Expects bare integer digits, with no sign or decimal part. Working from the right keeps the
// earlier positions valid: "1234567" gets a comma at 4, then at 1, giving "1,234,567".
void GroupThousands(std::string& digits) {
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<size_t>(i), ",");
}

}  // namespace

// Reads references such as "B12" in either case, without dollar signs. col and row are set only on
// success. A missing letter part, a missing number or a row with a leading zero is refused.
bool ParseCellRef(std::string_view ref, uint32_t& col, uint32_t& row) {
  size_t i = 0;
  uint32_t c = 0;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) {
    // Letters are digits from 1 to 26 in base 26, so XFD is 24 * 676 + 6 * 26 + 4 = 16384.
    // Checking the limit at each step also stops a long run of letters from overflowing c.
    c = c * 26 + static_cast<uint32_t>(Lower(ref[i]) - 'a' + 1);
    if (c > kMaxCol) return false;
    ++i;
  }
  if (i == 0 || i == ref.size() || ref[i] == '0') return false;
  uint32_t r = 0;
  if (!ParseUint(ref.substr(i), r) || r == 0 || r > kMaxRow) return false;
  col = c;
  row = r;
  return true;
}

std::string CellRefName(uint32_t col, uint32_t row) {
  std::string letters;
  // Since there is no zero digit, 1 is taken off before each division. Column 28 gives remainder
  // 1, "B", then column 1, "A", so "AB".
  for (; col > 0; col = (col - 1) / 26) letters.insert(letters.begin(), static_cast<char>('A' + (col - 1) % 26));
  return letters + std::to_string(row);
}

// Picks the section of the code that suits the value, hands date codes to FormatDate, and
// otherwise splits the section into a prefix, one digit pattern and a suffix. With "#,##0.00",
// -1234.5 becomes "1234.50", is grouped to "1,234.50" and gets its minus at the end.
std::string FormatNumber(double v, std::string_view code) {
  if (code.empty() || SameName(code, "General") || code == "@") return General(v);
  // Sections: positive;negative;zero;text.
  std::vector<std::string_view> sec;
  for (size_t s = 0;;) {
    size_t e = code.find(';', s);
    sec.push_back(code.substr(s, e == std::string_view::npos ? std::string_view::npos : e - s));
    if (e == std::string_view::npos) break;
    s = e + 1;
  }
  std::string_view use = sec[0];
  // neg stays set only when the code has a single section; this function then has to add the minus
  // itself.
  bool neg = v < 0;
  if (neg && sec.size() > 1) {
    use = sec[1];
    v = -v;
    neg = false;  // the section writes its own sign
  } else if (v == 0 && sec.size() > 2) {
    use = sec[2];
  }
  std::vector<Tok> toks;
  // Dates are tried first. A number code makes DateTokens return false, and its tokens are
  // dropped.
  if (DateTokens(use, toks)) return FormatDate(v, toks);
  if (SameName(use, "General")) return (neg ? "-" : "") + General(std::fabs(v));
  // A number code: literal text around one digit pattern.
  std::string prefix, suffix;
  int decimals = 0;
  bool thousands = false, percent = false, sci = false, inDigits = false, afterPoint = false, seenDigits = false;
  for (size_t i = 0; i < use.size(); ++i) {
    char c = use[i];
    // Literal text belongs to the prefix until the first digit placeholder or decimal point
    // appears, and to the suffix from then on.
    std::string& lit = seenDigits ? suffix : prefix;
    if (c == '"') {
      size_t e = use.find('"', i + 1);
      if (e == std::string_view::npos) e = use.size();
      lit.append(use.substr(i + 1, e - i - 1));
      i = e;
      inDigits = false;
    } else if (c == '\\' && i + 1 < use.size()) {
      lit += use[++i];
    } else if (c == '[') {
      size_t e = use.find(']', i);
      i = e == std::string_view::npos ? use.size() : e;
    } else if (c == '_' || c == '*') {
      // An underscore stands for a gap as wide as the next character, shown here as one space; an
      // asterisk and its fill character print nothing.
      if (c == '_') lit += ' ';
      ++i;
    } else if (c == '0' || c == '#' || c == '?') {
      seenDigits = inDigits = true;
      if (afterPoint) ++decimals;
    } else if (c == '.' && (inDigits || (i + 1 < use.size() && (use[i + 1] == '0' || use[i + 1] == '#')))) {
      afterPoint = seenDigits = inDigits = true;
    } else if (c == ',' && inDigits) {
      thousands = true;
    } else if ((c == 'E' || c == 'e') && inDigits) {
      // The sign and zeros of the exponent are consumed here, so they are not counted as decimals.
      // "0.00E+00" keeps two, and 1234.5 prints as 1.23E+03.
      sci = true;
      while (i + 1 < use.size() && (use[i + 1] == '+' || use[i + 1] == '-' || use[i + 1] == '0')) ++i;
    } else if (c == '%') {
      percent = true;
      lit += '%';
      inDigits = false;
    } else {
      lit += c;
      inDigits = false;
    }
  }
  // A section with no digit placeholder shows just its text, so a zero section of "-" in quotes
  // prints a dash in place of the number.
  if (!seenDigits) return prefix;
  // Works on the magnitude; the sign is put back in front of the prefix on return.
  double x = std::fabs(v) * (percent ? 100 : 1);
  char buf[400];
  if (sci) {
    std::snprintf(buf, sizeof buf, "%.*E", decimals, x);
    return (neg ? "-" : "") + prefix + buf + suffix;
  }
  // Huge values would not fit buf when written out in full. Infinity and NaN also leave here, and
  // General shows them as #NUM!.
  if (x >= 1e300 || std::isnan(x)) return General(v);
  // Halves round away from zero, judged on the number's 15 significant digits as the
  // spreadsheet shows them (2.25 -> 2.3, 1.005 -> 1.01), not on its binary expansion.
  double scale = std::pow(10.0, decimals);
  // From 1e15 on, 15 significant digits would cut into digits that are to be shown, so such values
  // go to printf as they are.
  if (x * scale < 1e15) {
    char tmp[64];
    std::snprintf(tmp, sizeof tmp, "%.15g", x * scale);
    x = std::round(std::strtod(tmp, nullptr)) / scale;
  }
  std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
  std::string body(buf);
  // With no decimals there is no point; dot is then npos and ip takes the whole text.
  size_t dot = body.find('.');
  std::string ip = body.substr(0, dot);
  if (thousands) GroupThousands(ip);
  std::string out = ip + (dot == std::string::npos ? "" : body.substr(dot));
  // A negative value that rounds to nothing loses its minus: -0.001 under "0.00" shows 0.00.
  bool allZero = out.find_first_not_of("0.,") == std::string::npos;
  return (neg && !allZero ? "-" : "") + prefix + out + suffix;
}

// Starts with one sheet, since DeleteSheet and Load also keep the list from being empty.
Workbook::Workbook() { sheets_.push_back(Sheet{"Sheet1", {}}); }

int Workbook::Find(std::string_view name) const {
  for (size_t i = 0; i < sheets_.size(); ++i)
    if (SameName(sheets_[i].name, name)) return static_cast<int>(i);
  return -1;
}

// Returns the index of the existing sheet when the name is taken, ignoring ASCII case, so callers
// cannot tell from the result whether one was added. An invalid new name gives -1.
int Workbook::NewSheet(std::string_view name) {
  if (int i = Find(name); i >= 0) return i;
  if (!ValidSheetName(name)) return -1;
  sheets_.push_back(Sheet{std::string(name), {}});
  return static_cast<int>(sheets_.size() - 1);
}

bool Workbook::SetCellText(std::string_view sheet, std::string_view ref, std::string_view text) {
  int i = Find(sheet);
  uint32_t col, row;
  // The byte limit is tested first, as a UTF-8 character takes at most four bytes; text far too
  // long is refused without counting it. All checks precede the lookup below, which creates the
  // cell if it is absent.
  if (i < 0 || !ParseCellRef(ref, col, row) || text.size() > 32767 * 4 || CodePoints(text) > 32767) return false;
  CellData& c = sheets_[static_cast<size_t>(i)].rows[row][col];
  // The cell is replaced as a whole, which drops any formula, so its style has to be saved first
  // for the formatting to survive.
  uint32_t style = c.style;
  c = CellData{CellData::Text, std::string(text), {}, style};
  return true;
}

bool Workbook::RenameSheet(std::string_view from, std::string_view to) {
  int i = Find(from);
  if (i < 0 || !ValidSheetName(to)) return false;
  int j = Find(to);
  // A match with the sheet itself is allowed, so that a rename can change just the case of a name.
  if (j >= 0 && j != i) return false;
  sheets_[static_cast<size_t>(i)].name = to;
  return true;
}

bool Workbook::DeleteSheet(std::string_view name) {
  int i = Find(name);
  // A workbook must keep at least one sheet.
  if (i < 0 || sheets_.size() == 1) return false;
  sheets_.erase(sheets_.begin() + i);
  // Keeps the same sheet active when one before it goes: with active_ 2, deleting sheet 0 gives 1.
  // If the active sheet itself goes, the next one takes its index, or the previous one if it was
  // last.
  if (active_ >= sheets_.size() || active_ > static_cast<size_t>(i)) active_ = active_ > 0 ? active_ - 1 : 0;
  return true;
}

// The text shown for a cell. For numbers the style index leads to a format id and that to a code:
// 45292 with id 14, "mm-dd-yy", shows 01-01-24.
std::string Workbook::Display(const CellData& c) const {
  switch (c.type) {
    case CellData::Text:
    case CellData::Err: return c.value;
    case CellData::Bool: return c.value == "1" || SameName(c.value, "true") ? "TRUE" : "FALSE";
    case CellData::Number: break;
  }
  char* end = nullptr;
  double v = std::strtod(c.value.c_str(), &end);
  // A stored number that does not parse to its end is shown as it stands. The empty test is needed
  // because strtod stops at the terminator of an empty string, which looks like success.
  if (c.value.empty() || *end != '\0') return c.value;
  uint32_t id = c.style < xfNumFmt_.size() ? xfNumFmt_[c.style] : 0;
  // Formats defined in the file are looked up before the built-in table, so a file may redefine a
  // built-in id.
  auto f = fmts_.find(id);
  if (f != fmts_.end()) return FormatNumber(v, f->second);
  if (id < 50 && kBuiltinFormats[id]) return FormatNumber(v, kBuiltinFormats[id]);
  return General(v);
}

// False means an unknown sheet or a bad reference, and out is then untouched. A cell that does not
// exist is no error and gives an empty string.
bool Workbook::CellText(std::string_view sheet, std::string_view ref, std::string& out) const {
  int i = Find(sheet);
  uint32_t col, row;
  if (i < 0 || !ParseCellRef(ref, col, row)) return false;
  out.clear();
  const auto& rows = sheets_[static_cast<size_t>(i)].rows;
  auto r = rows.find(row);
  if (r == rows.end()) return true;
  auto c = r->second.find(col);
  if (c != r->second.end()) out = Display(c->second);
  return true;
}

bool Workbook::Rows(std::string_view sheet, std::vector<std::vector<std::string>>& out) const {
  int i = Find(sheet);
  if (i < 0) return false;
  out.clear();
  // Rows up to the last one that shows something; each row up to its last shown cell.
  for (const auto& [rowNo, cells] : sheets_[static_cast<size_t>(i)].rows) {
    std::vector<std::string> row;
    for (const auto& [colNo, cell] : cells) {
      std::string s = Display(cell);
      if (s.empty()) continue;
      // Fills the gap before this cell with empty strings: with cells in columns 1 and 4, two
      // blanks go between them. This needs the cells in ascending column order, since resize would
      // otherwise cut off earlier ones.
      row.resize(colNo - 1);
      row.push_back(std::move(s));
    }
    if (row.empty()) continue;
    // Rows that were skipped become empty vectors, so the index in out is the row number minus 1.
    out.resize(rowNo - 1);
    out.push_back(std::move(row));
  }
  return true;
}

namespace {

struct Rel {
  std::string type, target;
};

// Resolves a relationship target against the folder of the part that owns it. From
// "xl/workbook.xml", "styles.xml" gives "xl/styles.xml" and "/xl/styles.xml" gives the same. Zip
// entry names have no leading slash.
std::string JoinPart(std::string_view base, std::string_view target) {
  if (!target.empty() && target[0] == '/') return std::string(target.substr(1));
  std::string dir(base.substr(0, base.rfind('/') + 1));
  std::string t(target);
  while (t.starts_with("../")) {
    t.erase(0, 3);
    // Each "../" removes the last folder: "xl/worksheets/" loses its slash, then is cut back to
    // "xl/". At the root, further steps change nothing.
    if (!dir.empty()) dir.pop_back();
    dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
  }
  return dir + t;
}

// The relationships of "xl/workbook.xml" are in "xl/_rels/workbook.xml.rels". An empty part name
// stands for the package itself and gives "_rels/.rels".
std::string RelsName(std::string_view part) {
  size_t slash = part.rfind('/');
  std::string dir(slash == std::string_view::npos ? "" : part.substr(0, slash + 1));
  return dir + "_rels/" + std::string(part.substr(slash == std::string_view::npos ? 0 : slash + 1)) + ".rels";
}

}  // namespace

// Replaces the content from an xlsx file in memory. Strings and styles must be read before the
// sheets, because cells are checked against the string list. On false, error says which part or
// value was at fault.
bool Workbook::Load(std::string_view bytes, std::string& error) {
  std::vector<ZipEntry> entries;
  if (!ReadZip(bytes, entries, error)) return false;
  std::unordered_map<std::string, const std::string*> parts;
  // The map points into entries, which must therefore stay unchanged while parts is in use.
  for (const ZipEntry& e : entries) parts[e.name] = &e.data;
  auto parse = [&](const std::string& name, bool required) -> std::unique_ptr<XmlNode> {
    auto it = parts.find(name);
    if (it == parts.end()) {
      if (required) error = "zip: part " + name + " does not exist";
      return nullptr;
    }
    std::string err;
    auto doc = ParseXml(*it->second, err);
    if (!doc) error = err + " in " + name;
    return doc;
  };
  auto rels = [&](const std::string& part, std::map<std::string, Rel>& out) -> bool {
    std::string name = RelsName(part);
    // A part without relationships is normal, so a missing file leaves the map empty and is not an
    // error.
    if (!parts.count(name)) return true;
    auto doc = parse(name, true);
    if (!doc) return false;
    for (const auto& r : doc->children) {
      const std::string *id = r->Attr("Id"), *target = r->Attr("Target"), *type = r->Attr("Type");
      if (r->name == "Relationship" && id && target) out[*id] = Rel{type ? *type : "", JoinPart(part, *target)};
    }
    return true;
  };

  // The usual location, used unless the package relationships name another one. Types are compared
  // by their ending, so the namespace in front of it does not matter.
  std::string wbPart = "xl/workbook.xml";
  {
    std::map<std::string, Rel> root;
    if (!rels("", root)) return false;
    for (const auto& [id, r] : root)
      if (r.type.ends_with("/officeDocument")) wbPart = r.target;
  }
  auto wb = parse(wbPart, true);
  if (!wb) return false;
  if (wb->name != "workbook") {
    error = "xlsx: " + wbPart + " is not a workbook";
    return false;
  }
  std::map<std::string, Rel> wbRels;
  if (!rels(wbPart, wbRels)) return false;

  std::vector<std::string> sst;
  styles_.clear();
  xfNumFmt_.clear();
  fmts_.clear();
  for (const auto& [id, r] : wbRels) {
    if (r.type.ends_with("/sharedStrings")) {
      auto doc = parse(r.target, true);
      if (!doc) return false;
      for (const auto& si : doc->children)
        if (si->name == "si") sst.push_back(ItemText(*si));
    } else if (r.type.ends_with("/styles") && parts.count(r.target)) {
      auto doc = parse(r.target, true);
      if (!doc) return false;
      // The raw styles text is kept so that Save can write it back whole, including fonts and
      // fills that are not interpreted here.
      styles_ = *parts[r.target];
      if (const XmlNode* nf = doc->Child("numFmts"))
        for (const auto& f : nf->children) {
          uint32_t fid;
          const std::string *ids = f->Attr("numFmtId"), *code = f->Attr("formatCode");
          if (ids && code && ParseUint(*ids, fid)) fmts_[fid] = *code;
        }
      if (const XmlNode* xfs = doc->Child("cellXfs"))
        for (const auto& xf : xfs->children) {
          uint32_t fid = 0;
          const std::string* ids = xf->Attr("numFmtId");
          // Each child adds an entry, with 0 for a missing or bad id. Skipping one would shift all
          // later style indexes.
          if (!ids || !ParseUint(*ids, fid)) fid = 0;
          xfNumFmt_.push_back(fid);
        }
    }
  }

  // Sheets are collected here and moved into sheets_ after the last one has parsed, so an error in
  // a sheet leaves sheets_ and active_ as they were.
  std::vector<Sheet> sheets;
  const XmlNode* list = wb->Child("sheets");
  if (list)
    for (const auto& s : list->children) {
      if (s->name != "sheet") continue;
      const std::string *name = s->Attr("name"), *rid = s->Attr("id");
      if (!name || !rid) continue;
      auto rel = wbRels.find(*rid);
      if (rel == wbRels.end() || !rel->second.type.ends_with("/worksheet")) continue;  // chart sheets and the like
      Sheet sh{*name, {}};
      auto doc = parse(rel->second.target, true);
      if (!doc) return false;
      const XmlNode* data = doc->Child("sheetData");
      uint32_t rowNo = 0;
      // Lets the loop below run zero times when there is no sheetData. Both sides of the choice
      // must be existing vectors, since lists of unique_ptr cannot be copied.
      static const std::vector<std::unique_ptr<XmlNode>> kNoRows;
      for (const auto& rowNode : data ? data->children : kNoRows) {
        if (rowNode->name != "row") continue;
        // A row may leave out its number and then follows the previous one: after row 5 comes 6.
        // Cells without a reference advance colNo in the same way, starting again in each row.
        if (const std::string* r = rowNode->Attr("r")) {
          if (!ParseUint(*r, rowNo) || rowNo == 0 || rowNo > kMaxRow) {
            error = "xlsx: invalid row number in sheet " + *name;
            return false;
          }
        } else if (++rowNo > kMaxRow) {
          error = "xlsx: too many rows in sheet " + *name;
          return false;
        }
        uint32_t colNo = 0;
        for (const auto& c : rowNode->children) {
          if (c->name != "c") continue;
          uint32_t refRow = rowNo;
          if (const std::string* r = c->Attr("r")) {
            // The reference sets colNo, and its row has to agree with the row element around it.
            if (!ParseCellRef(*r, colNo, refRow) || refRow != rowNo) {
              error = "xlsx: invalid cell reference " + *r + " in sheet " + *name;
              return false;
            }
          } else if (++colNo > kMaxCol) {
            error = "xlsx: too many columns in sheet " + *name;
            return false;
          }
          CellData cell;
          // A missing or malformed style index leaves the default style in place.
          if (const std::string* st = c->Attr("s")) ParseUint(*st, cell.style);
          const std::string* t = c->Attr("t");
          const XmlNode* v = c->Child("v");
          if (const XmlNode* f = c->Child("f")) cell.formula = f->AllText();
          std::string vt = v ? v->AllText() : "";
          std::string type = t ? *t : "n";
          if (type == "s") {
            uint32_t idx;
            // A shared string cell without an index has no content and is dropped.
            if (!v) continue;
            if (!ParseUint(vt, idx) || idx >= sst.size()) {
              error = "xlsx: shared string index out of range in sheet " + *name;
              return false;
            }
            cell.value = sst[idx];
          } else if (type == "inlineStr") {
            if (const XmlNode* is = c->Child("is")) cell.value = ItemText(*is);
          } else if (type == "str") {
            cell.value = DecodeCellText(vt);
          } else if (type == "b") {
            cell.type = CellData::Bool;
            cell.value = vt == "1" ? "1" : "0";
          } else if (type == "e") {
            cell.type = CellData::Err;
            cell.value = vt;
          } else {
            // A cell with no value, formula or style holds nothing worth storing. One that has a
            // style or formula but no value is kept as empty text, since an empty string is no
            // number.
            if (!v && cell.formula.empty() && cell.style == 0) continue;
            cell.type = v ? CellData::Number : CellData::Text;
            cell.value = vt;
          }
          sh.rows[rowNo][colNo] = std::move(cell);
        }
      }
      sheets.push_back(std::move(sh));
    }
  // Other code indexes sheets_ on the assumption that at least one sheet exists.
  if (sheets.empty()) {
    error = "xlsx: the workbook has no worksheet";
    return false;
  }
  sheets_ = std::move(sheets);
  active_ = 0;
  if (const XmlNode* views = wb->Child("bookViews"))
    if (const XmlNode* v = views->Child("workbookView"))
      if (const std::string* at = v->Attr("activeTab")) {
        uint32_t a;
        // A tab index outside the loaded sheets is ignored and the first sheet stays active.
        if (ParseUint(*at, a) && a < sheets_.size()) active_ = a;
      }
  return true;
}

// Builds the package from sheets_, active_ and styles_ alone. Sheet i has to carry the same number
// in the content types, the workbook, the relationships and its part name, so the loops must
// change together.
std::string Workbook::Save() const {
  static const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  std::vector<std::pair<std::string, std::string>> parts;
  size_t n = sheets_.size();

  std::string ct = kDecl;
  ct += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
        "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
        "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
        "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>";
  for (size_t i = 1; i <= n; ++i)
    ct += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(i) +
          ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  ct += "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>"
        "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
        "</Types>";
  parts.emplace_back("[Content_Types].xml", std::move(ct));

  parts.emplace_back("_rels/.rels", std::string(kDecl) +
                                        "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                        "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"xl/workbook.xml\"/>"
                                        "</Relationships>");

  std::string wb = kDecl;
  wb += std::string("<workbook xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\"><bookViews><workbookView activeTab=\"" +
        std::to_string(active_) + "\"/></bookViews><sheets>";
  for (size_t i = 0; i < n; ++i) {
    wb += "<sheet name=\"";
    AppendXmlEscaped(wb, sheets_[i].name);
    wb += "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"rId" + std::to_string(i + 1) + "\"/>";
  }
  wb += "</sheets></workbook>";
  parts.emplace_back("xl/workbook.xml", std::move(wb));

  std::string rels = kDecl;
  rels += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (size_t i = 1; i <= n; ++i)
    rels += "<Relationship Id=\"rId" + std::to_string(i) +
            "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"worksheets/sheet" +
            std::to_string(i) + ".xml\"/>";
  // Sheets take rId1 to rIdn, so styles and shared strings follow with n + 1 and n + 2; with two
  // sheets these are rId3 and rId4.
  rels += "<Relationship Id=\"rId" + std::to_string(n + 1) +
          "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>";
  rels += "<Relationship Id=\"rId" + std::to_string(n + 2) +
          "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.xml\"/>";
  rels += "</Relationships>";
  parts.emplace_back("xl/_rels/workbook.xml.rels", std::move(rels));

  std::unordered_map<std::string, size_t> sstIndex;
  // Distinct strings in order of first use, matching the indexes in sstIndex. The pointers refer
  // to the map's own keys, which stay in place when an unordered_map grows.
  std::vector<const std::string*> sst;
  size_t sstRefs = 0;
  // A style index past the styles part would make the file unreadable.
  size_t xfCount = styles_.empty() ? 1 : xfNumFmt_.size();
  for (size_t i = 0; i < n; ++i) {
    std::string ws = kDecl;
    ws += std::string("<worksheet xmlns=\"") + kMainNs + "\" xmlns:r=\"" + kRelNs + "\">";
    // The selected tab has to be the one named by activeTab in the workbook part.
    ws += i == active_ ? "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>"
                       : "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>";
    ws += "<sheetData>";
    for (const auto& [rowNo, cells] : sheets_[i].rows) {
      if (cells.empty()) continue;
      ws += "<row r=\"" + std::to_string(rowNo) + "\">";
      for (const auto& [colNo, c] : cells) {
        ws += "<c r=\"" + CellRefName(colNo, rowNo) + "\"";
        // Style 0 is the default and is left out. An index the styles part does not have is
        // dropped too, so the cell falls back to that default.
        if (c.style != 0 && c.style < xfCount) ws += " s=\"" + std::to_string(c.style) + "\"";
        std::string f;
        if (!c.formula.empty()) {
          // The formula is prepared once for all cell types, because it has to stand before the
          // value in the cell element.
          f = "<f>";
          AppendXmlEscaped(f, c.formula);
          f += "</f>";
        }
        switch (c.type) {
          case CellData::Text:
            if (!c.formula.empty()) {
              // The text result of a formula is stored in the cell itself, while typed text goes
              // through the shared strings.
              ws += " t=\"str\">" + f + "<v>";
              AppendCellText(ws, c.value);
              ws += "</v></c>";
            } else {
              // The next free index is offered and is used only if the string is new. For "a",
              // "b", "a" the cells get 0, 1, 0, with sstRefs at 3 and two strings stored.
              auto [it, fresh] = sstIndex.emplace(c.value, sst.size());
              if (fresh) sst.push_back(&it->first);
              ++sstRefs;
              ws += " t=\"s\"><v>" + std::to_string(it->second) + "</v></c>";
            }
            break;
          case CellData::Number:
            ws += ">" + f + "<v>";
            AppendXmlEscaped(ws, c.value);
            ws += "</v></c>";
            break;
          // Load stores booleans as 1 or 0, so the value needs no escaping.
          case CellData::Bool: ws += " t=\"b\">" + f + "<v>" + c.value + "</v></c>"; break;
          case CellData::Err:
            ws += " t=\"e\">" + f + "<v>";
            AppendXmlEscaped(ws, c.value);
            ws += "</v></c>";
            break;
        }
      }
      ws += "</row>";
    }
    ws += "</sheetData></worksheet>";
    parts.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml", std::move(ws));
  }

  // Without loaded styles, a minimal sheet with a single cell format is written, which is why
  // xfCount is 1 in that case.
  parts.emplace_back("xl/styles.xml",
                     !styles_.empty() ? styles_
                                      : std::string(kDecl) + "<styleSheet xmlns=\"" + kMainNs +
                                            "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
                                            "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
                                            "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
                                            "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
                                            "<cellXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/></cellXfs>"
                                            "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
                                            "</styleSheet>");

  // This part has to be built after the worksheets, since writing their cells fills sst and
  // sstRefs.
  std::string ss = kDecl;
  ss += std::string("<sst xmlns=\"") + kMainNs + "\" count=\"" + std::to_string(sstRefs) + "\" uniqueCount=\"" +
        std::to_string(sst.size()) + "\">";
  for (const std::string* s : sst) {
    // Without xml:space="preserve", a reader may drop spaces at the start or end of a string.
    ss += "<si><t xml:space=\"preserve\">";
    AppendCellText(ss, *s);
    ss += "</t></si>";
  }
  ss += "</sst>";
  parts.emplace_back("xl/sharedStrings.xml", std::move(ss));
  return WriteZip(parts);
}

}  // namespace zarn::excel
