/*
 * Turns instants into wall-clock fields and back, through zones that are made once and shared.
 * FromFields normalises calendar fields into local seconds, FromLocal takes the zone's offset off,
 * and At clamps the result and caches the offset, which Civil later adds back to get the fields.
 * Two registries under one mutex hold the named and the fixed zones, while the process's zone sits
 * in an atomic slot filled on first use. The day-count functions work on floor division, so dates
 * before 1970 follow the same path as later ones.
 */
#include "util/tz.h"

#include <date/tz.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>

namespace zarn {

std::string OpenZoneLibrary();  // in lazy_date_tz.cpp

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero, so an inexact quotient of mixed signs is one too high.
  // FloorDiv(-1, 86400) goes from 0 to -1, which puts the second before the epoch on the day
  // before it.
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

std::string NumericAbbrev(int32_t offset) {
  char buf[16];
  // Whole minutes only: 19800 gives 330 and prints +0530, -16200 gives -270 and prints -0430.
  int32_t m = offset / 60;
  char sign = '+';
  if (m < 0) {
    sign = '-';
    m = -m;
  }
  std::snprintf(buf, sizeof buf, "%c%02d%02d", sign, m / 60, m % 60);
  return buf;
}

// The zone database is opened on first use: the loader's message when it cannot be, else
// "" (the first answer holds for the process).
const std::string& ZoneLibraryMissing() {
  static const std::string why = OpenZoneLibrary();
  return why;
}

// Zones live for the process: the registries below own them and never free them.
std::mutex& RegistryLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

const TimeZone* TimeZone::FromEnvironment() {
  const char* tz = std::getenv("TZ");
  if (tz) {
    std::string_view name = tz;
    if (!name.empty() && name[0] == ':') name.remove_prefix(1);
    constexpr std::string_view kDir = "/usr/share/zoneinfo/";
    // A TZ of ":/usr/share/zoneinfo/Europe/Paris" is reduced to "Europe/Paris", the form the zone
    // database looks up.
    if (name.substr(0, kDir.size()) == kDir) name.remove_prefix(kDir.size());
    if (name.empty() || name == "UTC") return TimeZone::Utc();
    std::string err;
    const TimeZone* z = TimeZone::Load(name, &err);
    return z ? z : TimeZone::Utc();
  }
  // Without the zone database only UTC is known.
  if (!ZoneLibraryMissing().empty()) return TimeZone::Utc();
  try {
    const date::time_zone* cur = date::current_zone();
    std::string err;
    if (const TimeZone* z = TimeZone::Load(cur->name(), &err)) return z;
  } catch (...) {
    // No /etc/localtime (minimal containers): UTC, as the C library does.
  }
  return TimeZone::Utc();
}

namespace {

std::atomic<const TimeZone*>& LocalSlot() {
  static std::atomic<const TimeZone*> slot{nullptr};
  return slot;
}

}  // namespace

const TimeZone* TimeZone::Utc() {
  static const TimeZone* utc = new TimeZone(nullptr, 0, "UTC", "UTC");
  return utc;
}

const TimeZone* TimeZone::Local() {
  const TimeZone* z = LocalSlot().load(std::memory_order_acquire);
  if (z) return z;
  static const TimeZone* resolved = FromEnvironment();
  const TimeZone* expected = nullptr;
  // The exchange succeeds only on an empty slot, so a SetLocal that ran since the first load is
  // kept, and the load below returns whichever zone won.
  LocalSlot().compare_exchange_strong(expected, resolved, std::memory_order_acq_rel);
  return LocalSlot().load(std::memory_order_acquire);
}

// Null is stored as UTC because a null slot means "not resolved yet" to Local.
void TimeZone::SetLocal(const TimeZone* z) { LocalSlot().store(z ? z : Utc(), std::memory_order_release); }

const TimeZone* TimeZone::Load(std::string_view name, std::string* err) {
  if (name.empty() || name == "UTC") return Utc();
  // Must come before the lock: Local() can call back into Load, which would then lock the same
  // non-recursive mutex twice.
  if (name == "Local") return Local();
  // Held from the search to the insert, so two threads asking for one name get the same zone.
  // Failures are not recorded, and a failed name is looked up again on the next call.
  std::lock_guard<std::mutex> l(RegistryLock());
  static std::map<std::string, const TimeZone*, std::less<>> named;
  if (auto it = named.find(name); it != named.end()) return it->second;
  const date::time_zone* tz = nullptr;
  if (const std::string& why = ZoneLibraryMissing(); !why.empty()) {
    if (err) *err = why;
    return nullptr;
  }
  // The zone database rejects names that try to leave its folder.
  if (name.find("..") == std::string_view::npos && name[0] != '/') {
    try {
      tz = date::locate_zone(name);
    } catch (const std::exception&) {
      tz = nullptr;
    }
  }
  if (!tz) {
    if (err) *err = "unknown time zone " + std::string(name);
    return nullptr;
  }
  const TimeZone* z = new TimeZone(tz, 0, std::string(name), "");
  named.emplace(std::string(name), z);
  return z;
}

const TimeZone* TimeZone::Fixed(int32_t offset) {
  if (offset == 0) return Utc();
  std::lock_guard<std::mutex> l(RegistryLock());
  // Keyed by seconds, though the name shows minutes only: 3600 and 3601 are two zones, both called
  // +0100.
  static std::unordered_map<int32_t, const TimeZone*> fixed;
  if (auto it = fixed.find(offset); it != fixed.end()) return it->second;
  std::string abbrev = NumericAbbrev(offset);
  const TimeZone* z = new TimeZone(nullptr, offset, abbrev, abbrev);
  fixed.emplace(offset, z);
  return z;
}

ZoneSpan TimeZone::Lookup(int64_t s) const {
  ZoneSpan span;
  if (!tz_) {
    // The span keeps its default begin and end, which cover all of time, so FromLocal never needs
    // a second lookup for these zones.
    span.offset = fixed_;
    std::snprintf(span.abbrev, sizeof span.abbrev, "%s", abbrev_.c_str());
    return span;
  }
  using namespace std::chrono;
  // The database counts days in 32 bits and ends at year 32767; beyond +-1e12 seconds
  // (about 31700 years) every zone is in its first or last span anyway.
  constexpr int64_t kSpanLimit = 1000000000000;
  date::sys_info info = tz_->get_info(date::sys_seconds{seconds{std::clamp(s, -kSpanLimit, kSpanLimit)}});
  span.offset = static_cast<int32_t>(info.offset.count());
  span.begin = info.begin.time_since_epoch().count();
  span.end = info.end.time_since_epoch().count();
  std::snprintf(span.abbrev, sizeof span.abbrev, "%s", info.abbrev.c_str());
  return span;
}

// The wall time is first read as if it were UTC to pick a span. If the instant this gives lies
// outside that span, the offset in force at that instant is used instead. Say a zone moves from
// +3600 to +7200 at 1000000: local 1002000 picks +7200, giving 994800, which is before the span,
// so +3600 is taken and the result is 998400. A zero offset needs no check, since the instant is
// then the very second looked up.
int64_t TimeZone::FromLocal(int64_t local) const {
  ZoneSpan span = Lookup(local);
  int64_t off = span.offset;
  if (off != 0) {
    int64_t utc = local - off;
    if (utc < span.begin || utc >= span.end) off = Lookup(utc).offset;
  }
  return local - off;
}

// Howard Hinnant's civil-date algorithms, on 64-bit day counts.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last and lets one formula give the month
  // starts. For 1970-01-01 the year becomes 1969, with era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 is 719468, so the result is day 0.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t& year, int& month, int& day) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // The corrections take out the leap days before dividing by 365. On the era's last day, 146096,
  // they leave 145999 and so year 399, where a plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so they get the year back here.
  year = yoe + era * 400 + (month <= 2);
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table unchecked.
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

int IsoWeek(int64_t year, int month, int day) {
  int64_t days = DaysFromCivil(year, month, day);
  int mondayBased = static_cast<int>(((days + 3) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  // An ISO week belongs to the year that holds its Thursday. Friday 2021-01-01 has its Thursday on
  // 2020-12-31, 365 days after that year's January 1, and 365 / 7 + 1 makes it week 53.
  int64_t thursday = days - mondayBased + 3;
  int64_t ty;
  int tm, td;
  CivilFromDays(thursday, ty, tm, td);
  return static_cast<int>((thursday - DaysFromCivil(ty, 1, 1)) / 7 + 1);
}

ZonedTime ZonedTime::At(__int128 sec, __int128 nsec, const TimeZone* zone) {
  __int128 carry = nsec / 1000000000;
  sec += carry;
  nsec -= carry * 1000000000;
  // The remainder keeps the sign of nsec, so a negative one borrows a second: 5 s and -1 ns become
  // 4 s and 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    sec--;
  }
  if (sec > kMaxUnixSeconds) sec = kMaxUnixSeconds;
  if (sec < -kMaxUnixSeconds) sec = -kMaxUnixSeconds;
  ZonedTime t;
  t.sec = static_cast<int64_t>(sec);
  t.nsec = static_cast<int32_t>(nsec);
  t.zone = zone ? zone : TimeZone::Utc();
  t.offset = t.zone->OffsetAt(t.sec);
  return t;
}

ZonedTime ZonedTime::FromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                                int64_t second, int64_t nsec, const TimeZone* zone) {
  // Far beyond the clamped range every result is the same clamped instant; bounding the
  // inputs first keeps the arithmetic below from overflowing.
  constexpr int64_t kBig = 1000000000000000;
  auto bound = [](int64_t v, int64_t lim) { return std::clamp<int64_t>(v, -lim, lim); };
  // Months count from 0 here so that floor division carries them into the year: month 14 of 2023
  // is February 2024, and month 0 is December of the year before.
  int64_t m0 = bound(month, kBig) - 1;
  int64_t y = bound(year, kBig) + FloorDiv(m0, 12);
  int m = static_cast<int>(m0 - FloorDiv(m0, 12) * 12) + 1;
  y = bound(y, 400000000);
  __int128 days = static_cast<__int128>(DaysFromCivil(y, m, 1)) + bound(day, kBig) - 1;
  __int128 secs = days * 86400 + static_cast<__int128>(bound(hour, kBig)) * 3600 +
                  static_cast<__int128>(bound(minute, kBig)) * 60 + bound(second, kBig) +
                  FloorDiv(nsec, 1000000000);
  int64_t ns = nsec % 1000000000;
  if (ns < 0) ns += 1000000000;
  // Twice the final limit still fits the cast to int64_t, and leaves the last clamp to At, after
  // the zone's offset is taken off.
  if (secs > kMaxUnixSeconds * 2) secs = kMaxUnixSeconds * 2;
  if (secs < -kMaxUnixSeconds * 2) secs = -kMaxUnixSeconds * 2;
  const TimeZone* z = zone ? zone : TimeZone::Utc();
  int64_t utc = z->FromLocal(static_cast<int64_t>(secs));
  return At(utc, ns, z);
}

ZonedTime ZonedTime::Now(const TimeZone* zone) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return At(ts.tv_sec, ts.tv_nsec, zone);
}

CivilTime ZonedTime::Civil() const {
  CivilTime c;
  // The cached offset saves a zone lookup. With offset 0, second -1 is day -1 with 86399 seconds
  // left: 1969-12-31 23:59:59.
  int64_t local = sec + offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = nsec;
  // Day 0 was a Thursday, hence the 4; the second modulo keeps days before the epoch in 0..6.
  c.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

int64_t ZonedTime::UnixMilli() const {
  // Needs 128 bits: seconds near the 2^53 limit times 1e9 overflow int64_t.
  __int128 ns = static_cast<__int128>(sec) * 1000000000 + nsec;
  return static_cast<int64_t>(ns / 1000000);
}

// Copied to a string because the view points into the temporary span.
std::string ZonedTime::Abbrev() const { return std::string(zone->Lookup(sec).Abbrev()); }

}  // namespace zarn
