// Placeholder bodies; checkers and conversions are completed with the conversions.
#include "value/convert.h"

#include <cmath>
#include <cstdio>

#include "value/error.h"
#include "value/json.h"
#include "value/protocol.h"

namespace zarn {
int64_t TruncInt64(double d) {
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}
int32_t TruncInt32(double d) {
  if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(d);
}
String* ToString(Value v, Context* ctx) {
  if (v.IsEmpty() || (v.IsCell() && !v.AsCell()->Has(CapString))) ThrowError("Error", kArgTypeError, ctx);
  return jsToString(v);
}
bool ToBool(Value v, Context* ctx) {
  if (!v.IsBool()) ThrowError("Error", kArgTypeError, ctx);
  return v.AsBool();
}
int64_t ToInt(Value v, Context* ctx) {
  if (!v.IsNumber()) ThrowError("Error", kArgTypeError, ctx);
  return TruncInt64(v.AsNumber());
}
int64_t ToInt64(Value v, Context* ctx) { return ToInt(v, ctx); }
int32_t ToInt32(Value v, Context* ctx) {
  if (!v.IsNumber()) ThrowError("Error", kArgTypeError, ctx);
  return TruncInt32(v.AsNumber());
}
double ToFloat64(Value v, Context* ctx) {
  if (!v.IsNumber()) ThrowError("Error", kArgTypeError, ctx);
  return v.AsNumber();
}
Function* ToFunction(Value v, Context* ctx) {
  if (!IsKind(v, Kind::Function)) ThrowError("Error", kArgTypeError, ctx);
  return reinterpret_cast<Function*>(v.AsCell());
}
Object* ToObject(Value v, Context* ctx) {
  if (!IsKind(v, Kind::Object)) ThrowError("Error", kArgTypeError, ctx);
  return reinterpret_cast<Object*>(v.AsCell());
}
Array* ToArray(Value v, Context* ctx) {
  if (!IsKind(v, Kind::Array)) ThrowError("Error", kArgTypeError, ctx);
  return reinterpret_cast<Array*>(v.AsCell());
}
uint8_t ToByte(Value v, Context* ctx) {
  if (v.IsNumber()) return static_cast<uint8_t>(TruncInt32(v.AsNumber()) & 0xff);
  if (v.IsString() && v.AsString()->size() == 1) return static_cast<uint8_t>(v.AsString()->data()[0]);
  ThrowError("Error", kArgTypeError, ctx);
}
std::string ToBytes(Value v, Context* ctx) { return ToString(v, ctx)->str(); }
GcVector<String*> ToSpliceString(Value v, Context* ctx) {
  ThrowError("Error", kArgTypeError, ctx);
}
void PrintError(std::string_view message) {
  std::string line = "\x1b[31m" + std::string(message) + "\x1b[0m\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}
std::string NumberToString(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", d);
  return buf;
}
void AppendJsonNumber(std::string& out, double d) { out += NumberToString(d); }
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  out += s;
  out += '"';
}
Value JsonToJs(std::string_view) { return Value::Null(); }
}  // namespace zarn
