/*
 * Lets C++ tests drive native objects by name: a member is looked up among the object's own
 * properties, read, and invoked with a list of values. What a call raises arrives as a
 * ScriptException, which is turned into one line of text that a test can compare. The rest builds
 * argument values and moves bytes between buffers, strings and hex text.
 */
#pragma once
// Calling member functions of native objects from tests, and reading what they raise.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "util/gc.h"
#include "value/buffer.h"
#include "value/error.h"
#include "value/native.h"
#include "value/object.h"
#include "value/string.h"

namespace zarn::testing_helpers {

// Prototypes are not searched, and a missing name gives undefined instead of failing here. The
// value passed as obj must hold a cell.
inline Value Member(Value obj, std::string_view name) {
  const PropertyTable* t = obj.AsCell()->GetLocalProperties();
  const Property* p = t ? t->Find(Intern(name)) : nullptr;
  if (!p) return Value::Undefined();
  return ReadProperty(Intern(name), *p, obj, nullptr);
}

inline Value Call(Value fn, std::initializer_list<Value> args) {
  GcVector<Value> v(args);
  return fn.As<DefaultFunction>()->Invoke(Args(v.data(), v.size()), nullptr);
}

inline Value CallMember(Value obj, std::string_view name, std::initializer_list<Value> args) {
  return Call(Member(obj, name), args);
}

// "Name: message" of what the call raises, or "" when it returns.
template <class F>
std::string Raised(F&& f) {
  try {
    f();
  } catch (const ScriptException& e) {
    Value v = e.value();
    if (!IsKind(v, Kind::Error)) return "not an Error";
    Error* err = v.As<Error>();
    return err->Name()->str() + ": " + err->Message()->str();
  }
  return "";
}

inline Value S(std::string_view s) { return String::New(s); }
inline Value N(double d) { return Value::Number(d); }

inline std::string BytesOf(Value v) {
  EXPECT_TRUE(IsKind(v, Kind::Buffer));
  return IsKind(v, Kind::Buffer) ? std::string(v.As<Buffer>()->Bytes()) : std::string();
}

inline std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline std::string Unhex(std::string_view h) {
  std::string s;
  // Works on whole digit pairs, so an odd last digit is dropped: "4a6" gives the single byte 0x4a.
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return s;
}

inline Object* Options(std::initializer_list<std::pair<const char*, Value>> members) {
  Object* o = NewObject();
  for (auto& [k, v] : members) o->Set(Intern(k), v);
  return o;
}

}  // namespace zarn::testing_helpers
