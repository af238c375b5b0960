/*
 * Turns a script value into a short tagged text, so one comparison checks both kind and content,
 * and probes whether string-to-number conversion and arrays work.
 */
#include "helpers.h"

#include <cmath>

#include "value/array.h"
#include "value/convert.h"
#include "value/json.h"

namespace zarn::testing {

std::string Describe(Value v) {
  if (v.IsEmpty()) return "empty";
  if (v.IsNumber()) {
    double d = v.AsNumber();
    if (std::isnan(d)) return "n:NaN";
    return "n:" + NumberToString(d);
  }
  if (v.IsBool()) return v.AsBool() ? "b:true" : "b:false";
  if (v.IsNull()) return "null";
  if (v.IsUndefined()) return "undefined";
  if (v.IsString()) return "s:" + v.AsString()->str();
  // Digits only, without the n suffix that Print adds.
  if (IsKind(v, Kind::BigInt)) return "big:" + AsBigInt(v)->ToDigits(10);
  return "cell:" + std::string(v.AsCell()->GetName());
}

bool StringNumbersReady() { return String::New("12")->ToNumber() == 12; }

bool ArraysReady() { return NativeListToJs({}).IsCell(); }

}  // namespace zarn::testing
