#pragma once
// Arbitrary-precision integers. A BigInt cell holds its sign and limbs inline in one
// unscanned collected block: arithmetic runs on GMP through read-only views of the limbs and
// copies each result into a fresh cell, so no GMP memory outlives an operation and GMP's
// process-wide allocator is left alone (other libraries in the process may use it).
#include <gmp.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "value/cell.h"

namespace zarn {

class BigInt final : public Cell {
 public:
  static BigInt* New(mpz_srcptr z);
  static BigInt* FromInt64(int64_t v);
  // The magnitude from big-endian bytes (the constant payload); never negative.
  static BigInt* FromMagnitude(std::string_view bytes);
  // Parses digits in `base` (optional leading sign, nothing else); nullptr when invalid.
  static BigInt* Parse(std::string_view digits, int base);

  // A read-only GMP view of the value, valid while the cell lives; never modify it.
  mpz_srcptr View(mpz_ptr storage) const { return mpz_roinit_n(storage, limbs_, size_); }
  int Sign() const { return size_ > 0 ? 1 : size_ < 0 ? -1 : 0; }
  bool FitsInt64() const;
  int64_t ToInt64() const;  // low 64 bits, two's complement
  std::string ToDigits(int base = 10) const;
  // Big-endian magnitude without leading zero bytes (empty for zero).
  std::string Magnitude() const;

  std::string_view GetName() const override { return "bigint"; }
  String* ToString(Context* ctx) override;
  double ToNumber() override { return __builtin_nan(""); }
  bool ToBool() override { return size_ != 0; }
  std::string Print(Context* ctx) override;
  const PropertyTable* GetLocalProperties() const override;
  void MarshalJSON(std::string& out) override;
  void MarshalBin(std::string& out) const override;

  static constexpr uint32_t kCaps = CapBasic | CapBool | CapLocalProps | CapNumber | CapPrint |
                                    CapString | CapConstant | CapJSON | CapBSON;

 private:
  explicit BigInt(int32_t size) : Cell(Kind::BigInt, kCaps), size_(size) {}
  static BigInt* Allocate(int32_t size);
  int32_t size_;  // limb count, negative for a negative value (GMP's convention)
  mp_limb_t limbs_[];
};

// The method table of big integers: toString.
const PropertyTable* BigIntProperties();

inline BigInt* AsBigInt(Value v) { return v.As<BigInt>(); }

// Native integers and texts as big integers. A text is lower-cased, loses one trailing n and
// must be a signed decimal integer; otherwise "RangeError" "无法将非int类型的字符串转换为BigInt".
Value NativeToBigInt(int64_t v);
inline Value NativeToBigInt(int v) { return NativeToBigInt(int64_t{v}); }
Value NativeToBigInt(mpz_srcptr z);
Value NativeToBigInt(std::string_view s);
inline Value NativeToBigInt(const char* s) { return NativeToBigInt(std::string_view(s)); }

}  // namespace zarn
