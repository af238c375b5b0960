// The methods of Date, served through GetUserProperty (a date has no method table).
#include <cstdio>

#include "util/date_pattern.h"
#include "value/convert.h"
#include "value/date.h"
#include "value/error.h"
#include "value/native.h"
#include "value/protocol.h"

namespace zarn {
namespace {

// Does no kind check of its own: self is the date that GetUserProperty bound to the method.
const ZonedTime& Self(Value self) { return self.As<Date>()->Data(); }

// "Z" for a zero offset, else +hh:mm.
std::string Rfc3339Zone(int32_t offset) {
  // The offset is in seconds east of UTC. 28800 gives 480 minutes and +08:00; -12600 gives -03:30.
  // The sign is taken off first so that division and remainder work on a positive number.
  if (offset == 0) return "Z";
  char buf[16];
  int32_t m = (offset < 0 ? -offset : offset) / 60;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', m / 60, m % 60);
  return buf;
}

Value Num(int64_t v) { return Value::Number(static_cast<double>(v)); }

// Calendar units change wall-clock fields and rebuild the instant in the same zone, so the time of
// day is carried over. Hours and smaller units shift the instant itself. The receiver is left
// unchanged in both cases.
Value DateAdd(Value self, Args args, Context* ctx) {
  // Returned, not raised: the script may inspect or throw it.
  if (args.size() < 2) return NewError("SyntaxError", kDateAddArgs);
  int64_t n = ToInt(args[0], ctx);
  std::string_view unit = ToString(args[1], ctx)->view();
  const ZonedTime& t = Self(self);
  if (unit == "year" || unit == "month" || unit == "day") {
    CivilTime c = t.Civil();
    int64_t y = c.year, m = c.month, d = c.day;
    if (unit == "year") y += n;
    else if (unit == "month") m += n;
    else d += n;
    // Fields may be out of calendar range here: month 12 plus 2 arrives as 14, and FromFields has
    // to carry it into the next year.
    return NewDate(ZonedTime::FromFields(y, m, d, c.hour, c.minute, c.second, c.nsec, t.zone));
  }
  // Exact durations; far out of range they clamp rather than wrap.
  __int128 secs = 0, ns = 0;
  if (unit == "hour") secs = static_cast<__int128>(n) * 3600;
  else if (unit == "minute") secs = static_cast<__int128>(n) * 60;
  else if (unit == "second") secs = n;
  else if (unit == "millisecond") ns = static_cast<__int128>(n) * 1000000;
  else ThrowError("SyntaxError", kDateAddUnit, ctx);
  // Only one of secs and ns is nonzero. The sums stay in 128 bits, since an int64 count times 3600
  // can exceed 64 bits.
  return NewDate(ZonedTime::At(t.sec + secs, t.nsec + ns, t.zone));
}

// The returned reference points into the argument's Date, so it is good only while that date is
// alive.
const ZonedTime& OtherDate(Args args, Context* ctx) {
  Value o = Arg(args, 0);
  if (!IsDate(o)) ThrowError("Error", kArgError, ctx);
  return o.As<Date>()->Data();
}

// The operands are swapped: this date is after the other when the other is before this one.
Value DateAfter(Value self, Args args, Context* ctx) { return Value::Bool(OtherDate(args, ctx).Before(Self(self))); }

Value DateBefore(Value self, Args args, Context* ctx) { return Value::Bool(Self(self).Before(OtherDate(args, ctx))); }

Value DateFormat(Value self, Args args, Context*) {
  const ZonedTime& t = Self(self);
  // Without a pattern the result is RFC 3339 to whole seconds, such as 2024-05-01T08:30:00+08:00,
  // using the date's own offset.
  if (args.empty()) return String::New(dateTool::Format("yyyy-MM-dd'T'HH:mm:ss", t) + Rfc3339Zone(t.offset));
  return String::New(dateTool::Format(jsToString(args[0])->view(), t));
}

// Picks the largest fitting unit and truncates, so 119 seconds reads as one minute. A date in the
// future gives a negative span, which falls under the first test and reads as just now.
Value DateGetAgo(Value self, Args, Context*) {
  const ZonedTime& t = Self(self);
  // The zone has no effect, as only sec and nsec are used.
  ZonedTime now = ZonedTime::Now(TimeZone::Utc());
  double seconds = static_cast<double>(now.sec - t.sec) + (now.nsec - t.nsec) / 1e9;
  double hours = seconds / 3600;
  char buf[64];
  if (static_cast<int64_t>(seconds) < 60) return String::New("刚刚");
  if (int64_t m = static_cast<int64_t>(seconds / 60); m < 60) {
    std::snprintf(buf, sizeof buf, "%lld分钟前", static_cast<long long>(m));
  } else if (int64_t h = static_cast<int64_t>(hours); h < 24) {
    std::snprintf(buf, sizeof buf, "%lld小时前", static_cast<long long>(h));
  } else if (int64_t d = static_cast<int64_t>(hours / 24); d < 30) {
    std::snprintf(buf, sizeof buf, "%lld天前", static_cast<long long>(d));
  } else {
    // A month is 720 hours (30 days) and a year 8760 hours (365 days). 362 days is 8688 hours: 12
    // months and 0 years, so it reads as 12 months; 400 days gives 1 year.
    int64_t months = static_cast<int64_t>(hours / 720);
    int64_t years = static_cast<int64_t>(hours / 8760);
    // Twelve 30-day months are still less than a year: those spans read in months.
    if (months > 11 && years >= 1) std::snprintf(buf, sizeof buf, "%lld年前", static_cast<long long>(years));
    else std::snprintf(buf, sizeof buf, "%lld月前", static_cast<long long>(months));
  }
  return String::New(buf);
}

Value DateGetDate(Value self, Args, Context*) { return Num(Self(self).Civil().day); }
Value DateGetDay(Value self, Args, Context*) { return Num(Self(self).Civil().weekday); }
Value DateGetFullYear(Value self, Args, Context*) { return Num(Self(self).Civil().year); }
Value DateGetHours(Value self, Args, Context*) { return Num(Self(self).Civil().hour); }
Value DateGetMilliseconds(Value self, Args, Context*) { return Num(Self(self).nsec / 1000000); }
Value DateGetMinutes(Value self, Args, Context*) { return Num(Self(self).Civil().minute); }
// The same number the text form prints, so January is 1, unlike JavaScript's getMonth, where it is
// 0.
Value DateGetMonth(Value self, Args, Context*) { return Num(Self(self).Civil().month); }
Value DateGetSeconds(Value self, Args, Context*) { return Num(Self(self).Civil().second); }
// Milliseconds, whereas converting the date to a number gives whole seconds.
Value DateGetTime(Value self, Args, Context*) { return Num(Self(self).UnixMilli()); }
// Minutes with the sign reversed, as in JavaScript: a zone at +08:00 has offset 28800 and gives
// -480.
Value DateGetTimezoneOffset(Value self, Args, Context*) { return Num(Self(self).offset / -60); }
Value DateToString(Value self, Args, Context*) { return String::New(self.As<Date>()->Text()); }

// Built on the first call and then shared by all dates; the table holds plain functions, and the
// receiver is attached per read.
const PropertyTable& DateMethods() {
  static const PropertyTable table = [] {
    PropertyTable t;
    t.AddMethod("add", DateAdd);
    t.AddMethod("after", DateAfter);
    t.AddMethod("before", DateBefore);
    t.AddMethod("format", DateFormat);
    t.AddMethod("getAgo", DateGetAgo);
    t.AddMethod("getDate", DateGetDate);
    t.AddMethod("getDay", DateGetDay);
    t.AddMethod("getFullYear", DateGetFullYear);
    t.AddMethod("getHours", DateGetHours);
    t.AddMethod("getMilliseconds", DateGetMilliseconds);
    t.AddMethod("getMinutes", DateGetMinutes);
    t.AddMethod("getMonth", DateGetMonth);
    t.AddMethod("getSeconds", DateGetSeconds);
    t.AddMethod("getTime", DateGetTime);
    t.AddMethod("getTimezoneOffset", DateGetTimezoneOffset);
    t.AddMethod("toString", DateToString);
    return t;
  }();
  return table;
}

}  // namespace

Value Date::GetUserProperty(String* name, Context* ctx) {
  const Property* p = DateMethods().Find(name);
  if (!p) return Value::Undefined();
  // The bound function carries this date as its receiver, so a script can store the method and
  // call it later without the date. An interned name is reused; another is interned first.
  return NewBoundMethod(name->IsInterned() ? name : Intern(name), p->method, Value(this));
}

}  // namespace zarn
