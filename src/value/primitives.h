#pragma once
// Undefined, null and truth values: immediates of the Value word (value.h) with the forms
// the protocol gives them. There is exactly one undefined and one null.
#include <string>
#include <string_view>

#include "value/value.h"

namespace zarn {

inline Value NewUndefined() { return Value::Undefined(); }
inline Value NewNull() { return Value::Null(); }

// True exactly when the argument's text form is "true": a native true or the exact text.
inline Value NativeToBoolean(bool b) { return Value::Bool(b); }
inline Value NativeToBoolean(std::string_view s) { return Value::Bool(s == "true"); }
inline Value NativeToBoolean(const char* s) { return NativeToBoolean(std::string_view(s)); }
inline Value NativeToBoolean(const std::string& s) { return NativeToBoolean(std::string_view(s)); }

// The console forms: undefined grey, null bold, truth values yellow.
std::string_view UndefinedPrint();
std::string_view NullPrint();
std::string_view BooleanPrint(bool b);
// The text forms as interned strings ("undefined", "null", "true", "false").
String* ImmediateText(Value v);

}  // namespace zarn
