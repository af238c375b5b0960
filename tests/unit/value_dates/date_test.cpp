// Date values: construction forms, text/number/JSON/console forms, methods.
#include <gtest/gtest.h>

#include <cmath>

#include "util/tz.h"
#include "value/date.h"
#include "value/error.h"
#include "value/native.h"
#include "value/registry.h"
#include "value/string.h"

namespace zarn {
namespace {

// The local zone is process-wide state. Each test starts with it set to Shanghai, so the expected
// texts do not depend on the machine, and TearDown puts the earlier zone back. That is why tests
// may call SetLocal themselves without cleaning up.
class DateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = TimeZone::Local();
    TimeZone::SetLocal(TimeZone::Load("Asia/Shanghai", nullptr));
  }
  void TearDown() override { TimeZone::SetLocal(saved_); }

  // Runs the same constructor function scripts reach, with the arguments copied into a vector that
  // outlives the call, as Args is built from a pointer and a length.
  static Date* Make(std::initializer_list<Value> args) {
    std::vector<Value> a(args);
    Value v = DateConstructor(Args(a.data(), a.size()), nullptr);
    EXPECT_TRUE(IsDate(v));
    return v.As<Date>();
  }
  // Reads the method as a property first, which yields a function already bound to the date, so
  // Invoke receives only the script arguments.
  static Value Call(Value date, const char* name, std::initializer_list<Value> args = {}) {
    Value f = date.AsCell()->GetUserProperty(Intern(name), nullptr);
    EXPECT_TRUE(IsKind(f, Kind::DefaultFunction)) << name;
    std::vector<Value> a(args);
    return f.As<DefaultFunction>()->Invoke(Args(a.data(), a.size()), nullptr);
  }
  static double Num(Value date, const char* name) {
    Value v = Call(date, name);
    EXPECT_TRUE(v.IsNumber()) << name;
    return v.AsNumber();
  }
  static std::string Str(Value v) {
    EXPECT_TRUE(v.IsString());
    // Returns empty text for other kinds, so a wrong result is one recorded failure and AsString
    // is not called on it.
    return v.IsString() ? v.AsString()->str() : "";
  }
  // The raised error's name and message, or "" when nothing was raised.
  template <class F>
  static std::string Raised(F&& f) {
    // Only script exceptions are turned into text; any other C++ exception passes through and
    // fails the test.
    try {
      f();
    } catch (const ScriptException& e) {
      Value v = e.value();
      // Something other than an Error can be raised, and this marker keeps that apart from the
      // empty text that means nothing was raised.
      if (!IsKind(v, Kind::Error)) return "<not an error>";
      return v.As<Error>()->Name()->str() + ": " + v.As<Error>()->Message()->str();
    }
    return "";
  }
  static Value S(const char* s) { return String::New(s); }
  static Value N(double d) { return Value::Number(d); }

  // Borrowed pointer to the zone that was local before the test.
  const TimeZone* saved_ = nullptr;
};

// The size of the number picks the unit: 1700000000000 is above 1e10 and is read as milliseconds,
// so it equals 1700000000 seconds.
TEST_F(DateTest, TimestampsInSecondsAndMilliseconds) {
  Date* s = Make({N(1700000000)});
  Date* ms = Make({N(1700000000000)});
  EXPECT_EQ(s->Data().sec, ms->Data().sec);
  EXPECT_EQ(s->Data().nsec, ms->Data().nsec);
  EXPECT_EQ(Make({N(10000000000)})->Data().sec, 10000000000);  // 1e10 itself counts seconds
  Date* frac = Make({N(1700000000.789)});
  EXPECT_EQ(frac->ToNumber(), 1700000000);  // the number form drops the fraction
  // A double near 1.7e9 cannot hold .789 exactly, so the millisecond count may be off by one.
  EXPECT_NEAR(Num(frac, "getTime"), 1700000000789, 1);
  Date* neg = Make({N(-1.5)});  // negative nanoseconds borrow a second
  // nsec stays non-negative: -1.5 is stored as -2 seconds plus 500000000 ns. The number form
  // therefore gives -2, while getTime combines both parts into -1500.
  EXPECT_EQ(neg->Data().sec, -2);
  EXPECT_EQ(neg->Data().nsec, 500000000);
  EXPECT_EQ(neg->ToNumber(), -2);
  EXPECT_EQ(Num(neg, "getTime"), -1500);
  EXPECT_EQ(s->Text(), "2023-11-15 06:13:20");  // local zone
  // These have no meaningful instant; the test asks only that construction and formatting finish
  // and give some text.
  for (double bad : {double(NAN), double(INFINITY), -double(INFINITY), 1e300}) {
    Date* d = Make({N(bad)});
    EXPECT_FALSE(d->Text().empty());
  }
}

TEST_F(DateTest, TextForms) {
  Date* d = Make({S("2024-02-29")});
  EXPECT_EQ(d->Text(), "2024-02-29 00:00:00");
  // Months count from 1 here, so February is 2. The 29th was a Thursday, weekday 4.
  EXPECT_EQ(Num(d, "getMonth"), 2);
  EXPECT_EQ(Num(d, "getDay"), 4);
  EXPECT_EQ(Num(d, "getDate"), 29);
  EXPECT_EQ(Num(d, "getFullYear"), 2024);

  Date* z = Make({S("2024-05-01T00:30:00Z")});  // "Z" gives UTC
  EXPECT_EQ(z->Text(), "2024-05-01 00:30:00");
  EXPECT_EQ(z->Print(nullptr), "\x1b[35m[object date] 2024-05-01T00:30:00.000Z\x1b[0m");
  EXPECT_EQ(Num(z, "getTimezoneOffset"), 0);
  // The offset is reported with its sign reversed, which could turn zero into -0.0. EXPECT_EQ
  // treats both zeros as equal, so the sign bit is checked separately.
  EXPECT_FALSE(std::signbit(Num(z, "getTimezoneOffset")));

  Date* off = Make({S("2024-05-01T08:30:00.5+08:00")});  // matches the local zone: kept
  EXPECT_EQ(off->Data().zone, TimeZone::Local());
  EXPECT_EQ(off->Text(), "2024-05-01 08:30:00");
  EXPECT_EQ(Num(off, "getMilliseconds"), 500);
  // Minutes with the sign reversed: +08:00 is 8 * 60 = 480 minutes ahead, reported as -480.
  EXPECT_EQ(Num(off, "getTimezoneOffset"), -480);
  // An offset that differs from the local zone keeps its own wall clock, yet 09:30 at +09:00 and
  // 08:30 at +08:00 share the same second.
  Date* off9 = Make({S("2024-05-01T09:30:00+09:00")});
  EXPECT_EQ(off9->Text(), "2024-05-01 09:30:00");
  EXPECT_EQ(off9->Data().sec, off->Data().sec);

  Date* sp = Make({S("2024-05-01 8:30:00.250")});
  EXPECT_EQ(sp->Text(), "2024-05-01 08:30:00");
  EXPECT_EQ(Num(sp, "getHours"), 8);
  EXPECT_EQ(Num(sp, "getMilliseconds"), 250);
  // A time without a date is accepted and leaves the year at 0.
  Date* clock = Make({S("10:20:30")});
  EXPECT_EQ(Num(clock, "getFullYear"), 0);
  EXPECT_EQ(Num(clock, "getMinutes"), 20);
  EXPECT_EQ(Num(clock, "getSeconds"), 30);

  std::string json;
  off->MarshalJSON(json);
  EXPECT_EQ(json, "\"2024-05-01 08:30:00\"");
  EXPECT_EQ(off->ToString(nullptr)->str(), "2024-05-01 08:30:00");
  EXPECT_EQ(Str(Call(off, "toString")), "2024-05-01 08:30:00");
  std::string bson;
  off->AppendBSONValue(bson);
  // ASSERT, because the loop below indexes all eight bytes.
  ASSERT_EQ(bson.size(), 8u);
  int64_t ms = 0;
  // The value is a little-endian 64-bit count of milliseconds, so it is rebuilt from the highest
  // byte, index 7, down to 0. Unlike the JSON text, it keeps the half second.
  for (int i = 7; i >= 0; i--) ms = (ms << 8) | static_cast<uint8_t>(bson[i]);
  EXPECT_EQ(ms, 1714523400500);
}

TEST_F(DateTest, BadTextRaisesTheLastParseError) {
  std::string msg = Raised([] { Make({S("2024-05-01 garbage")}); });
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(msg.rfind("Error: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("HH:mm:ss"), std::string::npos) << msg;
  EXPECT_NE(Raised([] { Make({S("")}); }), "");
  // A day the month does not have is refused here, whereas add rolls such a day into the next
  // month.
  EXPECT_NE(Raised([] { Make({S("2024-02-30")}); }), "");
}

TEST_F(DateTest, OtherKindsGiveTheZeroTime) {
  Date* d = Make({Value::Bool(true)});
  EXPECT_EQ(Num(d, "getFullYear"), 1);
  // Midnight shows that this value is in UTC: the fixture's zone is ahead of UTC and would print a
  // later hour.
  EXPECT_EQ(d->Text(), "0001-01-01 00:00:00");
  EXPECT_EQ(Num(d, "getTime"), -62135596800000.0);
  EXPECT_EQ(Make({Value::Null()})->Data().sec, kZeroTimeSeconds);
}

TEST_F(DateTest, TextAndPattern) {
  Date* d = Make({S("01/05/2024 13:04"), S("dd/MM/yyyy HH:mm")});
  EXPECT_EQ(d->Text(), "2024-05-01 13:04:00");
  EXPECT_EQ(d->Data().zone, TimeZone::Local());
  EXPECT_EQ(Raised([] { Make({S("2024"), S("yyyy-MM")}); }).rfind("Error: ", 0), 0u);
  // Both arguments go through their text forms.
  EXPECT_EQ(Make({N(2024), S("yyyy")})->Text(), "2024-01-01 00:00:00");
}

TEST_F(DateTest, NowIsLocal) {
  Date* d = Make({});
  EXPECT_EQ(d->Data().zone, TimeZone::Local());
  EXPECT_EQ(Str(Call(d, "getAgo")), "刚刚");
}

// Months and years change the field first and then normalise. 31 January plus a month is 31
// February, which is 3 days past the 28th in 2023 (3 March) and 2 past the 29th in 2024 (2 March).
// Fractions of the count are cut off, so 2.9 days adds 2.
TEST_F(DateTest, AddNormalisesCalendarFields) {
  struct Case {
    const char* start;
    double n;
    const char* unit;
    const char* want;
  } cases[] = {
      {"2023-01-31", 1, "month", "2023-03-03 00:00:00"},
      {"2024-01-31", 1, "month", "2024-03-02 00:00:00"},
      {"2024-02-29", 1, "year", "2025-03-01 00:00:00"},
      {"2024-03-01", -1, "day", "2024-02-29 00:00:00"},
      {"2024-01-15", -13, "month", "2022-12-15 00:00:00"},
      {"2024-05-01 23:30:00", 1, "hour", "2024-05-02 00:30:00"},
      {"2024-05-01 00:00:00", -90, "minute", "2024-04-30 22:30:00"},
      {"2024-05-01 00:00:00", 86400, "second", "2024-05-02 00:00:00"},
      {"2024-05-01 00:00:00", 1500, "millisecond", "2024-05-01 00:00:01"},
      {"2024-05-01", 2.9, "day", "2024-05-03 00:00:00"},
  };
  for (const Case& c : cases) {
    Date* d = Make({S(c.start)});
    Value r = Call(d, "add", {N(c.n), S(c.unit)});
    // add can also return an Error value, so the kind must be settled before the cast below.
    ASSERT_TRUE(IsDate(r)) << c.start << " " << c.unit;
    EXPECT_EQ(r.As<Date>()->Text(), c.want) << c.start << " + " << c.n << " " << c.unit;
    // Only the date part is compared, since some start texts have no time. It shows that add gives
    // a new date and leaves its receiver alone.
    EXPECT_EQ(d->Text().substr(0, 10), std::string(c.start).substr(0, 10));  // unchanged
  }
  Date* ms = Call(Make({S("2024-05-01")}), "add", {N(250), S("millisecond")}).As<Date>();
  EXPECT_EQ(Num(ms, "getMilliseconds"), 250);
  // DST: a calendar day keeps the wall clock, 24 hours do not.
  TimeZone::SetLocal(TimeZone::Load("America/New_York", nullptr));
  Date* ny = Make({S("2024-03-09 12:00:00")});
  EXPECT_EQ(Call(ny, "add", {N(1), S("day")}).As<Date>()->Text(), "2024-03-10 12:00:00");
  // Clocks jump from 02:00 to 03:00 that night, so 24 elapsed hours after noon read 13:00.
  EXPECT_EQ(Call(ny, "add", {N(24), S("hour")}).As<Date>()->Text(), "2024-03-10 13:00:00");
}

// Failures take two routes. Too few arguments give back an Error value that the caller must
// inspect, while an unknown unit or a count that is not a number raises. Units are case-sensitive,
// and the text "1" is not converted.
TEST_F(DateTest, AddFailures) {
  Date* d = Make({S("2024-05-01")});
  Value e = Call(d, "add", {N(1)});  // returned, not raised
  ASSERT_TRUE(IsKind(e, Kind::Error));
  EXPECT_EQ(e.As<Error>()->Name()->str(), "SyntaxError");
  EXPECT_EQ(e.As<Error>()->Message()->str(), kDateAddArgs);
  EXPECT_TRUE(e.As<Error>()->stack.empty());
  EXPECT_TRUE(IsKind(Call(d, "add"), Kind::Error));
  EXPECT_EQ(Raised([&] { Call(d, "add", {N(1), S("week")}); }), "SyntaxError: " + std::string(kDateAddUnit));
  EXPECT_EQ(Raised([&] { Call(d, "add", {N(1), S("Day")}); }), "SyntaxError: " + std::string(kDateAddUnit));
  EXPECT_EQ(Raised([&] { Call(d, "add", {S("1"), S("day")}); }), "Error: 参数类型错误");
  // Huge counts clamp instead of wrapping around.
  for (const char* unit : {"year", "month", "day", "hour", "minute", "second", "millisecond"}) {
    // 9e18 still fits in 64 bits, but scaling it to seconds for units such as minutes does not.
    // Only the direction of the result is checked.
    Value big = Call(d, "add", {N(9e18), S(unit)});
    ASSERT_TRUE(IsDate(big));
    EXPECT_GT(big.As<Date>()->Data().sec, d->Data().sec) << unit;
    Value small = Call(d, "add", {N(-9e18), S(unit)});
    EXPECT_LT(small.As<Date>()->Data().sec, d->Data().sec) << unit;
  }
}

TEST_F(DateTest, GetAgo) {
  // getAgo reads the clock again later, so the ages below stay a few seconds or more clear of the
  // next lower unit.
  ZonedTime now = ZonedTime::Now(TimeZone::Local());
  auto ago = [&](double seconds) {
    Date* d = NewDate(ZonedTime::At(now.sec - static_cast<int64_t>(seconds), now.nsec, TimeZone::Local()));
    return Str(Call(d, "getAgo"));
  };
  // A date one hour in the future counts as just now. The other ages use whole division with
  // 30-day months and 365-day years: 45 / 30 gives 1 month and 400 / 365 gives 1 year.
  EXPECT_EQ(ago(-3600), "刚刚");
  EXPECT_EQ(ago(30), "刚刚");
  EXPECT_EQ(ago(90), "1分钟前");
  EXPECT_EQ(ago(2 * 3600 + 5), "2小时前");
  EXPECT_EQ(ago(3 * 86400 + 5), "3天前");
  EXPECT_EQ(ago(45 * 86400), "1月前");
  EXPECT_EQ(ago(362 * 86400), "12月前");  // twelve 30-day months, still under a year
  EXPECT_EQ(ago(400 * 86400), "1年前");
  EXPECT_EQ(ago(3 * 365 * 86400 + 86400), "3年前");
}

TEST_F(DateTest, FormatAndZones) {
  Date* d = Make({S("2024-05-01 08:03:09")});
  EXPECT_EQ(Str(Call(d, "format")), "2024-05-01T08:03:09+08:00");
  EXPECT_EQ(Str(Call(d, "format", {S("yyyy年M月d日 EEE a")})), "2024年5月1日 星期三 上午");
  // The argument goes through its text form, and "1" holds no pattern letters, so it comes out
  // unchanged.
  EXPECT_EQ(Str(Call(d, "format", {N(1)})), "1");
  EXPECT_EQ(Str(Call(Make({S("2024-05-01T08:03:09Z")}), "format")), "2024-05-01T08:03:09Z");
  EXPECT_EQ(Str(Call(Make({S("2024-05-01T08:03:09-05:30")}), "format")), "2024-05-01T08:03:09-05:30");
  TimeZone::SetLocal(TimeZone::Utc());
  Date* u = Make({S("2024-05-01 08:03:09")});
  EXPECT_EQ(Num(u, "getTimezoneOffset"), 0);
  EXPECT_EQ(Str(Call(u, "format")), "2024-05-01T08:03:09Z");
  // The same wall clock was read as UTC here and as +08:00 for d, so this instant is 8 hours
  // later.
  EXPECT_EQ(u->Data().sec, d->Data().sec + 8 * 3600);
}

TEST_F(DateTest, CompareAndProperties) {
  Date* a = Make({N(1000)});
  // Half a second later than a, so the comparisons must look at the nanoseconds as well as the
  // seconds.
  Date* b = Make({N(1000.5)});
  EXPECT_TRUE(Call(a, "before", {b}).IsTrue());
  EXPECT_TRUE(Call(b, "after", {a}).IsTrue());
  // The comparison is strict: a date is not after itself.
  EXPECT_TRUE(Call(a, "after", {a}).IsFalse());
  // A number is refused rather than converted to a date, with the same message as a missing
  // argument.
  EXPECT_EQ(Raised([&] { Call(a, "before", {N(5)}); }), "Error: 参数错误");
  EXPECT_EQ(Raised([&] { Call(a, "after"); }), "Error: 参数错误");

  EXPECT_TRUE(a->GetUserProperty(Intern("length"), nullptr).IsUndefined());
  Value f1 = a->GetUserProperty(String::New("getTime"), nullptr);  // not interned
  Value f2 = a->GetUserProperty(Intern("getTime"), nullptr);
  ASSERT_TRUE(IsKind(f1, Kind::DefaultFunction));
  EXPECT_FALSE(f1.Same(f2));  // a fresh function per read
  EXPECT_EQ(f1.AsCell()->GetName(), "getTime");
  // The bound receiver is the very same cell, not a copy of the date.
  EXPECT_EQ(f1.As<DefaultFunction>()->Bound().AsCell(), a);
}

TEST_F(DateTest, NativeTimePoints) {
  auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714523400500));
  Date* d = NativeToDate(tp);
  // Without a zone argument the local zone is used. The instant is 00:30:00.5 UTC, which Shanghai
  // shows as 08:30.
  EXPECT_EQ(d->Text(), "2024-05-01 08:30:00");
  Date* u = NativeToDate(tp, TimeZone::Utc());
  EXPECT_EQ(u->Text(), "2024-05-01 00:30:00");
  EXPECT_EQ(u->Data().UnixMilli(), 1714523400500);
}

TEST_F(DateTest, ClassIsRegistered) {
  if (LookupGlobal(Intern("Date")).IsEmpty()) GTEST_SKIP() << "global registry not in place yet";
  Value cls = LookupGlobal(Intern("Date"));
  ASSERT_TRUE(IsKind(cls, Kind::DefaultClass));
  EXPECT_EQ(cls.AsCell()->GetName(), "Date");
  Value d = cls.AsCell()->Constructor(Args(), nullptr);
  EXPECT_TRUE(IsDate(d));
}

}  // namespace
}  // namespace zarn
