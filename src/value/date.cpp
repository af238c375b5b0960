/*
 * Turns constructor arguments, timestamps and native time points into Date cells, and writes those
 * cells out as text, JSON, console and BSON forms. A constructor call picks its path by argument
 * count, then by the type of the first argument, and a path that succeeds ends in NewDate with a
 * finished ZonedTime. ToString, MarshalJSON and Text share TextInto, so they agree on the wall
 * clock of the date's own zone, while Print converts to UTC first.
 */
#include "value/date.h"

#include <cmath>
#include <cstdio>
#include <iterator>

#include "util/date_pattern.h"
#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/string.h"

namespace zarn {
namespace {

// Four digits at least, with the sign in front of negative years.
void AppendYear(char*& p, int64_t year) {
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  char digits[24];
  int n = 0;
  uint64_t u = static_cast<uint64_t>(year);
  // Digits collect lowest first, are padded with zeros, then copied in reverse: 987 is held as
  // 7890 and written as 0987.
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u);
  while (n < 4) digits[n++] = '0';
  while (n) *p++ = digits[--n];
}

// Needs v in 0 to 99; a larger value would put a non-digit in the tens place.
void Append2(char*& p, int v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
}

// The layouts a date text is tried against, in order.
struct TextLayouts {
  dateTool::Layout layouts[4];
  TextLayouts() {
    // The pattern covers only the wall clock; the zone element is appended by hand, so this is the
    // one layout that reads an offset from the text.
    layouts[0] = dateTool::GetLayout("yyyy-MM-dd'T'HH:mm:ss");
    layouts[0].elems.push_back({dateTool::Field::ZoneISO, "Z07:00"});
    layouts[0].name = "RFC3339";
    layouts[1] = dateTool::GetLayout("yyyy-MM-dd HH:mm:ss");
    layouts[2] = dateTool::GetLayout("yyyy-MM-dd");
    layouts[3] = dateTool::GetLayout("HH:mm:ss");
  }
};

const TextLayouts& Layouts() {
  static const TextLayouts l;
  return l;
}

ZonedTime FromTimestamp(double x) {
  // Above 1e10 the number counts milliseconds.
  double s = x > 1e10 ? x / 1000 : x;
  int64_t sec = TruncInt64(s);
  // The fraction left after truncation becomes nanoseconds: 1.5 gives sec 1 and nsec 500000000.
  int64_t nsec = TruncInt64((s - static_cast<double>(sec)) * 1e9);
  // For NaN or an infinity sec is already the lowest int64 and the difference has no meaning.
  if (!std::isfinite(s)) nsec = 0;
  return ZonedTime::At(sec, nsec, TimeZone::Local());
}

}  // namespace

std::string Date::Text() const {
  char buf[64];
  return std::string(buf, TextInto(buf));
}

// Writes no terminator, so callers must use the returned length.
size_t Date::TextInto(char* buf) const {
  CivilTime c = data_.Civil();
  char* p = buf;
  AppendYear(p, c.year);
  *p++ = '-';
  Append2(p, c.month);
  *p++ = '-';
  Append2(p, c.day);
  *p++ = ' ';
  Append2(p, c.hour);
  *p++ = ':';
  Append2(p, c.minute);
  *p++ = ':';
  Append2(p, c.second);
  return static_cast<size_t>(p - buf);
}

String* Date::ToString(Context*) {
  char buf[64];
  size_t n = TextInto(buf);
  return String::New(std::string_view(buf, n));
}

std::string Date::Print(Context*) {
  // The output ends in a literal Z, so the fields must be read in UTC.
  CivilTime c = data_.In(TimeZone::Utc()).Civil();
  char buf[96];
  char* p = buf;
  p += std::sprintf(p, "\x1b[35m[object date] ");
  AppendYear(p, c.year);
  p += std::sprintf(p, "-%02d-%02dT%02d:%02d:%02d.%03dZ\x1b[0m", c.month, c.day, c.hour, c.minute, c.second,
                    c.nsec / 1000000);
  return std::string(buf, p);
}

void Date::MarshalJSON(std::string& out) {
  out += '"';
  out += Text();
  out += '"';
}

void Date::AppendBSONValue(std::string& out) const {
  // Unsigned, so that times before the epoch shift out as their two's complement bytes. 1000 ms is
  // 0x3E8 and gives E8 03 and six zero bytes.
  uint64_t ms = static_cast<uint64_t>(data_.UnixMilli());
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(ms >> (8 * i)));
}

Date* NewDate(const ZonedTime& t) { return GcNew<Date>(t); }

Date* NativeToDate(std::chrono::system_clock::time_point tp, const TimeZone* zone) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return NewDate(ZonedTime::At(0, ns, zone ? zone : TimeZone::Local()));
}

Value DateConstructor(Args args, Context* ctx) {
  if (args.empty()) return NewDate(ZonedTime::Now(TimeZone::Local()));
  if (args.size() >= 2) {
    String* text = jsToString(args[0]);
    String* pattern = jsToString(args[1]);
    ZonedTime t;
    std::string err;
    if (!dateTool::ParseInLocation(pattern->view(), text->view(), "Local", &t, &err)) ThrowError("Error", err, ctx);
    return NewDate(t);
  }
  Value a = args[0];
  if (a.IsString()) {
    const TimeZone* local = TimeZone::Local();
    std::string err;
    ZonedTime t;
    // Only the last layout's failure is reported, so only it builds a message.
    const auto& layouts = Layouts().layouts;
    for (size_t i = 0; i < std::size(layouts); i++) {
      bool last = i + 1 == std::size(layouts);
      if (dateTool::ParseLayout(layouts[i], a.AsString()->view(), local, &t, last ? &err : nullptr)) {
        return NewDate(t);
      }
    }
    ThrowError("Error", err, ctx);
  }
  if (a.IsNumber()) return NewDate(FromTimestamp(a.AsNumber()));
  // Neither text nor number: the argument is ignored and a default ZonedTime is used.
  return NewDate(ZonedTime());
}

ZARN_STARTUP(Values, 30) {
  RegisterGlobal("Date", GcNew<DefaultClass>(Intern("Date"), &DateConstructor));
}

}  // namespace zarn
