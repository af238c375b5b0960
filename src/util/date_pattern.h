#pragma once
// Letter patterns for dates (yyyy-MM-dd HH:mm:ss): formatting with Chinese month and
// weekday names, parsing with English ones. The tables are constant; every function may
// run on any thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/tz.h"

namespace zarn::dateTool {

// The text of t by the pattern, read from t's wall clock in its own zone. Never fails.
std::string Format(std::string_view pattern, const ZonedTime& t);

// One element of a parse layout.
enum class Field : uint8_t {
  Literal,      // text: the characters themselves
  Year2,        // two digits: 69..99 -> 1969..1999, 00..68 -> 2000..2068
  Year4,        // four digits
  Month,        // one or two digits
  Month2,       // two digits
  MonthAbbr,    // Jan..Dec, any case
  MonthName,    // January..December, any case
  Day,          // one or two digits
  Day2,         // two digits
  Hour,         // 0..23, one or two digits
  Hour12,       // 0..12, one or two digits
  Hour12Two,    // 0..12, two digits
  Minute,       // one or two digits
  Minute2,      // two digits
  Second,       // one or two digits
  Second2,      // two digits
  Fraction,     // optional: "." or "," and digits
  FracDigits,   // digits without a separator
  WeekdayAbbr,  // Mon..Sun, read only
  WeekdayName,  // Monday..Sunday, read only
  AmPm,         // AM or PM
  ZoneHHMM,     // +hhmm
  ZoneHH_MM,    // +hh:mm
  ZoneISO,      // Z or +hh:mm
};

struct LayoutElem {
  Field field;
  std::string text;  // the literal, or the pattern run it came from (for messages)
};

struct Layout {
  std::string name;  // shown in parse errors
  std::vector<LayoutElem> elems;
};

// The parse layout of a pattern.
Layout GetLayout(std::string_view pattern);

// Parses value by the layout with loc as the default zone. A text carrying an offset keeps
// loc when loc has that offset at the parsed instant, else gets a fixed zone of the offset;
// "Z" (ZoneISO) gives UTC. On failure returns false with the message in *err.
bool ParseLayout(const Layout& layout, std::string_view value, const TimeZone* loc, ZonedTime* out,
                 std::string* err);

// Loads the zone by name (TimeZone::Load) and parses value by the pattern's layout in it.
bool ParseInLocation(std::string_view pattern, std::string_view value, std::string_view zoneName,
                     ZonedTime* out, std::string* err);

// The zone-database name of a zone abbreviation in the formatter's table ("CST" ->
// "America/Chicago", "UTC" -> ""), or nullptr when the table lacks it.
const char* TimeZoneName(std::string_view abbrev);

}  // namespace zarn::dateTool
