#pragma once
// Shared helpers of the number/operator/conversion tests.
#include <gtest/gtest.h>

#include <string>

#include "value/bigint.h"
#include "value/error.h"
#include "value/string.h"
#include "value/value.h"

namespace zarn::testing {

inline Value Str(std::string_view s) { return String::New(s); }
inline Value Num(double d) { return Value::Number(d); }
inline Value Big(std::string_view digits) { return NativeToBigInt(digits); }

// The raised Error's "name: message", or "" when nothing was raised.
template <class F>
std::string Raised(F&& f) {
  try {
    f();
  } catch (const ScriptException& e) {
    Value v = e.value();
    if (IsKind(v, Kind::Error)) {
      auto* err = v.As<Error>();
      return err->Name()->str() + ": " + err->Message()->str();
    }
    return "<non-error>";
  }
  return "";
}

// A readable form of a result for comparisons: "n:1.5", "s:text", "b:true", "big:12", ...
std::string Describe(Value v);

// True once the text helper's string number form is linked (the placeholder gives 0).
bool StringNumbersReady();
// True once arrays are linked.
bool ArraysReady();

}  // namespace zarn::testing
