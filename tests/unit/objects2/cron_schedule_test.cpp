// Cron expressions: next-instant computation, descriptors, zones and parse failures.
#include <gtest/gtest.h>

#include <string>

#include "objects/cron/cron_schedule.h"
#include "util/tz.h"

namespace zarn {
namespace {

// The time parts are added as plain seconds, so utc(2024, 1, 1, 0, 1, 30) is 90 more than
// utc(2024, 1, 1).
int64_t utc(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// Schedules without a zone of their own follow the process-wide local zone, so it is pinned to UTC
// for each test. TearDown puts the earlier zone back, also after a test that changed it or stopped
// at a failed ASSERT.
class CronScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TimeZone::Local();
    TimeZone::SetLocal(TimeZone::Utc());
  }
  void TearDown() override { TimeZone::SetLocal(saved_); }
  const TimeZone* saved_ = nullptr;
};

struct NextCase {
  const char* expr;
  int64_t from;
  int64_t want;
};

TEST_F(CronScheduleTest, NextInstants) {
  const NextCase cases[] = {
      {"* * * * * *", utc(2024, 1, 1), utc(2024, 1, 1, 0, 0, 1)},
      {"*/5 * * * * *", utc(2024, 1, 1, 0, 0, 3), utc(2024, 1, 1, 0, 0, 5)},
      {"*/5 * * * * *", utc(2024, 1, 1, 0, 0, 5), utc(2024, 1, 1, 0, 0, 10)},
      {"*/5 * * * * *", utc(2024, 1, 1, 0, 0, 55), utc(2024, 1, 1, 0, 1, 0)},
      {"5/20 * * * * *", utc(2024, 1, 1, 0, 0, 26), utc(2024, 1, 1, 0, 0, 45)},
      {"0 15,45 * * * *", utc(2024, 1, 1, 10, 20), utc(2024, 1, 1, 10, 45)},
      {"0 15,45 * * * *", utc(2024, 1, 1, 10, 50), utc(2024, 1, 1, 11, 15)},
      {"0 0 8-10/2 * * *", utc(2024, 1, 1, 8, 30), utc(2024, 1, 1, 10, 0)},
      {"0 0 8-10/2 * * *", utc(2024, 1, 1, 10, 30), utc(2024, 1, 2, 8, 0)},
      {"0 0 0 * * *", utc(2024, 1, 1, 12), utc(2024, 1, 2)},
      {"0 59 23 31 12 *", utc(2024, 1, 1), utc(2024, 12, 31, 23, 59)},
      // 2024-01-05 is a Friday, 2024-01-08 a Monday.
      {"0 30 9 * * mon-fri", utc(2024, 1, 5, 10), utc(2024, 1, 8, 9, 30)},
      {"0 30 9 * * MON-FRI", utc(2024, 1, 5, 8), utc(2024, 1, 5, 9, 30)},
      {"0 0 0 1 jan,jul *", utc(2024, 2, 1), utc(2024, 7, 1)},
      {"0 0 0 29 2 *", utc(2024, 3, 1), utc(2028, 2, 29)},
      {"0 0 0 30 2 *", utc(2024, 1, 1), CronSchedule::kNever},
      // Both day fields restricted: either selects a day; a `*` or `?` in one: both must.
      {"0 0 0 13 * fri", utc(2024, 1, 1), utc(2024, 1, 5)},
      {"0 0 0 13 * fri", utc(2024, 1, 6), utc(2024, 1, 12)},
      {"0 0 0 13 * *", utc(2024, 1, 1), utc(2024, 1, 13)},
      {"0 0 0 ? * fri", utc(2024, 1, 1), utc(2024, 1, 5)},
      {"0 0 0 */1 * fri", utc(2024, 1, 1), utc(2024, 1, 5)},
      {"0 0 0 */2 * fri", utc(2024, 1, 1), utc(2024, 1, 3)},
      {"@hourly", utc(2024, 1, 1, 10, 20), utc(2024, 1, 1, 11)},
      {"@daily", utc(2024, 1, 1, 10, 20), utc(2024, 1, 2)},
      {"@midnight", utc(2024, 1, 1, 10, 20), utc(2024, 1, 2)},
      {"@weekly", utc(2024, 1, 3), utc(2024, 1, 7)},
      {"@monthly", utc(2024, 1, 31, 23, 59, 59), utc(2024, 2, 1)},
      {"@yearly", utc(2024, 6, 1), utc(2025, 1, 1)},
      {"@annually", utc(2024, 6, 1), utc(2025, 1, 1)},
      {"@every 90s", utc(2024, 1, 1), utc(2024, 1, 1, 0, 1, 30)},
      {"@every 1m30s", utc(2024, 1, 1), utc(2024, 1, 1, 0, 1, 30)},
      {"@every 1500ms", utc(2024, 1, 1), utc(2024, 1, 1, 0, 0, 1)},
      {"@every 100ms", utc(2024, 1, 1), utc(2024, 1, 1, 0, 0, 1)},
      {"  0 0 0 * * *  ", utc(2024, 1, 1, 1), utc(2024, 1, 2)},
      {"TZ=UTC 0 0 12 * * *", utc(2024, 1, 1), utc(2024, 1, 1, 12)},
      {"CRON_TZ=Asia/Shanghai 0 0 8 * * *", utc(2024, 1, 1), utc(2024, 1, 2, 0)},
      // New York: 02:30 does not exist on 2024-03-10; 01:30 comes twice on 2024-11-03 and
      // fires once.
      {"CRON_TZ=America/New_York 0 30 2 * * *", utc(2024, 3, 9, 8), utc(2024, 3, 11, 6, 30)},
      {"CRON_TZ=America/New_York 0 30 1 * * *", utc(2024, 11, 3), utc(2024, 11, 3, 5, 30)},
      {"CRON_TZ=America/New_York 0 30 1 * * *", utc(2024, 11, 3, 5, 30), utc(2024, 11, 4, 6, 30)},
  };
  // The zone cases in UTC: 08:00 in Shanghai is 00:00, which is `from` itself, so the next day is
  // due. In New York 02:30 on 11 March is already summer time, hence 06:30. On 3 November the
  // first 01:30 is 05:30; the second, at 06:30, is passed over, and the next firing is 06:30 on
  // the 4th.
  for (const NextCase& c : cases) {
    CronSchedule s;
    std::string err;
    ASSERT_TRUE(ParseCron(c.expr, s, &err)) << c.expr << ": " << err;
    EXPECT_EQ(s.Next(c.from), c.want) << c.expr << " from " << c.from;
  }
}

TEST_F(CronScheduleTest, SuccessiveFiringsOfAStep) {
  CronSchedule s;
  ASSERT_TRUE(ParseCron("*/20 * * * * *", s, nullptr));
  // Each result is fed back as the next start, which moves forward only because Next never returns
  // its own argument. The third step carries from seconds through minutes and hours into the next
  // day.
  int64_t t = utc(2024, 1, 1, 23, 59, 1);
  const int64_t want[] = {utc(2024, 1, 1, 23, 59, 20), utc(2024, 1, 1, 23, 59, 40), utc(2024, 1, 2), utc(2024, 1, 2, 0, 0, 20)};
  for (int64_t w : want) {
    t = s.Next(t);
    EXPECT_EQ(t, w);
  }
}

TEST_F(CronScheduleTest, ProcessZoneIsReadAtEachNext) {
  std::string err;
  const TimeZone* shanghai = TimeZone::Load("Asia/Shanghai", &err);
  ASSERT_NE(shanghai, nullptr) << err;
  CronSchedule s;
  // The schedule is parsed once, while the local zone is UTC, and is not parsed again after the
  // zone changes. Under Shanghai 08:00 falls exactly on the start instant, so the answer is a day
  // later; under UTC it is eight hours later.
  ASSERT_TRUE(ParseCron("0 0 8 * * *", s, nullptr));
  TimeZone::SetLocal(shanghai);
  EXPECT_EQ(s.Next(utc(2024, 1, 1)), utc(2024, 1, 2));
  TimeZone::SetLocal(TimeZone::Utc());
  EXPECT_EQ(s.Next(utc(2024, 1, 1)), utc(2024, 1, 1, 8));
}

TEST_F(CronScheduleTest, RejectedExpressions) {
  // A null message means the wording is not compared, only that parsing fails and err is filled. A
  // single number is checked as a range of one, so 60 is reported as the end of a range above the
  // maximum and 0 as a beginning below the minimum.
  const std::pair<const char*, const char*> cases[] = {
      {"", "empty spec string"},
      {"* * * * *", "expected exactly 6 fields, found 5: [* * * * *]"},
      {"* * * * * * *", "expected exactly 6 fields, found 7: [* * * * * * *]"},
      {"60 * * * * *", "end of range (60) above maximum (59): 60"},
      {"* * * 0 * *", "beginning of range (0) below minimum (1): 0"},
      {"* * * * 13 *", "end of range (13) above maximum (12): 13"},
      {"* * * * * 7", "end of range (7) above maximum (6): 7"},
      {"5-1 * * * * *", "beginning of range (5) beyond end of range (1): 5-1"},
      {"*/0 * * * * *", "step of range should be a positive number: */0"},
      {"1-2-3 * * * * *", "too many hyphens: 1-2-3"},
      {"*/5/2 * * * * *", "too many slashes: */5/2"},
      {"a * * * * *", "failed to parse int from a"},
      {"* * * * foo *", "failed to parse int from foo"},
      {"@every", "unrecognized descriptor: @every"},
      {"@fortnightly", "unrecognized descriptor: @fortnightly"},
      {"@every x", nullptr},
      {"@every 5", nullptr},
      {"TZ=Nowhere/Atlantis * * * * * *", nullptr},
      {"1,,2 * * * * *", nullptr},
  };
  for (auto [expr, msg] : cases) {
    CronSchedule s;
    std::string err;
    EXPECT_FALSE(ParseCron(expr, s, &err)) << expr;
    EXPECT_FALSE(err.empty()) << expr;
    if (msg) {
      EXPECT_EQ(err, msg) << expr;
    }
  }
  CronSchedule s;
  std::string err;
  ASSERT_FALSE(ParseCron("@every 5x", s, &err));
  // rfind with position 0 can match only at the start, so this compares the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(err.rfind("failed to parse duration 5x: ", 0), 0u) << err;
}

TEST(CronDuration, Parses) {
  // Results are nanoseconds and the parts add up: 2h45m is 9900 seconds, or 9900000000000. The
  // bytes C2 B5 are the micro sign in UTF-8, so that entry equals 10us.
  const std::pair<const char*, int64_t> ok[] = {
      {"0", 0},           {"5s", 5000000000},          {"1m30s", 90000000000},
      {"1.5h", 5400000000000}, {"300ms", 300000000}, {"-2s", -2000000000},
      {"+10us", 10000},   {"10\xC2\xB5s", 10000},      {"2h45m", 9900000000000},
      {".5s", 500000000}, {"7ns", 7},
  };
  for (auto [text, want] : ok) {
    // Starting at -1 keeps the "0" case from passing when nothing was written.
    int64_t got = -1;
    std::string err;
    EXPECT_TRUE(ParseDuration(text, got, &err)) << text << ": " << err;
    EXPECT_EQ(got, want) << text;
  }
  // Zero may stand without a unit, but 5 may not. The last text is well formed yet too large:
  // 3000000000 hours is about 1.08e22 nanoseconds, and int64_t ends near 9.2e18.
  for (const char* bad : {"", "5", "s", "5x", "1.s5", "-", "3000000000h"}) {
    int64_t got;
    std::string err;
    EXPECT_FALSE(ParseDuration(bad, got, &err)) << bad;
  }
}

}  // namespace
}  // namespace zarn
