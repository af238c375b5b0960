#pragma once
// Argument checkers shared by all native code, and conversions between native and script
// values. A checker returns the argument in the native form its caller needs or raises
// "Error" "参数类型错误" with the calling context.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "value/cell.h"
#include "value/string.h"

namespace zarn {

class Object;
class Array;
class Buffer;
class Function;  // the engine's script function

String* ToString(Value v, Context* ctx);
bool ToBool(Value v, Context* ctx);
int64_t ToInt(Value v, Context* ctx);
int64_t ToInt64(Value v, Context* ctx);
int32_t ToInt32(Value v, Context* ctx);
double ToFloat64(Value v, Context* ctx);
Function* ToFunction(Value v, Context* ctx);
Object* ToObject(Value v, Context* ctx);
Array* ToArray(Value v, Context* ctx);
uint8_t ToByte(Value v, Context* ctx);
std::string ToBytes(Value v, Context* ctx);
GcVector<String*> ToSpliceString(Value v, Context* ctx);
class ByteReader; ByteReader* ToReader(Value v, Context* ctx);  // stream.h
class ByteWriter; ByteWriter* ToWriter(Value v, Context* ctx);  // stream.h

// Truncation toward zero; NaN, infinities and out-of-range values give the lowest value.
int64_t TruncInt64(double d);
int32_t TruncInt32(double d);

// The red console line of compile-time failures: ESC[31m message ESC[0m LF.
void PrintError(std::string_view message);
// One line of an uncaught error's script stack: "\t" path ":" line ":" col " " token " \r\n".
void printErrorStack(std::string_view filePath, int line, int col, std::string_view token);

// ---------------------------------------------------------------------------------------
// The plain native value tree: what native code gets from JsToNative and hands to
// NativeToJs. Exactly one of: nothing (null/undefined), a truth value, a 64-bit float, a
// text, a script function, a list, or a text-keyed map (kept in insertion order; Find looks
// a key up). Lists and maps live in collected, scanned memory so a Function* inside stays
// alive while the tree exists; the tree itself is an ordinary C++ value (copy, move, destroy).
//
//   NativeValue row = NativeValue::Map{{"id", 7.0}, {"name", "ann"}};
//   Value v = NativeToJs(row);                        // an Object {id: 7, name: "ann"}
//   NativeValue back = JsToNative(v);
//   if (auto* name = back.Find("name")) use(name->AsString());
class NativeValue {
 public:
  using List = std::vector<NativeValue, GcAllocator<NativeValue>>;
  using Map = std::vector<std::pair<std::string, NativeValue>, GcAllocator<std::pair<std::string, NativeValue>>>;
  using Data = std::variant<std::monostate, bool, double, std::string, Function*, List, Map>;

  NativeValue() = default;
  NativeValue(std::nullptr_t) {}
  NativeValue(bool b) : data_(b) {}
  NativeValue(double d) : data_(d) {}
  NativeValue(int v) : data_(static_cast<double>(v)) {}
  NativeValue(int64_t v) : data_(static_cast<double>(v)) {}
  NativeValue(const char* s) : data_(std::string(s)) {}
  NativeValue(std::string_view s) : data_(std::string(s)) {}
  NativeValue(std::string s) : data_(std::move(s)) {}
  NativeValue(Function* f) : data_(f) {}
  NativeValue(List l) : data_(std::move(l)) {}
  NativeValue(Map m) : data_(std::move(m)) {}

  bool IsNull() const { return data_.index() == 0; }
  bool IsBool() const { return data_.index() == 1; }
  bool IsNumber() const { return data_.index() == 2; }
  bool IsString() const { return data_.index() == 3; }
  bool IsFunction() const { return data_.index() == 4; }
  bool IsList() const { return data_.index() == 5; }
  bool IsMap() const { return data_.index() == 6; }

  bool AsBool() const { return std::get<bool>(data_); }
  double AsNumber() const { return std::get<double>(data_); }
  const std::string& AsString() const { return std::get<std::string>(data_); }
  Function* AsFunction() const { return std::get<Function*>(data_); }
  const List& AsList() const { return std::get<List>(data_); }
  List& AsList() { return std::get<List>(data_); }
  const Map& AsMap() const { return std::get<Map>(data_); }
  Map& AsMap() { return std::get<Map>(data_); }

  // The member of a map under key, or nullptr (also for a value that is not a map).
  const NativeValue* Find(std::string_view key) const;
  const Data& data() const { return data_; }
  bool operator==(const NativeValue& o) const { return data_ == o.data_; }

 private:
  Data data_;
};

// Native values as script values: nothing gives null; truth values, numbers of every
// signed width and floats, texts, lists (each element converted), text-keyed maps (an
// Object in the map's order). Unsigned integers give the text of their digits.
Value NativeToJs(const NativeValue& v);
Value NativeToJs(const nlohmann::json& j);
Value NativeToJs(const nlohmann::ordered_json& j);
inline Value NativeToJs(Value v) { return v; }
inline Value NativeToJs(std::nullptr_t) { return Value::Null(); }
inline Value NativeToJs(bool b) { return Value::Bool(b); }
inline Value NativeToJs(double d) { return Value::Number(d); }
inline Value NativeToJs(float d) { return Value::Number(d); }
inline Value NativeToJs(int8_t v) { return Value::Number(v); }
inline Value NativeToJs(int16_t v) { return Value::Number(v); }
inline Value NativeToJs(int32_t v) { return Value::Number(v); }
inline Value NativeToJs(int64_t v) { return Value::Number(static_cast<double>(v)); }
inline Value NativeToJs(long long v) { return Value::Number(static_cast<double>(v)); }
Value NativeToJs(uint64_t v);  // the String of its decimal digits
inline Value NativeToJs(uint8_t v) { return NativeToJs(uint64_t{v}); }
inline Value NativeToJs(uint16_t v) { return NativeToJs(uint64_t{v}); }
inline Value NativeToJs(uint32_t v) { return NativeToJs(uint64_t{v}); }
Value NativeToJs(std::string_view s);
inline Value NativeToJs(const char* s) { return NativeToJs(std::string_view(s)); }
inline Value NativeToJs(const std::string& s) { return NativeToJs(std::string_view(s)); }
// A time point as a Date of the same instant (in the local zone).
Value NativeToJs(std::chrono::system_clock::time_point tp);
template <class T, class A>
Value NativeToJs(const std::vector<T, A>& list);
template <class T, class C, class A>
Value NativeToJs(const std::map<std::string, T, C, A>& map);
// Always an Object (an empty one for a value that is not a map).
Object* NativeToObject(const NativeValue& map);

// Script values as the plain tree: strings, numbers, booleans, script functions, arrays
// (elements converted) and objects (members converted, in key order); every other value
// gives nothing. A container met again inside itself gives nothing at that place.
NativeValue JsToNative(Value v);
// JsToNative for script values; native trees pass unchanged.
inline NativeValue NativeToJsValue(Value v) { return JsToNative(v); }
inline NativeValue NativeToJsValue(const NativeValue& v) { return v; }
// The tree as JSON (functions and nothing as null) and back.
nlohmann::ordered_json NativeToJsonDoc(const NativeValue& v);
NativeValue JsonDocToNative(const nlohmann::ordered_json& j);

// A new Array holding a copy of the values; a new Buffer holding a copy of the bytes.
Array* NativeToArray(const GcVector<Value>& items);
Buffer* NativeToBuffer(std::string_view bytes);

// An Array of the values and an Object of the pairs.
Value NativeListToJs(const GcVector<Value>& items);
Object* NewObjectFromPairs(GcVector<std::pair<String*, Value>>&& pairs);
Value NativePairsToJs(GcVector<std::pair<String*, Value>>&& pairs);

// Guards the JSON form of containers against cycles: each container's MarshalJSON holds
// one while writing its members. Meeting a container that is already being written raises
// "SyntaxError" "json: unsupported value: encountered a cycle", and Failed() stays true
// until the outermost guard ends, so containers that drop failing members let it through.
class JsonCycleGuard {
 public:
  explicit JsonCycleGuard(const Cell* c);
  ~JsonCycleGuard();
  JsonCycleGuard(const JsonCycleGuard&) = delete;
  JsonCycleGuard& operator=(const JsonCycleGuard&) = delete;
  static bool Failed();

 private:
  const Cell* cell_;
};

// Deepest nesting the recursive conversions follow (JSON text, native trees).
inline constexpr int kMaxNesting = 10000;

// ---------------------------------------------------------------------------------------
template <class T, class A>
Value NativeToJs(const std::vector<T, A>& list) {
  GcVector<Value> items;
  items.reserve(list.size());
  for (const auto& e : list) items.push_back(NativeToJs(e));
  return NativeListToJs(items);
}

template <class T, class C, class A>
Value NativeToJs(const std::map<std::string, T, C, A>& map) {
  GcVector<std::pair<String*, Value>> pairs;
  pairs.reserve(map.size());
  for (const auto& [k, v] : map) pairs.emplace_back(String::New(k), NativeToJs(v));
  return NativePairsToJs(std::move(pairs));
}

}  // namespace zarn
