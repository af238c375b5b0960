#pragma once
// The global classes' keyed collection `Map` (key to value) and the key rule it shares with
// `Set`: texts by their bytes, numbers by numeric value (0 and -0 are one key, NaN finds
// nothing, not even itself), undefined, null and booleans by value, every other value
// (objects, arrays, functions, big integers, regular expressions, native objects) by
// identity. Values of different kinds never match.
//
// Scripts hand collections to request handlers, timers and pool tasks, so each instance
// keeps its entries behind its own read/write lock: concurrent use may interleave
// operations but never corrupts the table.
#include <string>
#include <string_view>
#include <utility>

#include "util/array_map.h"
#include "value/cell.h"

namespace zarn {

struct MapKeyHash {
  size_t operator()(Value v) const;
};
struct MapKeyEq {
  bool operator()(Value a, Value b) const;
};

class Map final : public Cell {
 public:
  using Table = ConcurrentArrayMap<Value, Value, MapKeyHash, MapKeyEq>;
  using Entry = Table::Entry;

  Map() : Cell(Kind::Native, kCaps) {}

  std::string_view GetName() const override { return "map"; }
  String* ToString(Context* ctx) override;
  const PropertyTable* GetLocalProperties() const override;
  Iterator* GetIterator() override;
  // `delete m.name`: removes the entry under the text key `name`; the removed value, or
  // undefined when there was none.
  Value DeleteUserProperty(String* name, Context* ctx) override;
  // {"key":value,...} in insertion order; keys are written by their own JSON form, so a key
  // that is not a text makes the whole text invalid (and JsToJson fails). Entries under a
  // NaN or infinite key have no JSON form and are left out.
  void MarshalJSON(std::string& out) override;

  // A new key goes to the end of the order; a present key keeps its place.
  void Set(Value key, Value v) { data_.Set(key, v); }
  // The stored value, or the empty Value when the key is absent.
  Value Get(Value key) const { return data_.Get(key).first; }
  bool Has(Value key) const { return data_.Has(key); }
  bool Delete(Value key) { return data_.Delete(key); }
  void Clear() { data_.Clear(); }
  size_t Size() const { return data_.Size(); }
  // The entries in insertion order, copied under the read lock.
  GcVector<Entry> Entries() const { return data_.Snapshot(); }

  static constexpr uint32_t kCaps = CapLocalProps | CapGetIterator | CapDeleteProp | CapString | CapJSON;

 private:
  Table data_;
};

// A new empty Map.
Map* NewMap();
// The value as a Map, or nullptr when it is something else.
Map* AsMap(Value v);
// The method table of Map: size, set, keys, values, get, has, delete, clear.
const PropertyTable* MapProperties();

}  // namespace zarn
