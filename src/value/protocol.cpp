// Placeholder bodies; the value protocol is completed with the value kernel.
#include "value/protocol.h"

#include <cmath>

#include "value/json.h"
#include "value/native.h"

namespace zarn {
const std::string_view Types[11] = {"string", "number", "boolean", "null", "undefined", "bigint",
                                    "object", "array", "function", "buffer", "class"};
std::string_view GetName(Value v) {
  if (v.IsCell()) return v.AsCell()->GetName();
  if (v.IsNumber()) return "number";
  if (v.IsBool()) return "boolean";
  if (v.IsNull()) return "null";
  return "undefined";
}
bool Answers(Value v, Cap c) { return v.IsCell() && v.AsCell()->Has(c); }
String* jsToString(Value v, Context* ctx) {
  if (v.IsCell() && v.AsCell()->Has(CapString)) return v.AsCell()->ToString(nullptr);
  if (v.IsNumber()) return String::New(NumberToString(v.AsNumber()));
  if (v.IsBool()) return String::New(v.AsBool() ? "true" : "false");
  if (v.IsNull()) return String::New("null");
  if (v.IsUndefined()) return String::New("undefined");
  return String::New("[object " + std::string(GetName(v)) + "]");
}
double jsToNumber(Value v) {
  if (v.IsNumber()) return v.AsNumber();
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  if (v.IsNull()) return 0;
  if (v.IsCell() && v.AsCell()->Has(CapNumber)) return v.AsCell()->ToNumber();
  return std::nan("");
}
bool jsToBool(Value v) {
  if (v.IsBool()) return v.AsBool();
  if (v.IsNullish()) return false;
  if (v.IsNumber()) return v.AsNumber() != 0 && !std::isnan(v.AsNumber());
  if (v.IsCell() && v.AsCell()->Has(CapBool)) return v.AsCell()->ToBool();
  return true;
}
Value jsToCalculate(Value, Value, int, Context*) { return Value::Undefined(); }
Value jsGetUserProperty(Value, String*, Context*) { return Value::Undefined(); }
Value jsDeleteUserProperty(Value, String*, Context*) { return Value::Undefined(); }
void jsSetUserProperty(Value, String*, Value, Context*) {}
const PropertyTable* jsGetLocalProperties(Value v) { return v.IsCell() ? v.AsCell()->GetLocalProperties() : nullptr; }
Iterator* jsGetIterator(Value) { return nullptr; }
std::string JsToJson(Value v) { std::string s; AppendJson(s, v); return s; }
void AppendJson(std::string& out, Value v) { out += "null"; }
std::string JsToPrint(Value v, std::string_view, Context*) { return jsToString(v)->str(); }
JavaScriptType JsToType(Value v) { return {GetName(v), DataType::Object, true, "object"}; }
std::string printTitle(Value) { return {}; }
std::string printFunction(Value) { return {}; }
std::string printClass(Value) { return {}; }
}  // namespace zarn
