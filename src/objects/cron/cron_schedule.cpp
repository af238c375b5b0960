// Parsing cron expressions and finding their next instant in a zone's wall clock.
#include "objects/cron/cron_schedule.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <vector>

#include "util/tz.h"

namespace zarn {

namespace {

// Limits of one field, both ends inclusive. The largest max in the tables below is 59, so a
// field's values fit as bit positions in one uint64_t.
struct Bounds {
  int min, max;
  const char* const* names;  // lower-case names of min, min+1, ... or nullptr
  int nameCount;
};

// The position in a name table gives the value as min plus index, so the order matters: "mar" is
// at index 2 and becomes 1 + 2 = 3.
const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDowNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSecond{0, 59, nullptr, 0};
constexpr Bounds kMinute{0, 59, nullptr, 0};
constexpr Bounds kHour{0, 23, nullptr, 0};
constexpr Bounds kDom{1, 31, nullptr, 0};
constexpr Bounds kMonth{1, 12, kMonthNames, 12};
// Weekdays run from 0 for Sunday to 6 for Saturday. A 7 is rejected as above the maximum rather
// than read as Sunday.
constexpr Bounds kDow{0, 6, kDowNames, 7};

// Returns at least one piece, even for empty input, which is why callers may read element 0
// without a check. Adjacent separators give empty pieces: "1,,2" splits into "1", "" and "2", and
// the empty one later fails as a number. The pieces are views into s, so the text behind it must
// outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// Unlike split, a run of whitespace counts as one separator and no empty pieces come out.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) i++;
    // Trailing whitespace leaves i equal to b, and without this test it would add an empty field
    // and spoil the count of six.
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Accepts the text only if the whole of it is one decimal integer: "5x" stops before the end and
// fails, as do an empty string and a number too large for int. On failure out is left as it was.
bool parseNumber(std::string_view s, int& out, std::string* error) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    if (error) *error = "failed to parse int from " + std::string(s);
    return false;
  }
  if (v < 0) {
    if (error) *error = "negative number (" + std::to_string(v) + ") not allowed: " + std::string(s);
    return false;
  }
  out = v;
  return true;
}

// Tries the names first, ignoring case, then falls back to a number, so "MON-fri" and "1-5" give
// the same range. The limits are not checked here; parseRange does that once both ends are known.
bool parseValue(std::string_view s, const Bounds& b, int& out, std::string* error) {
  if (b.names) {
    std::string lower(s);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (int i = 0; i < b.nameCount; i++) {
      if (lower == b.names[i]) {
        out = b.min + i;
        return true;
      }
    }
  }
  return parseNumber(s, out, error);
}

// One list element: `*`, `?`, a value, a range, each optionally with a step.
bool parseRange(std::string_view expr, const Bounds& b, uint64_t& bits, bool& star, std::string* error) {
  std::vector<std::string_view> rangeAndStep = split(expr, '/');
  std::vector<std::string_view> lowHigh = split(rangeAndStep[0], '-');
  // Remembered for the step below, because "10/20" and "10-10/20" would otherwise look the same:
  // both have start 10 and end 10 at that stage.
  bool single = lowHigh.size() == 1;
  int start, end, step = 1;
  bool isStar = false;
  if (lowHigh[0] == "*" || lowHigh[0] == "?") {
    if (!single) {
      if (error) *error = "too many hyphens: " + std::string(expr);
      return false;
    }
    start = b.min;
    end = b.max;
    isStar = true;
  } else {
    if (!parseValue(lowHigh[0], b, start, error)) return false;
    if (lowHigh.size() == 1) {
      end = start;
    } else if (lowHigh.size() == 2) {
      if (!parseValue(lowHigh[1], b, end, error)) return false;
    } else {
      if (error) *error = "too many hyphens: " + std::string(expr);
      return false;
    }
  }
  if (rangeAndStep.size() == 2) {
    if (!parseNumber(rangeAndStep[1], step, error)) return false;
    // "N/step" runs from N to the field's end.
    if (single && !isStar) end = b.max;
    if (step > 1) isStar = false;
  } else if (rangeAndStep.size() > 2) {
    if (error) *error = "too many slashes: " + std::string(expr);
    return false;
  }
  if (start < b.min) {
    if (error) *error = "beginning of range (" + std::to_string(start) + ") below minimum (" + std::to_string(b.min) + "): " + std::string(expr);
    return false;
  }
  if (end > b.max) {
    if (error) *error = "end of range (" + std::to_string(end) + ") above maximum (" + std::to_string(b.max) + "): " + std::string(expr);
    return false;
  }
  if (start > end) {
    if (error) *error = "beginning of range (" + std::to_string(start) + ") beyond end of range (" + std::to_string(end) + "): " + std::string(expr);
    return false;
  }
  // A zero step would keep the loop below from ever advancing.
  if (step == 0) {
    if (error) *error = "step of range should be a positive number: " + std::string(expr);
    return false;
  }
  // Sets one bit for each selected value. In the seconds field "10/20" has start 10, end 59 and
  // step 20, which sets bits 10, 30 and 50. Bits are added to those of earlier list elements, so
  // overlapping elements do no harm.
  for (int v = start; v <= end; v += step) bits |= uint64_t{1} << v;
  star = star || isStar;
  return true;
}

// Clears both outputs first, so the caller can reuse the same variables from field to field. The
// bits are the union over the list, and one star element is enough to set star, as in "1,*".
bool parseField(std::string_view field, const Bounds& b, uint64_t& bits, bool& star, std::string* error) {
  bits = 0;
  star = false;
  for (std::string_view part : split(field, ',')) {
    if (!parseRange(part, b, bits, star, error)) return false;
  }
  return true;
}

// Fills s field by field and stops at the first error, leaving the earlier fields written.
// ParseCron therefore passes a local schedule and copies it out only on success.
bool parseSixFields(std::string_view spec, CronSchedule& s, std::string* error) {
  std::vector<std::string_view> f = fields(spec);
  if (f.size() != 6) {
    if (error) *error = "expected exactly 6 fields, found " + std::to_string(f.size()) + ": [" + std::string(trim(spec)) + "]";
    return false;
  }
  uint64_t bits;
  bool star;
  if (!parseField(f[0], kSecond, bits, star, error)) return false;
  s.second = bits;
  if (!parseField(f[1], kMinute, bits, star, error)) return false;
  s.minute = bits;
  if (!parseField(f[2], kHour, bits, star, error)) return false;
  // The narrowing casts in this function lose nothing, since parseRange has kept the bits within
  // each field's maximum: 23 for hours, 31 for days, 12 for months and 6 for weekdays.
  s.hour = static_cast<uint32_t>(bits);
  if (!parseField(f[3], kDom, bits, star, error)) return false;
  s.dom = static_cast<uint32_t>(bits);
  s.domStar = star;
  if (!parseField(f[4], kMonth, bits, star, error)) return false;
  s.month = static_cast<uint16_t>(bits);
  if (!parseField(f[5], kDow, bits, star, error)) return false;
  s.dow = static_cast<uint8_t>(bits);
  s.dowStar = star;
  return true;
}

// The smallest set bit at or above `from`, or -1.
int nextBit(uint64_t bits, int from) {
  // Shifting a 64-bit value by 64 or more is undefined, so such a start is answered before the
  // shift.
  if (from >= 64) return -1;
  // Masks off the bits below from. With bits 0, 15, 30 and 45 set and from 16, bits 30 and 45
  // remain and the answer is 30.
  uint64_t rest = bits & (~uint64_t{0} << from);
  return rest ? std::countr_zero(rest) : -1;
}

// Division rounding down, where C++ rounds toward zero. Times before 1970 need it: second -1
// belongs to day -1, and plain division would put it in day 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Adds up number and unit pairs in nanoseconds: "2h45m" is 7.2e12 + 2.7e12 = 9.9e12. The sign is
// taken once at the front and applied to the whole sum at the end. On failure nanos stays
// untouched.
bool ParseDuration(std::string_view text, int64_t& nanos, std::string* error) {
  std::string_view s = text;
  auto fail = [&](std::string msg) {
    if (error) *error = std::move(msg);
    return false;
  };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit. It is tested after the sign is removed, so "-0" and
  // "+0" pass too.
  if (s == "0") {
    nanos = 0;
    return true;
  }
  if (s.empty()) return fail("invalid duration \"" + std::string(text) + "\"");
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0, scale = 1;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      value = value * 10 + (s[i] - '0');
      i++;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
        // Each further decimal place weighs a tenth of the one before. For "1.5h" the value
        // becomes 1 + 5 * 0.1 = 1.5.
        scale /= 10;
        value += (s[i] - '0') * scale;
        i++;
        digits = true;
      }
    }
    // Digits on either side of the point are enough, so ".5s" and "1.s" pass while ".s" fails
    // here.
    if (!digits) return fail("invalid duration \"" + std::string(text) + "\"");
    // The unit reaches to the next digit or point, where the next pair begins. A space or sign in
    // between becomes part of the unit and makes it unknown.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) u++;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return fail("missing unit in duration \"" + std::string(text) + "\"");
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else return fail("unknown unit \"" + std::string(unit) + "\" in duration \"" + std::string(text) + "\"");
    total += value * mult;
    // Checked after each pair, because converting a value outside the range of int64_t at the end
    // would be undefined.
    if (total > 9.223372036854775807e18L) return fail("invalid duration \"" + std::string(text) + "\"");
    s.remove_prefix(u);
  }
  nanos = static_cast<int64_t>(neg ? -total : total);
  return true;
}

// Works in three stages on a local schedule: an optional zone prefix, then either a descriptor or
// six fields. out is assigned only on success, so a caller's schedule survives a bad expression.
bool ParseCron(std::string_view text, CronSchedule& out, std::string* error) {
  CronSchedule s;
  std::string_view spec = trim(text);
  if (spec.empty()) {
    if (error) *error = "empty spec string";
    return false;
  }
  if (spec.starts_with("TZ=") || spec.starts_with("CRON_TZ=")) {
    size_t eq = spec.find('=');
    size_t sp = spec.find_first_of(" \t");
    std::string_view name = spec.substr(eq + 1, sp == std::string_view::npos ? std::string_view::npos : sp - eq - 1);
    std::string err;
    const TimeZone* z = TimeZone::Load(name, &err);
    if (!z) {
      if (error) *error = "provided bad location " + std::string(name) + ": " + err;
      return false;
    }
    s.zone = z;
    // With nothing after the zone name spec becomes empty, and parseSixFields then reports that it
    // found 0 fields.
    spec = sp == std::string_view::npos ? std::string_view() : trim(spec.substr(sp));
  }
  if (!spec.empty() && spec[0] == '@') {
    static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"},
    };
    for (auto [name, fieldsText] : kDescriptors) {
      if (spec == name) {
        // Descriptors go through the same field parser as written expressions, and s keeps a zone
        // set by the prefix.
        bool ok = parseSixFields(fieldsText, s, error);
        if (ok) out = s;
        return ok;
      }
    }
    if (spec.starts_with("@every ")) {
      std::string_view d = trim(spec.substr(7));
      int64_t nanos;
      std::string err;
      if (!ParseDuration(d, nanos, &err)) {
        if (error) *error = "failed to parse duration " + std::string(d) + ": " + err;
        return false;
      }
      // Whole seconds, at least one.
      int64_t secs = nanos / 1000000000;
      // Fractions of a second are dropped and the result is raised to 1: "1m30.9s" gives 90, while
      // "500ms" and a negative duration give 1. Zero must not be stored, as Next takes it to mean
      // a field schedule.
      s.every = secs < 1 ? 1 : secs;
      out = s;
      return true;
    }
    if (error) *error = "unrecognized descriptor: " + std::string(spec);
    return false;
  }
  if (!parseSixFields(spec, s, error)) return false;
  out = s;
  return true;
}

// Searches in wall-clock seconds, moving local forward to the next candidate at the first field
// that does not match, from month down to second. Each jump lands at the start of the new month,
// day, hour or minute, and the loop then checks all fields again. Only a full match is turned back
// into a real instant.
int64_t CronSchedule::Next(int64_t t) const {
  // The delay counts from t itself, not from a fixed grid, so the caller's choice of t sets the
  // phase.
  if (every > 0) return t + every;
  const TimeZone* z = zone ? zone : TimeZone::Local();
  // The result must lie strictly after t, so that asking again with a returned instant moves on
  // instead of repeating it.
  const int64_t start = t + 1;
  int64_t local = start + z->OffsetAt(start);
  int64_t y0;
  int m0, d0;
  CivilFromDays(floorDiv(local, 86400), y0, m0, d0);
  const int64_t yearLimit = y0 + 5;
  for (;;) {
    int64_t days = floorDiv(local, 86400);
    int64_t sod = local - days * 86400;
    int64_t year;
    int mon, day;
    CivilFromDays(days, year, mon, day);
    // Ends the search for dates that do not exist. For "0 0 0 30 2 *" starting in 2024 the loop
    // passes through the Februaries up to 2029 and gives up on entering 2030.
    if (year > yearLimit) return kNever;
    if (!(month & (1u << mon))) {
      local = (mon == 12 ? DaysFromCivil(year + 1, 1, 1) : DaysFromCivil(year, mon + 1, 1)) * 86400;
      continue;
    }
    // The remainder may be as low as -6; adding 11, which is 4 + 7, keeps the sum positive. Day 0
    // gives 11 % 7 = 4, and day -1 gives 10 % 7 = 3, a Wednesday.
    int wd = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday (4)
    bool domOk = (dom >> day) & 1u;
    bool dowOk = (dow >> wd) & 1u;
    // "0 0 0 13 * 5" selects the 13th as well as Fridays, while "0 0 0 13 * *" selects the 13th
    // alone, because the starred weekday matches on all days.
    bool dayOk = (domStar || dowStar) ? (domOk && dowOk) : (domOk || dowOk);
    if (!dayOk) {
      local = (days + 1) * 86400;
      continue;
    }
    int h = static_cast<int>(sod / 3600), mi = static_cast<int>(sod / 60 % 60), se = static_cast<int>(sod % 60);
    if (!((hour >> h) & 1u)) {
      // h itself is known not to match, so the search starts one above. No hour left today means
      // midnight of the next day.
      int nh = nextBit(hour, h + 1);
      local = nh < 0 ? (days + 1) * 86400 : days * 86400 + int64_t{nh} * 3600;
      continue;
    }
    if (!((minute >> mi) & 1u)) {
      int nm = nextBit(minute, mi + 1);
      // When h is 23, h + 1 makes 24 hours, which is the next day's midnight; the loop splits
      // local into day and time again, so this needs no special case.
      local = nm < 0 ? days * 86400 + int64_t{h + 1} * 3600 : days * 86400 + int64_t{h} * 3600 + int64_t{nm} * 60;
      continue;
    }
    if (!((second >> se) & 1u)) {
      int ns = nextBit(second, se + 1);
      int64_t minuteStart = days * 86400 + int64_t{h} * 3600 + int64_t{mi} * 60;
      local = ns < 0 ? minuteStart + 60 : minuteStart + ns;
      continue;
    }
    // The wall time matches: the instants that show it (none inside a gap, two in a fold).
    int64_t best = kNever;
    // Offsets a day before and a day after cover both sides of a nearby clock change. Each
    // candidate must map back to its own offset. If clocks jump from 02:00 to 03:00 as the offset
    // goes from -18000 to -14400, 02:30 with -18000 falls after the change and with -14400 before
    // it, so both are refused.
    for (int32_t off : {z->OffsetAt(local - 86400), z->OffsetAt(local + 86400)}) {
      int64_t u = local - off;
      if (u >= start && z->OffsetAt(u) == off && (best == kNever || u < best)) best = u;
    }
    if (best != kNever) return best;
    // This wall time has no usable instant, so the search resumes at the next wall second.
    local += 1;
  }
}

}  // namespace zarn
