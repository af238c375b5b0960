// Texts shared by the drivers.
#include <cstdio>
#include <string>

#include "database/sql/driver.h"

namespace zarn::sql {

// Builds the timestamp and parameter-count texts that the drivers share. The time is shifted by
// its offset and split into date and clock by integer arithmetic alone, so the machine's own time
// zone plays no part.
std::string TimeParamText(const TimeParam& t, bool withOffset) {
  int64_t local = t.sec + t.offset;
  // Rounds down for times before 1970, which plain division would not: local = -1 gives days = -1
  // and secs = 86399, that is 1969-12-31 23:59:59.
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  // civil from days (Howard Hinnant's algorithm)
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // The computed year starts in March, putting the leap day last, so January and February belong
  // to the next calendar year.
  if (m <= 2) y++;
  char buf[80];
  int n = snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld", static_cast<long long>(y),
                   static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                   static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out(buf, n);
  // The loop that trims zeros stops because a non-zero nsec leaves a non-zero digit: 500000000
  // becomes ".5".
  if (t.nsec) {
    snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  if (!withOffset) return out;
  int off = t.offset;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
  return out + buf;
}

std::string ParamCountText(size_t want, size_t got) {
  return "sql: 需要" + std::to_string(want) + "个参数, 实际为" + std::to_string(got);
}

}  // namespace zarn::sql
