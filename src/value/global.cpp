/*
 * Backs the script-visible key/value store with key hashing and equality, the script methods and
 * the start-up registration. The hash and equality functors must agree, so keys that compare equal
 * also hash equal. The script methods check their argument count first, then work on the store
 * they were called on.
 */
#include "value/global.h"

#include <bit>
#include <functional>

#include "util/startup.h"
#include "value/native.h"
#include "value/registry.h"
#include "value/string.h"

namespace zarn {

size_t GlobalKeyHash::operator()(Value v) const {
  if (v.IsString()) return v.AsString()->Hash();
  uint64_t bits = v.bits();
  if (v.IsNumber() && v.AsNumber() == 0) bits = Value::Number(0).bits();  // -0 meets 0
  return std::hash<uint64_t>{}(bits * 0x9e3779b97f4a7c15ull);
}

bool GlobalKeyEq::operator()(Value a, Value b) const {
  if (a.IsString() && b.IsString()) return a.AsString()->Equals(b.AsString());
  if (a.IsNumber() && b.IsNumber()) return a.AsNumber() == b.AsNumber();
  return a.Same(b);
}

namespace {

Global* g_global = nullptr;

Value GlobalSet(Value self, Args args, Context*) {
  if (args.size() < 2) return Value::Undefined();
  self.As<Global>()->Set(args[0], args[1]);
  return self;
}

Value GlobalGet(Value self, Args args, Context*) {
  if (args.empty()) return Value::Undefined();
  Value v = self.As<Global>()->Get(args[0]);
  // An absent key comes back as the empty Value and is turned into undefined here, so a script
  // cannot tell it from a stored undefined.
  return v.IsEmpty() ? Value::Undefined() : v;
}

Value GlobalDelete(Value self, Args args, Context*) {
  if (args.empty()) return Value::Undefined();
  return Value::Bool(self.As<Global>()->Delete(args[0]));
}

const PropertyTable& globalProp() {
  static const PropertyTable table = [] {
    PropertyTable t;
    t.AddMethod("set", GlobalSet);
    t.AddMethod("get", GlobalGet);
    t.AddMethod("delete", GlobalDelete);
    return t;
  }();
  return table;
}

}  // namespace

const PropertyTable* Global::GetLocalProperties() const { return &globalProp(); }

Global* TheGlobal() { return g_global; }

ZARN_STARTUP(Values, 50) {
  // Builds the method table during start-up, before the store is registered.
  globalProp();
  // Held by the registry and by this static slot, which the collector scans.
  g_global = GcNew<Global>();
  RegisterGlobal("global", g_global);
}

}  // namespace zarn
