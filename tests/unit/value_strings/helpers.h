#pragma once
// Shared helpers of the text and regular-expression tests.
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>

#include "value/array.h"
#include "value/error.h"
#include "value/json.h"
#include "value/native.h"
#include "value/string.h"

namespace zarn::testing {

inline Value S(std::string_view s) { return String::New(s); }
inline Value N(double d) { return Value::Number(d); }

// A readable form of a result: "s:text", "n:1.5", "b:true", "null", "undefined", "[a|b]".
inline std::string Describe(Value v) {
  if (v.IsEmpty()) return "empty";
  if (v.IsNumber()) return std::isnan(v.AsNumber()) ? "n:NaN" : "n:" + NumberToString(v.AsNumber());
  if (v.IsBool()) return v.AsBool() ? "b:true" : "b:false";
  if (v.IsNull()) return "null";
  if (v.IsUndefined()) return "undefined";
  if (v.IsString()) return "s:" + v.AsString()->str();
  if (IsKind(v, Kind::Array)) {
    std::string out = "[";
    GcVector<Value> items = v.As<Array>()->Snapshot();
    for (size_t i = 0; i < items.size(); i++) {
      if (i) out += "|";
      out += items[i].IsString() ? items[i].AsString()->str() : Describe(items[i]);
    }
    return out + "]";
  }
  return "cell:" + std::string(v.AsCell()->GetName());
}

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

// Calls a method of a value's table (a getter entry is read instead).
inline Value Call(Value self, std::string_view name, std::initializer_list<Value> args = {}) {
  const PropertyTable* t = self.AsCell()->GetLocalProperties();
  const Property* p = t ? t->Find(Intern(name)) : nullptr;
  if (!p) ADD_FAILURE() << "no method " << name;
  if (!p) return Value();
  if (p->method) return p->method(self, Args(args.begin(), args.size()), nullptr);
  if (p->get) {
    Value got = p->get(self, nullptr);
    if (IsKind(got, Kind::DefaultFunction))
      return got.As<DefaultFunction>()->Invoke(Args(args.begin(), args.size()), nullptr);
    return got;
  }
  return p->value;
}

}  // namespace zarn::testing
