// The plain object: hooks, iteration and the JSON form.
#include "value/object.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <new>

#include "value/calculate.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/protocol.h"

namespace zarn {

Object* NewObject() { return GcNew<Object>(); }

Object* NewHookedObject(ObjectSetHook set, ObjectDeleteHook del, void* data) {
  static_assert(alignof(Object::Hooks) <= alignof(Object), "the hooks follow the object unpadded");
  // The hooks are addressed at their start, inside the allocation: whole granules serve.
  void* p = GcMallocWhole(sizeof(Object) + sizeof(Object::Hooks));
  if (!p) throw std::bad_alloc();
  Object* o = new (p) Object();
  new (o + 1) Object::Hooks{data, set, del};
  o->flags_ |= Object::kHooksFlag | (set ? Object::kSetHookFlag : 0);
  return o;
}

namespace {
constexpr uint32_t kLargestReserved = 1u << 30;
}  // namespace

Object* NewObject(uint32_t expected) {
  if (expected == 0) return NewObject();
  if (expected > PropertyMap::kLargestInitialBlock) {
    // A block of its own, sized once (a large literal or JSON object); a count no table
    // could reach is left to grow as stores come.
    Object* o = NewObject();
    if (expected <= kLargestReserved) o->Props().ReserveFresh(expected);
    return o;
  }
  // Room for the members a literal declares and no more: a later store grows the table as
  // it would grow from a full block of any size.
  return NewSmallObject(expected);
}

void Object::SetUserProperty(String* name, Value v, Context* ctx) {
  if (HasSetHook()) {
    auto [n, val] = hooks()->set(this, name, v, ctx);
    if (!n) return;
    props_.Set(n, val.IsEmpty() ? Value::Undefined() : val);
    return;
  }
  props_.Set(name, v);
}

Value Object::DeleteUserProperty(String* name, Context* ctx) {
  if (!props_.Has(name)) return Value::Bool(false);
  if (const Hooks* h = hooks(); h && h->del) h->del(this, name, ctx);
  return Value::Bool(props_.Delete(name));
}

namespace {

// Walks the names present when iteration began; each value is read at its step, so a
// deleted name yields undefined and a changed value its new content.
class ObjectIterator final : public Iterator {
 public:
  explicit ObjectIterator(Object* o) : object_(o), keys_(o->Keys()) {}
  std::string_view GetName() const override { return "object.iterator"; }
  bool Next(Value* items, int& count) override {
    count = 2;
    size_t i = index_++;
    if (i >= keys_.size()) {
      items[0] = Value::Undefined();
      items[1] = Value::Undefined();
      return false;
    }
    items[0] = keys_[i];
    items[1] = object_->Get(keys_[i]);
    return true;
  }

 private:
  Object* object_;
  GcVector<String*> keys_;
  size_t index_ = 0;
};

}  // namespace

Iterator* Object::GetIterator() { return GcNew<ObjectIterator>(this); }

void Object::MarshalJSON(std::string& out) {
  JsonCycleGuard guard(this);
  // The members of the block published now, walked in place (encoding runs no script code
  // and writes nothing to this table), as Snapshot would copy them.
  out += '{';
  bool first = true;
  props_.ForEach([&](String* name, Value v) {
    DataType t = TypeOf(v);
    if (t == DataType::Undefined || t == DataType::Function) return;
    size_t mark = out.size();
    if (!first) out += ',';
    AppendJsonKey(out, name->view());
    try {
      AppendJson(out, v);
    } catch (const ScriptException&) {
      // A member that cannot be written is left out; a cycle is not a member's fault.
      if (JsonCycleGuard::Failed()) throw;
      out.resize(mark);
      return;
    }
    first = false;
  });
  out += '}';
}

std::string Object::Binary() {
  std::string s;
  MarshalJSON(s);
  return s;
}

bool Object::UnmarshalJSON(std::string_view bytes, std::string& error) {
  Value v;
  try {
    v = JsonToJs(bytes);
  } catch (const ScriptException& e) {
    Value raised = e.value();
    error = IsKind(raised, Kind::Error) ? raised.As<Error>()->Message()->str() : "invalid JSON";
    return false;
  }
  if (!v.IsNull() && !IsKind(v, Kind::Object)) {
    error = "json: cannot unmarshal " + std::string(zarn::GetName(v)) + " into an object";
    return false;
  }
  GcVector<std::pair<String*, Value>> entries;
  if (!v.IsNull()) entries = v.As<Object>()->Snapshot();
  props_.WithWriteLock([&](auto& m) {
    m.Clear();
    for (auto& [k, val] : entries) m.Set(k, val);
  });
  return true;
}

}  // namespace zarn
