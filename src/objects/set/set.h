#pragma once
// The global class `Set`: members in insertion order under the key rule of Map (texts by
// bytes, numbers by value with NaN never found, immediates by value, everything else by
// identity). Each instance keeps its members behind its own read/write lock.
#include <cstdint>
#include <string>
#include <string_view>

#include "objects/map/map.h"
#include "util/array_map.h"
#include "value/cell.h"

namespace zarn {

class Set final : public Cell {
 public:
  // Every member maps to 1; only the keys matter.
  using Table = ConcurrentArrayMap<Value, uint8_t, MapKeyHash, MapKeyEq>;

  Set() : Cell(Kind::Native, kCaps) {}

  std::string_view GetName() const override { return "set"; }
  const PropertyTable* GetLocalProperties() const override;
  Iterator* GetIterator() override;
  // A JSON array of the members in insertion order. A NaN or infinite member has no JSON
  // form: the text cannot be written (SyntaxError).
  void MarshalJSON(std::string& out) override;

  void Add(Value member) { data_.Set(member, 1); }
  bool Has(Value member) const { return data_.Has(member); }
  bool Delete(Value member) { return data_.Delete(member); }
  void Clear() { data_.Clear(); }
  size_t Size() const { return data_.Size(); }
  // The members in insertion order, copied under the read lock.
  GcVector<Value> Members() const { return data_.Keys(); }

  static constexpr uint32_t kCaps = CapLocalProps | CapGetIterator | CapJSON;

 private:
  Table data_;
};

// A new empty Set.
Set* NewSet();
// The value as a Set, or nullptr when it is something else.
Set* AsSet(Value v);
// The method table of Set: size, add, has, delete, clear.
const PropertyTable* SetProperties();

}  // namespace zarn
