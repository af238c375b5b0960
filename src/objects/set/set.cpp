// Set: the collection, its method table, iterator, JSON form and the global class.
#include "objects/set/set.h"

#include <cmath>

#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/string.h"

namespace zarn {

namespace {

// Walks the members as they stood when the iteration began.
class SetIterator final : public Iterator {
 public:
  explicit SetIterator(GcVector<Value>&& members) : members_(std::move(members)) {}
  std::string_view GetName() const override { return "set.iterator"; }
  // At the end index_ stays put, so further calls keep giving undefined and false. count is 1 in
  // both cases.
  bool Next(Value* items, int& count) override {
    count = 1;
    if (index_ >= members_.size()) {
      items[0] = Value::Undefined();
      return false;
    }
    items[0] = members_[index_++];
    return true;
  }

 private:
  GcVector<Value> members_;
  size_t index_ = 0;
};

Set* self(Value v) { return v.As<Set>(); }

Value setSize(Value s, Context*) { return Value::Number(static_cast<double>(self(s)->Size())); }

// Returns the set itself so that calls can be chained. Without an argument nothing is added and
// the result is undefined, which ends a chain. Arguments after the first are ignored.
Value setAdd(Value s, Args args, Context*) {
  if (args.empty()) return Value::Undefined();
  self(s)->Add(args[0]);
  return s;
}

// A call without an argument gives undefined, not false.
Value setHas(Value s, Args args, Context*) {
  if (args.empty()) return Value::Undefined();
  return Value::Bool(self(s)->Has(args[0]));
}

Value setDelete(Value s, Args args, Context*) {
  if (args.empty()) return Value::Undefined();
  return Value::Bool(self(s)->Delete(args[0]));
}

Value setClear(Value s, Args, Context*) {
  self(s)->Clear();
  return Value::Undefined();
}

Value newSetInstance(Args, Context*) { return NewSet(); }

}  // namespace

const PropertyTable* SetProperties() {
  // A static slot is a root: the collector scans the data segment.
  static PropertyTable* table = [] {
    auto* t = GcNew<PropertyTable>();
    t->AddGetter("size", setSize);
    t->AddMethod("add", setAdd);
    t->AddMethod("has", setHas);
    t->AddMethod("delete", setDelete);
    t->AddMethod("clear", setClear);
    return t;
  }();
  return table;
}

const PropertyTable* Set::GetLocalProperties() const { return SetProperties(); }

// The iterator owns a copy, so no lock is held between steps and a loop body may add or delete
// members without changing the walk.
Iterator* Set::GetIterator() { return GcNew<SetIterator>(Members()); }

void Set::MarshalJSON(std::string& out) {
  JsonCycleGuard guard(this);
  // Writing works on a copy, because AppendJson may descend into nested values and should not do
  // so under this set's lock.
  GcVector<Value> members = Members();
  out += '[';
  for (size_t i = 0; i < members.size(); i++) {
    Value m = members[i];
    // d != d holds only for NaN; the sign then separates the two infinities. The throw leaves the
    // text begun in out unfinished, so a caller must discard it.
    if (m.IsNumber() && !std::isfinite(m.AsNumber())) {
      double d = m.AsNumber();
      Throw(NewSyntaxError(d != d ? "json: unsupported value: NaN" : d > 0 ? "json: unsupported value: +Inf"
                                                                           : "json: unsupported value: -Inf"));
    }
    if (i) out += ',';
    AppendJson(out, m);
  }
  out += ']';
}

Set* NewSet() { return GcNew<Set>(); }

// Kind::Native is shared with other types such as Map, so the kind test alone is not enough and
// the cast decides.
Set* AsSet(Value v) {
  if (!IsKind(v, Kind::Native)) return nullptr;
  return dynamic_cast<Set*>(v.AsCell());
}

ZARN_STARTUP(Globals, 2) {
  SetProperties();
  RegisterGlobal("Set", GcNew<DefaultClass>(Intern("Set"), newSetInstance));
}

}  // namespace zarn
