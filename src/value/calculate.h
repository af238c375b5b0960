#pragma once
// The operators: DefaultCalculate applies every Operate code (value/operate.h) to any pair
// of operands, classified by their type codes.
#include <bit>
#include <cmath>
#include <cstdint>

#include "value/cell.h"
#include "value/operate.h"
#include "value/protocol.h"

namespace zarn {

// The type code of a value as the type report gives it (1 string .. 11 class), without
// building the report: the operators classify their operands by it.
inline DataType TypeOf(Value v) {
  if (v.IsNumber()) return DataType::Number;
  if (!v.IsCell()) {
    if (v.IsBool()) return DataType::Boolean;
    if (v.IsNull()) return DataType::Null;
    return DataType::Undefined;  // undefined and the empty reference
  }
  Cell* c = v.AsCell();
  switch (c->kind()) {
    case Kind::String: return DataType::String;
    case Kind::BigInt: return DataType::BigInt;
    case Kind::Object: return DataType::Object;
    case Kind::Array: return DataType::Array;
    case Kind::Function: return DataType::Function;
    case Kind::Buffer: return DataType::Buffer;
    case Kind::RegExp: return DataType::Object;
    default: break;
  }
  if (c->Has(CapClass)) return DataType::Class;
  if (c->Has(CapFunction)) return DataType::Function;
  return DataType::Object;
}

// head + pieces[0] + ... + pieces[n - 1] for pieces that are each a text or a number, as the
// `+` operators one after another would give it, made as one text (n at most kConcatTextsMax).
inline constexpr size_t kConcatTextsMax = 16;
String* ConcatTexts(String* head, const Value* pieces, size_t n);

// The operators' own rules for two numbers, or the empty value where they need the generic
// path (a remainder outside whole non-negative operands).
[[gnu::always_inline]] inline Value NumberOperate(uint8_t op, double a, double b) {
  switch (op) {
    case OpPlus: return Value::Number(a + b);
    case OpMinus: return Value::Number(a - b);
    case OpMultiply: return Value::Number(a * b);
    case OpDivide: return Value::Number(a / b);
    case OpLessThan: return Value::Bool(a < b);
    case OpMoreThan: return Value::Bool(a > b);
    case OpLessThanEquals: return Value::Bool(a <= b);
    case OpGreaterThanEquals: return Value::Bool(a >= b);
    case OpEquals:
    case OpIdentityEquals: return Value::Bool(a == b);
    case OpNotEquals:
    case OpIdentityNotEquals: return Value::Bool(!(a == b));
    case OpModules: {
      // Whole operands in this range have an exact integer remainder, which is what fmod
      // gives; a dividend of -0 keeps its sign there, so it takes the slow path. The range
      // tests read the bits: with the sign clear, a double's order is its bits' order, and
      // NaN's bits lie above every number's, so 0 <= a < 2^53 (not -0) and 0 < b < 2^53 are
      // one unsigned compare each.
      constexpr uint64_t kTwo53 = 0x4340000000000000ull;  // the bits of 2^53
      uint64_t ab = std::bit_cast<uint64_t>(a), bb = std::bit_cast<uint64_t>(b);
      if (ab < kTwo53 && bb - 1 < kTwo53 - 1) {
        auto ia = static_cast<int64_t>(a), ib = static_cast<int64_t>(b);
        if (static_cast<double>(ia) == a && static_cast<double>(ib) == b) {
          return Value::Number(static_cast<double>(ia % ib));
        }
      }
      return Value();
    }
    default: return Value();
  }
}

// Applies operator `code` to the operands; `right` is the empty Value for the unary codes.
// Raises "TypeError" "运算符不支持" for a code outside the table (34, 35 included) and the
// mixing error for a big integer combined with another kind where that is not allowed.
Value DefaultCalculate(Value left, Value right, int code, Context* ctx);

// The individual operators, for callers that know the code statically.
Value CalculatePlus(Value l, Value r, Context* ctx);
bool CalculateEquals(Value l, Value r);
bool IdentityEquals(Value l, Value r);
// The truth of `l < r` etc.; raise the mixing error for one big integer.
bool CalculateLess(Value l, Value r, Context* ctx);

// Integer conversions of the bitwise operators: truncation toward zero; NaN, infinities and
// out-of-range values give the lowest value of the width.
int64_t ToInt64Bits(double d);
int32_t ToInt32Bits(double d);

// "BigInt不能和其他类型混合计算,请使用显式转换" as a TypeError with the calling context.
[[noreturn]] void ThrowBigIntMixing(Context* ctx);

}  // namespace zarn
