// Map: the collection, its method table, iterator, JSON form and the global class.
#include "objects/map/map.h"

#include <cmath>
#include <functional>

#include "util/startup.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/native.h"
#include "value/registry.h"
#include "value/string.h"
#include "value/table_json.h"

namespace zarn {

// Must agree with MapKeyEq: keys that compare equal need equal hashes, or lookups would miss them.
// Strings therefore hash through their own Hash rather than by the bits of the value, since two
// separate String cells may hold the same text.
size_t MapKeyHash::operator()(Value v) const {
  if (v.IsString()) return v.AsString()->Hash();
  uint64_t bits = v.bits();
  // 0 and -0 compare equal but differ in their bits, so both are hashed as 0.
  if (v.IsNumber() && v.AsNumber() == 0) bits = Value::Number(0).bits();  // -0 is the key 0
  return std::hash<uint64_t>{}(bits);
}

// Strings compare by content and numbers by numeric value; other pairs go to Same. There is no
// conversion between types, so the number 1 and the string "1" are different keys.
bool MapKeyEq::operator()(Value a, Value b) const {
  if (a.IsString() && b.IsString()) return a.AsString()->Equals(b.AsString());
  if (a.IsNumber() && b.IsNumber()) return a.AsNumber() == b.AsNumber();
  return a.Same(b);
}

namespace {

// Walks the entries as they stood when the iteration began: changes made by the loop body
// (or another thread) are not seen, and nothing is skipped or repeated.
class MapIterator final : public Iterator {
 public:
  explicit MapIterator(GcVector<Map::Entry>&& entries) : entries_(std::move(entries)) {}
  std::string_view GetName() const override { return "map.iterator"; }
  bool Next(Value* items, int& count) override {
    // Set even when the walk is over, so the caller finds two defined items in either case.
    count = 2;
    if (index_ >= entries_.size()) {
      items[0] = Value::Undefined();
      items[1] = Value::Undefined();
      return false;
    }
    const auto& [k, v] = entries_[index_++];
    items[0] = k;
    items[1] = v;
    return true;
  }

 private:
  GcVector<Map::Entry> entries_;
  size_t index_ = 0;
};

Map* self(Value v) { return v.As<Map>(); }

Value mapSize(Value s, Context*) { return Value::Number(static_cast<double>(self(s)->Size())); }

// Returns the map itself so that calls can be chained. With fewer than two arguments nothing is
// stored and the result is undefined, which ends such a chain.
Value mapSet(Value s, Args args, Context*) {
  if (args.size() < 2) return Value::Undefined();
  self(s)->Set(args[0], args[1]);
  return s;
}

Value mapKeys(Value s, Args, Context*) {
  // Entries gives a list of its own to walk, and its size lets the array be made for the right
  // count up front.
  auto entries = self(s)->Entries();
  Array* out = NewArray(entries.size());
  for (const auto& e : entries) out->Push(e.first);
  return out;
}

Value mapValues(Value s, Args, Context*) {
  auto entries = self(s)->Entries();
  Array* out = NewArray(entries.size());
  for (const auto& e : entries) out->Push(e.second);
  return out;
}

Value mapGet(Value s, Args args, Context*) {
  if (args.empty()) return Value::Undefined();
  Value v = self(s)->Get(args[0]);
  // An absent key and a key stored with undefined look alike here; mapHas tells them apart.
  return v.IsEmpty() ? Value::Undefined() : v;
}

Value mapHas(Value s, Args args, Context*) {
  if (args.empty()) return Value::Undefined();
  return Value::Bool(self(s)->Has(args[0]));
}

Value mapDelete(Value s, Args args, Context*) {
  if (args.empty()) return Value::Undefined();
  return Value::Bool(self(s)->Delete(args[0]));
}

Value mapClear(Value s, Args, Context*) {
  self(s)->Clear();
  return Value::Undefined();
}

// Arguments to the constructor are ignored, so a new map starts empty.
Value newMapInstance(Args, Context*) { return NewMap(); }

}  // namespace

// Built on the first call and then shared by all maps. C++ runs the initializer of a local static
// once, even when several threads arrive together.
const PropertyTable* MapProperties() {
  // A static slot is a root: the collector scans the data segment.
  static PropertyTable* table = [] {
    auto* t = GcNew<PropertyTable>();
    t->AddGetter("size", mapSize);
    t->AddMethod("set", mapSet);
    t->AddMethod("keys", mapKeys);
    t->AddMethod("values", mapValues);
    t->AddMethod("get", mapGet);
    t->AddMethod("has", mapHas);
    t->AddMethod("delete", mapDelete);
    t->AddMethod("clear", mapClear);
    return t;
  }();
  return table;
}

String* Map::ToString(Context*) {
  static String* text = Intern("map");
  return text;
}

const PropertyTable* Map::GetLocalProperties() const { return MapProperties(); }

// The iterator takes over the list returned by Entries, so the loop does not walk data_ itself.
Iterator* Map::GetIterator() { return GcNew<MapIterator>(Entries()); }

Value Map::DeleteUserProperty(String* name, Context*) {
  // Lookup and removal share one write lock, so no other thread can change the entry between them
  // and the returned value is the one removed.
  return data_.WithWriteLock([&](auto& m) -> Value {
    Value key(name);
    const Value* v = m.Find(key);
    if (!v) return Value::Undefined();
    // Copied before Delete, because v points into the table and would not be valid after the
    // removal.
    Value removed = *v;
    m.Delete(key);
    return removed;
  });
}

void Map::MarshalJSON(std::string& out) {
  // Stays in scope for the whole conversion, since a map can contain itself directly or through
  // its values.
  JsonCycleGuard guard(this);
  GcVector<Entry> entries = Entries();
  // Entries with NaN or an infinity as key are left out of the JSON text. Only the local list
  // shrinks; the map keeps them.
  std::erase_if(entries, [](const Entry& e) { return e.first.IsNumber() && !std::isfinite(e.first.AsNumber()); });
  table_json::entries(out, entries);
}

Map* NewMap() { return GcNew<Map>(); }

Map* AsMap(Value v) {
  if (!IsKind(v, Kind::Native)) return nullptr;
  // Kind::Native is shared by other classes, such as Cron, so the kind alone does not prove a Map;
  // the cast gives null for the rest.
  return dynamic_cast<Map*>(v.AsCell());
}

ZARN_STARTUP(Globals, 1) {
  // Builds the shared method table at startup instead of on first use by a script.
  MapProperties();
  RegisterGlobal("Map", GcNew<DefaultClass>(Intern("Map"), newMapInstance));
}

}  // namespace zarn
