// Argument checkers, native conversions and the JSON cycle guard.
#include "value/convert.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "value/array.h"
#include "value/bigint.h"
#include "value/buffer.h"
#include "value/calculate.h"
#include "value/date.h"
#include "value/error.h"
#include "value/json.h"
#include "value/number.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn {

int64_t TruncInt64(double d) { return ToInt64Bits(d); }
int32_t TruncInt32(double d) { return ToInt32Bits(d); }

namespace {

// Marked noreturn, which lets the checkers below use the value straight after the test and lets
// ToByte end without a return.
[[noreturn]] void ArgTypeError(Context* ctx) { Throw(NewError("Error", kArgTypeError, ctx)); }

// The values a text form exists for: every immediate and every cell answering ToString.
bool HasTextForm(Value v) {
  if (v.IsEmpty()) return false;
  if (!v.IsCell()) return true;
  return v.AsCell()->Has(CapString);
}

}  // namespace

// A string comes back as the same cell. An empty Value or a cell without CapString throws instead
// of getting a default text.
String* ToString(Value v, Context* ctx) {
  if (v.IsString()) return v.AsString();
  if (!HasTextForm(v)) ArgTypeError(ctx);
  return jsToString(v);
}

// A strict check with no truthiness: 0, "" and null throw instead of giving false.
bool ToBool(Value v, Context* ctx) {
  if (!v.IsBool()) ArgTypeError(ctx);
  return v.AsBool();
}

// Only numbers pass; a numeric string such as "5" throws and is not parsed.
int64_t ToInt(Value v, Context* ctx) {
  if (!v.IsNumber()) ArgTypeError(ctx);
  return TruncInt64(v.AsNumber());
}

int64_t ToInt64(Value v, Context* ctx) { return ToInt(v, ctx); }

int32_t ToInt32(Value v, Context* ctx) {
  if (!v.IsNumber()) ArgTypeError(ctx);
  return TruncInt32(v.AsNumber());
}

double ToFloat64(Value v, Context* ctx) {
  if (!v.IsNumber()) ArgTypeError(ctx);
  return v.AsNumber();
}

Function* ToFunction(Value v, Context* ctx) {
  if (!IsKind(v, Kind::Function)) ArgTypeError(ctx);
  // reinterpret_cast does not adjust the pointer, so this holds only while the Cell base sits at
  // the very start of Function.
  return reinterpret_cast<Function*>(v.AsCell());
}

Object* ToObject(Value v, Context* ctx) {
  if (!IsKind(v, Kind::Object)) ArgTypeError(ctx);
  return v.As<Object>();
}

Array* ToArray(Value v, Context* ctx) {
  if (!IsKind(v, Kind::Array)) ArgTypeError(ctx);
  return v.As<Array>();
}

// A number keeps its low eight bits, so 300 gives 44 (300 - 256). A string must have size 1, and
// its single byte is taken as it is; empty or longer strings throw.
uint8_t ToByte(Value v, Context* ctx) {
  if (v.IsNumber()) return static_cast<uint8_t>(TruncInt32(v.AsNumber()) & 0xff);
  if (v.IsString() && v.AsString()->size() == 1) return static_cast<uint8_t>(v.AsString()->data()[0]);
  ArgTypeError(ctx);
}

std::string ToBytes(Value v, Context* ctx) { return ToString(v, ctx)->str(); }

GcVector<String*> ToSpliceString(Value v, Context* ctx) {
  Array* a = ToArray(v, ctx);
  size_t n = a->Length();
  GcVector<String*> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) {
    Value e = a->At(i);
    // An element without a text form becomes the empty string instead of throwing, so result index
    // i still matches array index i.
    out.push_back(HasTextForm(e) ? jsToString(e) : String::Empty());
  }
  return out;
}

void PrintError(std::string_view message) {
  std::string line;
  // The ten extra bytes are the two colour sequences and the newline, five before the message and
  // five after.
  line.reserve(message.size() + 10);
  line += "\x1b[31m";
  line += message;
  line += "\x1b[0m\n";
  // The line is built first and written with one fwrite call, so output from other threads does
  // not land between the colour codes and the text.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void printErrorStack(std::string_view filePath, int line, int col, std::string_view token) {
  std::string s;
  s += '\t';
  s += filePath;
  s += ':';
  s += std::to_string(line);
  s += ':';
  s += std::to_string(col);
  s += ' ';
  s += token;
  s += " \r\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// The JSON cycle guard.

namespace {
// Containers being written, outermost first. Plain memory is enough: each one is also held
// by the frame writing it.
thread_local std::vector<const Cell*> tOpen;
// Stays set while the exception unwinds, so Failed() can still be asked afterwards; the next
// outermost guard on this thread clears it.
thread_local bool tCycleFailed = false;
}  // namespace

// Registers a container for as long as it is being written. Only containers still open count as a
// cycle: in [a, a] the first `a` has been popped before the second is entered, so it passes.
JsonCycleGuard::JsonCycleGuard(const Cell* c) : cell_(c) {
  if (tOpen.empty()) tCycleFailed = false;
  for (const Cell* open : tOpen) {
    if (open == c) {
      tCycleFailed = true;
      cell_ = nullptr;
      // Throwing here skips the push, and the destructor of a guard whose constructor threw does
      // not run. The outer guards then pop exactly their own entries.
      Throw(NewSyntaxError("json: unsupported value: encountered a cycle via " + std::string(c->GetName())));
    }
  }
  // The size is tested before the push, so kMaxNesting containers may be open at once and the next
  // one fails.
  if (tOpen.size() >= static_cast<size_t>(kMaxNesting)) {
    tCycleFailed = true;
    cell_ = nullptr;
    Throw(NewSyntaxError("json: exceeded max depth"));
  }
  tOpen.push_back(c);
}

JsonCycleGuard::~JsonCycleGuard() {
  // Pops the last entry without comparing it, so guards must be destroyed in reverse order of
  // creation, as locals in nested calls are.
  if (cell_ && !tOpen.empty()) tOpen.pop_back();
}

bool JsonCycleGuard::Failed() { return tCycleFailed; }

// ---------------------------------------------------------------------------------------
// Native trees.

const NativeValue* NativeValue::Find(std::string_view key) const {
  if (!IsMap()) return nullptr;
  for (auto& [k, v] : AsMap()) {
    if (k == key) return &v;
  }
  return nullptr;
}

Array* NativeToArray(const GcVector<Value>& items) { return NewArray(Args(items.data(), items.size())); }

Buffer* NativeToBuffer(std::string_view bytes) { return NewBuffer(bytes); }

Object* NewObjectFromPairs(GcVector<std::pair<String*, Value>>&& pairs) {
  // The pair count is passed as the initial size, clamped so that the cast to 32 bits cannot wrap
  // to a small number.
  Object* o = NewObject(static_cast<uint32_t>(std::min<size_t>(pairs.size(), UINT32_MAX)));
  // All pairs go in under a single hold of the write lock, in the order given.
  o->Props().WithWriteLock([&](auto& m) {
    for (auto& [k, v] : pairs) m.Set(k, v);
  });
  return o;
}

Value NativeListToJs(const GcVector<Value>& items) { return NativeToArray(items); }

Value NativePairsToJs(GcVector<std::pair<String*, Value>>&& pairs) { return NewObjectFromPairs(std::move(pairs)); }

// Becomes a string because a double is exact for whole numbers only up to 2^53; 9007199254740993
// would turn into 9007199254740992.
Value NativeToJs(uint64_t v) { return String::New(std::to_string(v)); }
Value NativeToJs(std::string_view s) { return String::New(s); }
Value NativeToJs(std::chrono::system_clock::time_point tp) { return NativeToDate(tp); }

namespace {

Value ListToJs(const GcVector<Value>& items) { return NativeListToJs(items); }

// The case numbers are the positions of the alternatives in NativeValue's variant, so reordering
// or inserting one there breaks this switch and the one in NativeToJsonDoc.
Value TreeToJs(const NativeValue& v, int depth) {
  // Bounds the recursion: the root has depth 0, and anything deeper than kMaxNesting is replaced
  // by null without an error.
  if (depth > kMaxNesting) return Value::Null();
  switch (v.data().index()) {
    case 0: return Value::Null();
    case 1: return Value::Bool(v.AsBool());
    case 2: return Value::Number(v.AsNumber());
    case 3: return String::New(v.AsString());
    case 4: return Value(reinterpret_cast<Cell*>(v.AsFunction()));
    case 5: {
      // Finished elements wait in a GcVector, where the collector can see them while later
      // elements are still allocating.
      GcVector<Value> items;
      items.reserve(v.AsList().size());
      for (auto& e : v.AsList()) items.push_back(TreeToJs(e, depth + 1));
      return ListToJs(items);
    }
    default: {
      GcVector<std::pair<String*, Value>> pairs;
      pairs.reserve(v.AsMap().size());
      for (auto& [k, e] : v.AsMap()) pairs.emplace_back(String::New(k), TreeToJs(e, depth + 1));
      return NewObjectFromPairs(std::move(pairs));
    }
  }
}

// A template so that both document types share it: nlohmann::json iterates its keys sorted,
// ordered_json in insertion order, and the new object is filled in that order.
template <class J>
Value JsonDocToJs(const J& j, int depth) {
  if (depth > kMaxNesting) return Value::Null();
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return Value::Null();
    case nlohmann::json::value_t::boolean: return Value::Bool(j.template get<bool>());
    // Integers become doubles here, so magnitudes above 2^53 may be rounded, unlike in the
    // uint64_t overload of NativeToJs.
    case nlohmann::json::value_t::number_integer: return Value::Number(static_cast<double>(j.template get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned: return Value::Number(static_cast<double>(j.template get<uint64_t>()));
    case nlohmann::json::value_t::number_float: return Value::Number(j.template get<double>());
    case nlohmann::json::value_t::string: return String::New(j.template get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      GcVector<Value> items;
      items.reserve(j.size());
      for (auto& e : j) items.push_back(JsonDocToJs(e, depth + 1));
      return ListToJs(items);
    }
    case nlohmann::json::value_t::object: {
      GcVector<std::pair<String*, Value>> pairs;
      pairs.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) pairs.emplace_back(String::New(it.key()), JsonDocToJs(it.value(), depth + 1));
      return NewObjectFromPairs(std::move(pairs));
    }
    case nlohmann::json::value_t::binary: {
      GcVector<Value> items;
      // Goes through the uint64_t overload, so each byte arrives as a decimal string: 255 becomes
      // "255".
      for (uint8_t b : j.get_binary()) items.push_back(NativeToJs(uint64_t{b}));
      return ListToJs(items);
    }
  }
  return Value::Null();
}

// `path` holds the containers being converted, so a container inside itself gives nothing.
NativeValue ToNative(Value v, GcVector<const Cell*>& path) {
  if (v.IsNumber()) return NativeValue(v.AsNumber());
  if (v.IsBool()) return NativeValue(v.AsBool());
  if (!v.IsCell()) return NativeValue();
  Cell* c = v.AsCell();
  switch (c->kind()) {
    case Kind::String: return NativeValue(std::string(v.AsString()->view()));
    case Kind::Function: return NativeValue(reinterpret_cast<Function*>(c));
    case Kind::Array:
    case Kind::Object: {
      // Only enclosing containers are on the path. An array holding itself converts to a list with
      // one null, while a container that appears twice side by side is converted twice.
      for (const Cell* p : path) {
        if (p == c) return NativeValue();
      }
      // Too deep a nesting gives null instead of an error, as in TreeToJs.
      if (path.size() >= static_cast<size_t>(kMaxNesting)) return NativeValue();
      path.push_back(c);
      NativeValue out;
      if (c->kind() == Kind::Array) {
        auto* a = static_cast<Array*>(c);
        NativeValue::List list;
        size_t n = a->Length();
        list.reserve(n);
        for (size_t i = 0; i < n; i++) list.push_back(ToNative(a->At(i), path));
        out = NativeValue(std::move(list));
      } else {
        NativeValue::Map map;
        auto entries = static_cast<Object*>(c)->Snapshot();
        map.reserve(entries.size());
        for (auto& [k, e] : entries) map.emplace_back(std::string(k->view()), ToNative(e, path));
        out = NativeValue(std::move(map));
      }
      // Must undo the push before returning, or a later sibling that refers to the same container
      // would be taken for a cycle.
      path.pop_back();
      return out;
    }
    // Other cells, such as dates, buffers and big integers, have no native form here and become
    // null.
    default: return NativeValue();
  }
}

}  // namespace

Value NativeToJs(const NativeValue& v) { return TreeToJs(v, 0); }
Value NativeToJs(const nlohmann::json& j) { return JsonDocToJs(j, 0); }
Value NativeToJs(const nlohmann::ordered_json& j) { return JsonDocToJs(j, 0); }

Object* NativeToObject(const NativeValue& map) {
  // A non-map gives a new empty object, so callers need no null check. The test also guarantees
  // that TreeToJs takes its map branch, which the cast to Object relies on.
  if (!map.IsMap()) return NewObject();
  return TreeToJs(map, 0).As<Object>();
}

NativeValue JsToNative(Value v) {
  GcVector<const Cell*> path;
  return ToNative(v, path);
}

nlohmann::ordered_json NativeToJsonDoc(const NativeValue& v) {
  switch (v.data().index()) {
    case 1: return v.AsBool();
    case 2: return v.AsNumber();
    case 3: return v.AsString();
    case 5: {
      auto arr = nlohmann::ordered_json::array();
      for (auto& e : v.AsList()) arr.push_back(NativeToJsonDoc(e));
      return arr;
    }
    case 6: {
      auto obj = nlohmann::ordered_json::object();
      // Assignment through the key means that of duplicate keys the last value stays, whereas
      // NativeValue::Find returns the first.
      for (auto& [k, e] : v.AsMap()) obj[k] = NativeToJsonDoc(e);
      return obj;
    }
    // Covers null and also functions, which JSON cannot express.
    default: return nullptr;
  }
}

NativeValue JsonDocToNative(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::boolean: return NativeValue(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    // All three number types are read as double, so integers above 2^53 may be rounded.
    case nlohmann::json::value_t::number_float: return NativeValue(j.get<double>());
    case nlohmann::json::value_t::string: return NativeValue(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      NativeValue::List list;
      for (auto& e : j) list.push_back(JsonDocToNative(e));
      return NativeValue(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      NativeValue::Map map;
      for (auto it = j.begin(); it != j.end(); ++it) map.emplace_back(it.key(), JsonDocToNative(it.value()));
      return NativeValue(std::move(map));
    }
    // Null, binary and discarded nodes all end up as the empty native value.
    default: return NativeValue();
  }
}

}  // namespace zarn
