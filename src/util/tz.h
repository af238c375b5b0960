#pragma once
// Time zones and calendar arithmetic for dates.
//
// A TimeZone is a zone of the system zone database (/usr/share/zoneinfo, read through
// date/tz.h), UTC, or a fixed offset. Zones are made once, never freed and never changed,
// so a pointer to one may be kept anywhere and read from any thread.
//
// A ZonedTime is an instant (seconds since the Unix epoch plus nanoseconds) with its zone
// and the zone's offset at that instant, cached because every wall-clock read needs it.
#include <cstdint>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace zarn {

// Instants are kept within +-2^53 seconds (about 285 million years) of the epoch: the
// seconds stay exact as a script number and calendar arithmetic cannot overflow.
inline constexpr int64_t kMaxUnixSeconds = int64_t{1} << 53;
// January 1 of year 1, 00:00:00 UTC: the zero time point.
inline constexpr int64_t kZeroTimeSeconds = -62135596800;

// One span of a zone's history: the offset and abbreviation in force from begin
// (inclusive) to end (exclusive), in UTC seconds.
struct ZoneSpan {
  int32_t offset = 0;
  int64_t begin = INT64_MIN;
  int64_t end = INT64_MAX;
  char abbrev[16] = {};
  std::string_view Abbrev() const { return abbrev; }
};

class TimeZone {
 public:
  static const TimeZone* Utc();
  // The process's zone: the one named by TZ (an empty or unknown name is UTC), else the
  // system zone, else UTC. Resolved on first use.
  static const TimeZone* Local();
  // The zone TZ names (read now, not cached), else the system zone, else UTC.
  static const TimeZone* FromEnvironment();
  // Replaces the process's zone (start-up and tests); dates made before keep theirs.
  static void SetLocal(const TimeZone* z);
  // "" and "UTC" are UTC, "Local" the process's zone, anything else a zone-database
  // name; an unknown name gives nullptr and the loader's message in *err.
  static const TimeZone* Load(std::string_view name, std::string* err);
  // A zone of a fixed offset east of UTC; its abbreviation is the numeric form (+0800).
  static const TimeZone* Fixed(int32_t offsetSeconds);

  std::string_view Name() const { return name_; }
  ZoneSpan Lookup(int64_t utcSeconds) const;
  int32_t OffsetAt(int64_t utcSeconds) const { return tz_ ? Lookup(utcSeconds).offset : fixed_; }
  // The instant whose wall clock in this zone reads localSeconds. Wall times skipped or
  // repeated by a transition resolve to one of the candidate instants, as the zone's
  // span at that wall time suggests.
  int64_t FromLocal(int64_t localSeconds) const;

  TimeZone(const date::time_zone* tz, int32_t fixed, std::string name, std::string abbrev)
      : tz_(tz), fixed_(fixed), name_(std::move(name)), abbrev_(std::move(abbrev)) {}

 private:
  const date::time_zone* tz_;  // nullptr for UTC and fixed offsets
  int32_t fixed_;
  std::string name_;
  std::string abbrev_;
};

// Proleptic Gregorian calendar on signed 64-bit days since 1970-01-01.
int64_t DaysFromCivil(int64_t year, int month, int day);
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day);
bool IsLeapYear(int64_t year);
int DaysInMonth(int64_t year, int month);

// The wall-clock fields of an instant at an offset.
struct CivilTime {
  int64_t year = 1;
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nsec = 0;
  int weekday = 1;  // 0 = Sunday
  int yday = 1;     // 1..366
};

struct ZonedTime {
  int64_t sec = kZeroTimeSeconds;  // floor of the instant's seconds
  int32_t nsec = 0;                // 0..999999999
  int32_t offset = 0;              // zone's offset at the instant, seconds east of UTC
  const TimeZone* zone = TimeZone::Utc();

  // An instant in a zone; seconds and nanoseconds are normalised and clamped.
  static ZonedTime At(__int128 sec, __int128 nsec, const TimeZone* zone);
  // Calendar fields in a zone, any of them out of range (normalised forward, so that
  // February 31 is March 3 or 2), resolved to an instant through the zone.
  static ZonedTime FromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                              int64_t second, int64_t nsec, const TimeZone* zone);
  static ZonedTime Now(const TimeZone* zone);

  CivilTime Civil() const;
  ZonedTime In(const TimeZone* z) const { return At(sec, nsec, z); }
  // Milliseconds since the epoch, truncated toward zero.
  int64_t UnixMilli() const;
  std::string Abbrev() const;
  bool Before(const ZonedTime& o) const { return sec < o.sec || (sec == o.sec && nsec < o.nsec); }
};

// ISO 8601 week number (1..53) of a date.
int IsoWeek(int64_t year, int month, int day);

}  // namespace zarn
