#pragma once
// The script value: one 64-bit word.
//
//   0                      the empty reference ("no value": an unfilled array slot, a declined
//                          property, the missing right operand of a unary operator)
//   0x02 / 0x0a            null / undefined
//   0x06 / 0x07            false / true
//   address (< 2^48)       a heap cell (String, Array, Object, ...), a plain pointer so the
//                          conservative collector sees it
//   bits + 2^49            a double; NaN is made canonical first so the sum never wraps
//
// Reading or writing a Value slot is one word: racing threads may lose an update but can
// never observe a torn value.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace zarn {

class Cell;
class String;
struct Context;

class Value {
 public:
  static constexpr uint64_t kDoubleOffset = uint64_t{1} << 49;
  static constexpr uint64_t kNull = 0x02;
  static constexpr uint64_t kUndefined = 0x0a;
  static constexpr uint64_t kFalse = 0x06;
  static constexpr uint64_t kTrue = 0x07;
  static constexpr uint64_t kCanonicalNaN = 0x7ff8000000000000ull;

  constexpr Value() : bits_(0) {}
  Value(Cell* c) : bits_(reinterpret_cast<uint64_t>(c)) {}  // NOLINT: implicit on purpose
  Value(const Cell* c) : bits_(reinterpret_cast<uint64_t>(c)) {}  // NOLINT

  static constexpr Value Empty() { return Value(); }
  static constexpr Value Undefined() { return FromBits(kUndefined); }
  static constexpr Value Null() { return FromBits(kNull); }
  static constexpr Value Bool(bool b) { return FromBits(b ? kTrue : kFalse); }
  static Value Number(double d) {
    uint64_t b = std::bit_cast<uint64_t>(d);
    if (d != d) b = kCanonicalNaN;
    return FromBits(b + kDoubleOffset);
  }
  static constexpr Value FromBits(uint64_t b) {
    Value v;
    v.bits_ = b;
    return v;
  }

  constexpr uint64_t bits() const { return bits_; }

  constexpr bool IsEmpty() const { return bits_ == 0; }
  constexpr bool IsUndefined() const { return bits_ == kUndefined; }
  constexpr bool IsNull() const { return bits_ == kNull; }
  constexpr bool IsNullish() const { return bits_ == kUndefined || bits_ == kNull; }
  constexpr bool IsBool() const { return (bits_ & ~uint64_t{1}) == kFalse; }
  constexpr bool IsTrue() const { return bits_ == kTrue; }
  constexpr bool IsFalse() const { return bits_ == kFalse; }
  constexpr bool IsNumber() const { return bits_ >= kDoubleOffset; }
  constexpr bool IsCell() const { return bits_ != 0 && bits_ < kDoubleOffset && (bits_ & 7) == 0; }
  // True for undefined, null and booleans (the immediates other than numbers).
  constexpr bool IsImmediate() const { return bits_ != 0 && bits_ < 0x10; }

  bool AsBool() const { return bits_ == kTrue; }
  double AsNumber() const { return std::bit_cast<double>(bits_ - kDoubleOffset); }
  Cell* AsCell() const { return reinterpret_cast<Cell*>(bits_); }
  template <class T>
  T* As() const { return static_cast<T*>(AsCell()); }

  // Kind tests on cells, defined in cell.h.
  inline bool IsString() const;
  inline String* AsString() const;

  // Same word: identity for cells, same bits for immediates and numbers.
  constexpr bool Same(Value o) const { return bits_ == o.bits_; }
  constexpr explicit operator bool() const { return bits_ != 0; }

 private:
  uint64_t bits_;
};

static_assert(sizeof(Value) == 8);

// An argument list: the first argument first.
using Args = std::span<const Value>;

inline Value Arg(Args a, size_t i) { return i < a.size() ? a[i] : Value::Undefined(); }

}  // namespace zarn
