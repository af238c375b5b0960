#pragma once
// Date: an instant with nanosecond precision and the zone that decides its wall clock,
// text forms and offset. Comparisons use the instant alone. A Date never changes; methods
// that shift time return a new one, so any thread may read it.
#include <chrono>
#include <string>
#include <string_view>

#include "util/tz.h"
#include "value/cell.h"

namespace zarn {

class Date final : public Cell {
 public:
  explicit Date(const ZonedTime& t) : Cell(Kind::Date, kCaps), data_(t) {}

  const ZonedTime& Data() const { return data_; }

  std::string_view GetName() const override { return "date"; }
  // Whole seconds since the epoch, rounded down.
  double ToNumber() override { return static_cast<double>(data_.sec); }
  // Wall clock in the date's zone: 2024-05-01 08:30:00.
  String* ToString(Context* ctx) override;
  // Magenta "[object date] " and the instant in UTC: 2024-05-01T00:30:00.000Z.
  std::string Print(Context* ctx) override;
  // The text form in quotes.
  void MarshalJSON(std::string& out) override;
  // The methods, each read as a fresh function bound to the date; other names undefined.
  Value GetUserProperty(String* name, Context* ctx) override;

  std::string Text() const;
  // BSON date-time (element type 0x09): milliseconds since the epoch, little-endian.
  static constexpr uint8_t kBsonType = 0x09;
  void AppendBSONValue(std::string& out) const;

  static constexpr uint32_t kCaps = CapGetProp | CapNumber | CapPrint | CapString | CapJSON | CapBSON;

 private:
  size_t TextInto(char* buf) const;  // buf holds at least 64 bytes
  ZonedTime data_;
};

inline bool IsDate(Value v) { return IsKind(v, Kind::Date); }

Date* NewDate(const ZonedTime& t);
// A native time point as a date in the given zone (the process's zone when null).
Date* NativeToDate(std::chrono::system_clock::time_point tp, const TimeZone* zone = nullptr);

// The constructor of the global class Date: now, a date text, a timestamp in seconds or
// milliseconds, or a text and a letter pattern.
Value DateConstructor(Args args, Context* ctx);

// Message texts of add.
inline constexpr std::string_view kDateAddArgs = "Error: add函数需要两个参数";
inline constexpr std::string_view kDateAddUnit = "Error: add函数的参数2只支持year,month,day,hour,minute,second,millisecond";

}  // namespace zarn
