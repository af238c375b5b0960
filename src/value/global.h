#pragma once
// `global`: the process-wide key/value store shared by every script file and thread.
// Strings are keyed by their text and numbers by their numeric value (0 and -0 are one
// key, NaN never finds itself); every other value by identity. The store takes a
// read/write lock per operation, so concurrent set/get/delete never corrupt it.
#include <string_view>

#include "util/array_map.h"
#include "value/cell.h"

namespace zarn {

struct GlobalKeyHash {
  size_t operator()(Value v) const;
};
struct GlobalKeyEq {
  bool operator()(Value a, Value b) const;
};

class Global final : public Cell {
 public:
  Global() : Cell(Kind::Global, kCaps) {}
  std::string_view GetName() const override { return "global"; }
  const PropertyTable* GetLocalProperties() const override;

  void Set(Value key, Value v) { data_.Set(key, v); }
  // The stored value, or the empty Value when the key is absent.
  Value Get(Value key) const { return data_.Get(key).first; }
  bool Delete(Value key) { return data_.Delete(key); }
  size_t Size() const { return data_.Size(); }
  // The entries in order, copied under the read lock.
  GcVector<std::pair<Value, Value>> Snapshot() const { return data_.Snapshot(); }

  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  ConcurrentArrayMap<Value, Value, GlobalKeyHash, GlobalKeyEq> data_;
};

// The one store, made at start-up and entered as the global "global".
Global* TheGlobal();

}  // namespace zarn
