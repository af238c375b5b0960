// Letter-pattern formatting and parsing, with zones taken from the zone database directly.
#include <gtest/gtest.h>

#include "util/date_pattern.h"
#include "util/tz.h"

namespace zarn {
namespace {

// A failed load is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value. The test then goes on with a null zone, so the loader's message is the first one to read.
const TimeZone* Zone(const char* name) {
  std::string err;
  const TimeZone* z = TimeZone::Load(name, &err);
  EXPECT_NE(z, nullptr) << err;
  return z;
}

// Turns wall-clock fields in the named zone into an instant. The caller gives no offset; the
// zone's rules for that date supply it.
ZonedTime Wall(int64_t y, int mo, int d, int h, int mi, int s, int32_t ns, const char* zone) {
  return ZonedTime::FromFields(y, mo, d, h, mi, s, ns, Zone(zone));
}

// The time is already resolved when a row is built, so each row carries its own zone and Format
// needs no zone argument.
struct FormatCase {
  const char* pattern;
  ZonedTime t;
  const char* want;
};

TEST(DatePatternFormat, Table) {
  const char* sh = "Asia/Shanghai";
  // Month, day, hour, minute and second all have one digit, so padded and unpadded letters give
  // different text. The day is a Wednesday, which e prints as 3.
  ZonedTime may1 = Wall(2024, 5, 1, 8, 3, 9, 0, sh);
  // Repeating a number letter sets its width: M gives 5, MM gives 05. S letters take the leading
  // digits of the fraction, so 500000000 ns prints as 5, 50 or 500. k shows midnight as 24 and K
  // turns 13 into 01. D for 1 February is 31 + 1 = 32. Weeks follow the ISO rule, so Sunday
  // 2021-01-03 still falls in week 53 of 2020.
  const FormatCase cases[] = {
      {"yyyy-MM-dd HH:mm:ss", may1, "2024-05-01 08:03:09"},
      {"yy/M/d", may1, "24/5/1"},
      {"yyyy年M月d日 EEE", may1, "2024年5月1日 星期三"},
      {"EE", may1, "周三"},
      {"MMM", may1, "5月"},
      {"MMMM", may1, "五月"},
      {"MMMMM", may1, ""},
      {"h:mm a", Wall(2024, 5, 1, 0, 15, 0, 0, sh), "12:15 上午"},
      {"h:mm a", Wall(2024, 5, 1, 12, 30, 0, 0, sh), "12:30 上午"},
      {"h:mm a", Wall(2024, 5, 1, 13, 30, 0, 0, sh), "1:30 下午"},
      {"aa", Wall(2024, 5, 1, 13, 30, 0, 0, sh), "下午下午"},
      {"kk", Wall(2024, 5, 1, 0, 15, 0, 0, sh), "24"},
      {"k", Wall(2024, 5, 1, 9, 0, 0, 0, sh), "9"},
      {"KK", Wall(2024, 5, 1, 13, 0, 0, 0, sh), "01"},
      {"ss,SSS", Wall(2024, 5, 1, 0, 0, 9, 500000000, sh), "09,500"},
      {"S", Wall(2024, 5, 1, 0, 0, 9, 500000000, sh), "5"},
      {"SS", Wall(2024, 5, 1, 0, 0, 9, 500000000, sh), "50"},
      {"Z", may1, "+0800"},
      {"ZZ", may1, "+08:00"},
      {"ZZZ", may1, "America/Chicago"},  // Shanghai is abbreviated CST
      {"ZZZ", Wall(2024, 5, 1, 8, 0, 0, 0, "UTC"), ""},
      {"Z", Wall(2024, 1, 1, 8, 0, 0, 0, "America/St_Johns"), "-0300"},  // -03:30
      {"ZZ", Wall(2024, 1, 1, 8, 0, 0, 0, "Asia/Kolkata"), "+05:00"},    // +05:30
      {"z", may1, "CST"},
      {"'at' HH", may1, "at 08"},
      {"''", may1, "'"},
      {"'it''s'", may1, "its"},
      {"'yyyy", may1, "yyyy"},
      {"HH'", may1, "08"},
      {"yyyyy", may1, ""},
      {"E", may1, ""},
      {"D", Wall(2024, 2, 1, 0, 0, 0, 0, sh), "32"},
      {"DD", Wall(2024, 1, 5, 0, 0, 0, 0, sh), "05"},
      {"D", Wall(2024, 12, 31, 0, 0, 0, 0, sh), "366"},
      {"e/ee", may1, "3/03"},
      {"w", Wall(2024, 1, 1, 0, 0, 0, 0, sh), "1"},
      {"ww", Wall(2021, 1, 3, 0, 0, 0, 0, sh), "53"},
      {"w", Wall(2020, 12, 31, 0, 0, 0, 0, sh), "53"},
      {"G C", may1, "AD 20"},
      {"yy", Wall(2005, 1, 1, 0, 0, 0, 0, sh), "05"},
      {"T 好", may1, "T 好"},
  };
  for (const FormatCase& c : cases) {
    // EXPECT lets the later rows run after a mismatch, and the pattern in the message tells which
    // row failed.
    EXPECT_EQ(dateTool::Format(c.pattern, c.t), c.want) << "pattern " << c.pattern;
  }
}

struct ParseCase {
  const char* pattern;
  const char* value;
  const char* zone;
  bool ok;
  const char* want;  // yyyy-MM-dd HH:mm:ss.SSS ZZ of the result, or a fragment of the error
};

// Fields the pattern does not name start at year 0, 1 January, midnight. Two-digit years split at
// 69: 69 is 1969 and 68 is 2068. A weekday must be readable but is not compared with the date:
// 2024-05-01 is a Wednesday, yet "Mon" is accepted. Month and weekday names ignore case, while AM
// and PM do not.
TEST(DatePatternParse, Table) {
  // Seconds may be followed by a fraction the pattern does not mention, so 09.123 matches ss, but
  // a lone dot is left over as extra text. An offset in the text wins over the requested zone, as
  // the +09:00 row shows. Without one the zone's rules decide by date: New York gives -04:00 in
  // July and -05:00 in January.
  const ParseCase cases[] = {
      {"yyyy-M-d", "2024-5-1", "Asia/Shanghai", true, "2024-05-01 00:00:00.000 +08:00"},
      {"yyyy-MM-dd", "2024-5-1", "Asia/Shanghai", false, "cannot parse"},
      {"MM/dd/yy", "05/01/24", "Asia/Shanghai", true, "2024-05-01 00:00:00.000 +08:00"},
      {"yy", "69", "UTC", true, "1969-01-01 00:00:00.000 +00:00"},
      {"yy", "68", "UTC", true, "2068-01-01 00:00:00.000 +00:00"},
      {"MMM d, yyyy", "jAN 2, 2006", "UTC", true, "2006-01-02 00:00:00.000 +00:00"},
      {"MMMM d yyyy", "SEPTEMBER 9 2010", "UTC", true, "2010-09-09 00:00:00.000 +00:00"},
      {"EE yyyy-MM-dd", "Mon 2024-05-01", "UTC", true, "2024-05-01 00:00:00.000 +00:00"},
      {"EEEE, yyyy", "friday, 2024", "UTC", true, "2024-01-01 00:00:00.000 +00:00"},
      {"yyyy-MM-dd", "2024-02-30", "UTC", false, "day out of range"},
      {"yyyy-MM-dd", "2023-02-29", "UTC", false, "day out of range"},
      {"yyyy-MM-dd", "2024-02-29", "UTC", true, "2024-02-29 00:00:00.000 +00:00"},
      {"yyyy-MM-dd", "2024-13-01", "UTC", false, "month out of range"},
      {"HH:mm", "24:00", "UTC", false, "hour out of range"},
      {"HH:mm", "23:60", "UTC", false, "minute out of range"},
      {"hh:mm a", "12:30 AM", "UTC", true, "0-01-01 00:30:00.000 +00:00"},
      {"hh:mm a", "01:30 PM", "UTC", true, "0-01-01 13:30:00.000 +00:00"},
      {"hh:mm a", "01:30 pm", "UTC", false, "cannot parse"},
      {"h:mm", "13:00", "UTC", false, "hour out of range"},
      {"yyyy-MM-dd HH:mm:ss", "2024-05-01 08:03:09.123", "UTC", true, "2024-05-01 08:03:09.123 +00:00"},
      {"HH:mm:ss.SSS", "08:03:09", "UTC", true, "0-01-01 08:03:09.000 +00:00"},
      {"HH:mm:ss,SSS", "08:03:09.5", "UTC", true, "0-01-01 08:03:09.500 +00:00"},
      {"HH:mm:ss.SSS", "08:03:09.", "UTC", false, "extra text"},
      {"HH:mm:ss", "08:03:09 ", "UTC", false, "extra text"},
      {"yyyy-MM-dd HH:mm Z", "2024-05-01 08:00 +0800", "Asia/Shanghai", true, "2024-05-01 08:00:00.000 +08:00"},
      {"yyyy-MM-dd HH:mm ZZ", "2024-05-01 08:00 +09:00", "Asia/Shanghai", true, "2024-05-01 08:00:00.000 +09:00"},
      {"yyyy-MM-dd HH:mm Z", "2024-05-01 08:00 0800", "UTC", false, "cannot parse"},
      {"yyyy-MM-dd HH:mm", "2024-07-01 12:00", "America/New_York", true, "2024-07-01 12:00:00.000 -04:00"},
      {"yyyy-MM-dd HH:mm", "2024-01-01 12:00", "America/New_York", true, "2024-01-01 12:00:00.000 -05:00"},
      {"'Jan' yyyy", "Jan 2024", "UTC", true, "2024-01-01 00:00:00.000 +00:00"},
      {"yyyy'年'M'月'", "2024年5月", "UTC", true, "2024-05-01 00:00:00.000 +00:00"},
      {"yyyy", "24", "UTC", false, "cannot parse"},
      {"yyyy", "2024", "Nowhere/Land", false, "unknown time zone Nowhere/Land"},
      {"yyyy", "2024", "", true, "2024-01-01 00:00:00.000 +00:00"},
  };
  for (const ParseCase& c : cases) {
    // Declared inside the loop so that no row sees the time or error text of the row before it.
    ZonedTime t;
    std::string err;
    bool ok = dateTool::ParseInLocation(c.pattern, c.value, c.zone, &t, &err);
    EXPECT_EQ(ok, c.ok) << c.pattern << " / " << c.value << ": " << err;
    // Details are compared only when the outcome is the expected one; a wrong outcome was already
    // reported above, and t or err would then hold nothing worth comparing.
    if (ok && c.ok) {
      // The pattern prints milliseconds and offset too, so a right wall clock in the wrong zone
      // still fails.
      EXPECT_EQ(dateTool::Format("yyyy-MM-dd HH:mm:ss.SSS ZZ", t), c.want) << c.pattern << " / " << c.value;
    } else if (!ok && !c.ok) {
      EXPECT_NE(err.find(c.want), std::string::npos) << c.pattern << " / " << c.value << ": " << err;
    }
  }
}

// Both texts name the same instant: 08:00 at +08:00 and 09:00 at +09:00 are midnight UTC,
// 1714521600. Only the first offset agrees with Shanghai, so only that result carries the named
// zone.
TEST(DatePatternParse, OffsetKeepsRequestedZoneOnlyWhenItMatches) {
  ZonedTime t;
  std::string err;
  const TimeZone* sh = Zone("Asia/Shanghai");
  ASSERT_TRUE(dateTool::ParseInLocation("yyyy-MM-dd HH:mm Z", "2024-05-01 08:00 +0800", "Asia/Shanghai", &t, &err));
  // Compares pointers, so this also relies on repeated loads of one name giving the same TimeZone
  // object.
  EXPECT_EQ(t.zone, sh);
  EXPECT_EQ(t.sec, 1714521600);
  ASSERT_TRUE(dateTool::ParseInLocation("yyyy-MM-dd HH:mm Z", "2024-05-01 09:00 +0900", "Asia/Shanghai", &t, &err));
  EXPECT_NE(t.zone, sh);
  EXPECT_EQ(t.offset, 9 * 3600);
  EXPECT_EQ(t.sec, 1714521600);
}

// The text has 13 fraction digits. The first nine fill the nanoseconds and the final 1234 is cut
// off, even though the pattern asks for just three digits.
TEST(DatePatternParse, FractionDigitsBeyondNanosecondsAreDropped) {
  ZonedTime t;
  std::string err;
  ASSERT_TRUE(dateTool::ParseInLocation("ss.SSS", "01.1234567891234", "UTC", &t, &err)) << err;
  EXPECT_EQ(t.nsec, 123456789);
}

TEST(TimeZones, LookupAndResolution) {
  const TimeZone* ny = Zone("America/New_York");
  // Spring forward 2024-03-10 02:00 -> 03:00: 02:30 does not exist and resolves to an instant
  // one of the neighbouring offsets gives; 03:30 is -04:00.
  ZonedTime t = ZonedTime::FromFields(2024, 3, 10, 3, 30, 0, 0, ny);
  EXPECT_EQ(t.offset, -4 * 3600);
  EXPECT_EQ(dateTool::Format("HH:mm", t), "03:30");
  ZonedTime gap = ZonedTime::FromFields(2024, 3, 10, 2, 30, 0, 0, ny);
  // 03:30 at -04:00 is 07:30 UTC. Reading 02:30 with the earlier offset -05:00 gives that same
  // instant, and with -04:00 it gives 06:30 UTC, one hour less. Either choice is accepted.
  EXPECT_TRUE(gap.sec == t.sec - 3600 || gap.sec == t.sec) << gap.sec;
  EXPECT_EQ(ny->Lookup(t.sec).Abbrev(), "EDT");
  EXPECT_EQ(TimeZone::Load("UTC", nullptr), TimeZone::Utc());
  EXPECT_EQ(TimeZone::Load("../../etc/passwd", nullptr), nullptr);
  EXPECT_EQ(TimeZone::Fixed(0), TimeZone::Utc());
  // Fixed zones are shared per offset, so callers may compare them by pointer.
  EXPECT_EQ(TimeZone::Fixed(3600), TimeZone::Fixed(3600));
  // -9000 seconds is 2 hours 30 minutes west, and the abbreviation is built from those digits.
  EXPECT_EQ(TimeZone::Fixed(-9000)->Lookup(0).Abbrev(), "-0230");
}

TEST(TimeZones, EnvironmentNamesTheProcessZone) {
  const char* old = getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Asia/Shanghai", 1);
  EXPECT_EQ(TimeZone::FromEnvironment()->Name(), "Asia/Shanghai");
  // A leading colon, which POSIX allows in TZ, is skipped before the name is looked up.
  setenv("TZ", ":UTC", 1);
  EXPECT_EQ(TimeZone::FromEnvironment(), TimeZone::Utc());
  setenv("TZ", "", 1);
  EXPECT_EQ(TimeZone::FromEnvironment(), TimeZone::Utc());
  // A name that cannot be loaded falls back to UTC instead of giving null.
  setenv("TZ", "Bogus/Zone", 1);
  EXPECT_EQ(TimeZone::FromEnvironment(), TimeZone::Utc());
  // An unset variable must become unset again, not empty, or later tests in this process would see
  // a different environment.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
}

TEST(TimeZones, ExtremeInstantsStayInRange) {
  const TimeZone* sh = Zone("Asia/Shanghai");
  ZonedTime hi = ZonedTime::At(INT64_MAX, 0, sh);
  // Both the seconds and the nanoseconds are at their minimum, so carrying nanoseconds into
  // seconds must not wrap past the lower bound.
  ZonedTime lo = ZonedTime::At(INT64_MIN, INT64_MIN, sh);
  EXPECT_EQ(hi.sec, kMaxUnixSeconds);
  EXPECT_EQ(lo.sec, -kMaxUnixSeconds);
  // The week and day-of-year letters make the calendar arithmetic run at the limits. Only the
  // presence of text is checked, not its content.
  EXPECT_FALSE(dateTool::Format("yyyy-MM-dd HH:mm:ss w D", hi).empty());
  EXPECT_FALSE(dateTool::Format("yyyy-MM-dd HH:mm:ss w D", lo).empty());
  // The extremes pull in opposite directions, so no exact result is expected, only one inside the
  // clamped range.
  ZonedTime f = ZonedTime::FromFields(INT64_MAX, INT64_MAX, INT64_MAX, INT64_MIN, 0, 0, INT64_MIN, sh);
  EXPECT_LE(f.sec, kMaxUnixSeconds);
  EXPECT_GE(f.sec, -kMaxUnixSeconds);
}

}  // namespace
}  // namespace zarn
