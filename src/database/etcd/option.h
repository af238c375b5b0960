#pragma once
// "etcd.option": one request option that scripts pass as a trailing argument.
#include <cstdint>
#include <vector>

#include "value/cell.h"

namespace zarn::etcd {

enum class OptionKind : uint8_t {
  Prefix,
  CountOnly,
  CreatedNotify,
  FilterDelete,
  FilterPut,
  Fragment,
  FromKey,
  Lease,
  IgnoreLease,
  IgnoreValue,
  KeysOnly,
  Serializable,
};

class Option final : public Cell {
 public:
  Option(OptionKind k, int64_t lease) : Cell(Kind::Native, 0), kind_(k), lease_(lease) {}
  std::string_view GetName() const override { return "etcd.option"; }
  OptionKind option() const { return kind_; }
  int64_t lease() const { return lease_; }

 private:
  OptionKind kind_;
  int64_t lease_;
};

// The request options a call's arguments carry, in order; other values are skipped.
struct Options {
  bool prefix = false, fromKey = false, countOnly = false, keysOnly = false, serializable = false;
  bool filterPut = false, filterDelete = false, fragment = false, createdNotify = false;
  bool ignoreLease = false, ignoreValue = false;
  bool hasLease = false;
  int64_t lease = 0;
};
Options ToOptions(Args args);

// The end of the key range a request covers ("" for the one key).
std::string RangeEnd(const std::string& key, const Options& o);

// Parses a lease id written as signed 64-bit decimal text; false with the parser's text.
bool ParseLeaseId(std::string_view text, int64_t& id, std::string& error);

}  // namespace zarn::etcd
