#pragma once
// Cron expressions with a leading seconds field: six fields (second, minute, hour, day of
// month, month, day of week; each a value, range, step, list or `*`, month and weekday
// names allowed), the descriptors @yearly @annually @monthly @weekly @daily @midnight
// @hourly, and "@every DURATION"; an optional leading "CRON_TZ=zone " or "TZ=zone ".
// A parsed schedule never changes, so any thread may ask it for the next instant.
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

class TimeZone;

class CronSchedule {
 public:
  // No instant within five years (a day that never comes, such as February 30).
  static constexpr int64_t kNever = INT64_MIN;

  // The first whole second strictly after `unixSeconds` that the schedule selects, or kNever.
  int64_t Next(int64_t unixSeconds) const;

  // Bit sets of the allowed values of each field (bit n = value n).
  uint64_t second = 0, minute = 0;
  uint32_t hour = 0, dom = 0;
  uint16_t month = 0;
  uint8_t dow = 0;
  // A day-of-month or weekday field written as `*` or `?` (no step): the two day fields
  // must then both match; otherwise either one selects a day.
  bool domStar = false, dowStar = false;
  // "@every": a constant delay in whole seconds (0 for a field schedule).
  int64_t every = 0;
  // The zone of a CRON_TZ / TZ prefix; nullptr for the process's zone (read at each Next).
  const TimeZone* zone = nullptr;
};

// Parses an expression; false with a message in *error when it is not one.
bool ParseCron(std::string_view text, CronSchedule& out, std::string* error);

// Durations as "@every" takes them: a sequence of decimal numbers with a unit each
// ("300ms", "1.5h", "2h45m"; units ns, us, µs, ms, s, m, h), an optional sign; "0" alone.
bool ParseDuration(std::string_view text, int64_t& nanos, std::string* error);

}  // namespace zarn
