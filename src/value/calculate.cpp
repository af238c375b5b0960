// The operators. Numbers are tried first on every path; the remaining rules are driven by
// the operands' type codes (TypeOf).
#include "value/calculate.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "value/bigint.h"
#include "value/error.h"
#include "value/json.h"
#include "value/number.h"
#include "value/protocol.h"

namespace zarn {

namespace {

constexpr double kNaN = __builtin_nan("");
// 2^27 bits, or 16 MiB of magnitude. Left shifts, products and powers are measured against it
// before GMP is asked to allocate.
constexpr size_t kMaxBigIntBits = size_t{1} << 27;

// Arrays are left out on purpose of the callers: Arith and Bitwise send them through jsToNumber,
// while objects and functions give NaN or 0 there. CalculateEquals has its own wider test that
// includes arrays.
bool IsObjectLike(DataType t) { return t == DataType::Object || t == DataType::Function; }
bool IsBig(Value v) { return IsKind(v, Kind::BigInt); }

// An mpz that frees itself; results are copied into a BigInt cell.
struct Mpz {
  // Copying is deleted because two owners of one mpz_t would both clear its limbs.
  mpz_t z;
  Mpz() { mpz_init(z); }
  ~Mpz() { mpz_clear(z); }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
  Value Cell() const { return BigInt::New(z); }
};

// z points into storage, and the limbs are those of the cell, so nothing is freed here. A View has
// to stay where it was built and must not outlive the cell.
struct View {
  mpz_t storage;
  mpz_srcptr z;
  explicit View(Value v) : z(AsBigInt(v)->View(storage)) {}
};

[[noreturn]] void ThrowUnsupported() { Throw(NewError("TypeError", "运算符不支持")); }
[[noreturn]] void ThrowTooLarge(Context* ctx) { Throw(NewRangeError("BigInt超出范围", ctx)); }

// The shift count of a big-integer shift: the low 64 bits of the magnitude, negated when
// the value is negative, as an unsigned number.
uint64_t BigShiftCount(Value r) {
  BigInt* b = AsBigInt(r);
  uint64_t low = static_cast<uint64_t>(b->ToInt64());  // two's complement low bits
  return low;
}

// Zero returns before the size test, so it can be shifted by any count. Testing count alone first
// keeps the sum that follows from wrapping around.
Value BigShiftLeft(Value l, uint64_t count, Context* ctx) {
  View a(l);
  if (mpz_sgn(a.z) == 0) return BigInt::FromInt64(0);
  if (count > kMaxBigIntBits || mpz_sizeinbase(a.z, 2) + count > kMaxBigIntBits) ThrowTooLarge(ctx);
  Mpz r;
  mpz_mul_2exp(r.z, a.z, count);
  return r.Cell();
}

// Rounds toward minus infinity, as an arithmetic shift does: -5 >> 1 is -3. Once the count reaches
// the bit length only the sign is left, -1 or 0, and no GMP work is needed.
Value BigShiftRight(Value l, uint64_t count) {
  View a(l);
  if (count >= mpz_sizeinbase(a.z, 2)) return BigInt::FromInt64(mpz_sgn(a.z) < 0 ? -1 : 0);
  Mpz r;
  mpz_fdiv_q_2exp(r.z, a.z, count);
  return r.Cell();
}

// Both operands are big integers.
Value BigArith(Value l, Value r, int code, Context* ctx) {
  View a(l), b(r);
  Mpz out;
  switch (code) {
    case OpPlus: mpz_add(out.z, a.z, b.z); break;
    case OpMinus: mpz_sub(out.z, a.z, b.z); break;
    case OpMultiply:
      // The sum of the bit lengths is the most a product can need, so the test is made before
      // multiplying.
      if (mpz_sizeinbase(a.z, 2) + mpz_sizeinbase(b.z, 2) > kMaxBigIntBits) ThrowTooLarge(ctx);
      mpz_mul(out.z, a.z, b.z);
      break;
    case OpDivide:
    case OpModules: {
      if (mpz_sgn(b.z) == 0) Throw(NewRangeError("Division by zero", ctx));
      // Euclidean division: the remainder is never negative.
      Mpz rem;
      // mpz_mod ignores the divisor's sign. For -7 / 2 the remainder is 1 and the quotient (-7 -
      // 1) / 2 = -4; for 7 / -2 it is (7 - 1) / -2 = -3. Subtracting the remainder makes the
      // division exact, which mpz_divexact requires.
      mpz_mod(rem.z, a.z, b.z);
      if (code == OpModules) return rem.Cell();
      mpz_sub(out.z, a.z, rem.z);
      mpz_divexact(out.z, out.z, b.z);
      break;
    }
    case OpPower: {
      // Exponents of zero and below give 1, and this is tested before the zero base, so 0 to the
      // power 0 is 1 as well.
      if (mpz_sgn(b.z) <= 0) return BigInt::FromInt64(1);
      int sa = mpz_sgn(a.z);
      if (sa == 0) return BigInt::FromInt64(0);
      // Bases 1 and -1 are settled by the exponent's parity, so an exponent too large for an
      // unsigned long still works for them.
      if (mpz_cmpabs_ui(a.z, 1) == 0) {
        bool odd = mpz_odd_p(b.z);
        return BigInt::FromInt64(sa < 0 && odd ? -1 : 1);
      }
      if (!mpz_fits_ulong_p(b.z)) ThrowTooLarge(ctx);
      unsigned long e = mpz_get_ui(b.z);
      // A base of k bits is at least 2^(k - 1), so (k - 1) * e bounds the result's size from
      // below. The product is taken in double because the integer one could overflow.
      if (static_cast<double>(mpz_sizeinbase(a.z, 2) - 1) * static_cast<double>(e) > kMaxBigIntBits) ThrowTooLarge(ctx);
      mpz_pow_ui(out.z, a.z, e);
      break;
    }
    case OpBitAnd: mpz_and(out.z, a.z, b.z); break;
    case OpBitOr: mpz_ior(out.z, a.z, b.z); break;
    case OpBitXOr: mpz_xor(out.z, a.z, b.z); break;
    case OpLeftShift: return BigShiftLeft(l, BigShiftCount(r), ctx);
    case OpRightShift:
    case OpRightShiftLogical: return BigShiftRight(l, BigShiftCount(r));
    default: ThrowUnsupported();
  }
  return out.Cell();
}

// A big integer on the left and a number on the right (+ and - only).
Value BigWithNumber(Value l, double r, int code) {
  // The number is truncated to a whole one before it enters the sum, so a fraction is lost: 5n +
  // 2.9 gives 7n.
  View a(l);
  Mpz n, out;
  int64_t k = ToInt64Bits(r);
  mpz_set_si(n.z, k);
  if (code == OpPlus) mpz_add(out.z, a.z, n.z);
  else mpz_sub(out.z, a.z, n.z);
  return out.Cell();
}

int CompareBig(Value l, Value r) {
  View a(l), b(r);
  return mpz_cmp(a.z, b.z);
}

String* Concat(String* a, String* b) {
  // An empty left text returns b itself, without allocating a new one.
  if (a->empty()) return b;
  return String::Concat(a, b->view());
}

// A text and a number's text in one allocation (the digits are short: no heap for them).
String* ConcatNumber(String* text, double d, bool textFirst) {
  // Whole numbers below 2^53 (counters, indices) are their plain digits.
  if (std::fabs(d) < 9007199254740992.0 && d == static_cast<double>(static_cast<int64_t>(d)) &&
      !(d == 0 && std::signbit(d))) {
    // At most 16 digits and a sign are written. The range test above also rejects NaN and
    // infinities, and it runs before the cast to int64_t, which is undefined for values outside
    // that type.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    std::string_view digits(buf, static_cast<size_t>(r.ptr - buf));
    if (textFirst) return String::Concat(text, digits);
    return String::Concat(digits, text);
  }
  std::string digits;
  AppendNumberText(digits, d);
  return textFirst ? String::Concat(text, digits) : String::Concat(digits, text);
}

// The number form of an operand of a bitwise operator where NaN counts as 0.
double BitNumber(Value v) {
  double d = jsToNumber(v);
  return d != d ? 0 : d;
}

// Big integers are sorted out first: two of them go to BigArith, and one on the left may take a
// number for + and -. Other mixtures raise the mixing error, including a number on the left of a
// big integer.
Value Arith(Value l, Value r, int code, Context* ctx) {
  bool bl = IsBig(l), br = IsBig(r);
  if (bl || br) {
    if (bl && br) return BigArith(l, r, code, ctx);
    if (bl && r.IsNumber() && (code == OpPlus || code == OpMinus)) return BigWithNumber(l, r.AsNumber(), code);
    ThrowBigIntMixing(ctx);
  }
  // Plus has to leave before the object test below, since it joins objects as text where the other
  // operators give NaN.
  if (code == OpPlus) return CalculatePlus(l, r, ctx);
  if (IsObjectLike(TypeOf(l)) || IsObjectLike(TypeOf(r))) return Value::Number(kNaN);
  double a = jsToNumber(l), b = jsToNumber(r);
  switch (code) {
    case OpMinus: return Value::Number(a - b);
    case OpMultiply: return Value::Number(a * b);
    case OpDivide: return Value::Number(a / b);
    case OpModules: return Value::Number(std::fmod(a, b));
    // The remaining code is OpPower, as DefaultCalculate sends no others here.
    default: return Value::Number(std::pow(a, b));
  }
}

// Two numbers are compared directly, two big integers by value and two texts byte by byte, so "10"
// < "9" is true. Other pairs are compared as numbers; one big integer beside another kind raises
// the mixing error.
bool Relational(Value l, Value r, int code, Context* ctx) {
  int c;
  if (l.IsNumber() && r.IsNumber()) {
    double a = l.AsNumber(), b = r.AsNumber();
    switch (code) {
      case OpMoreThan: return a > b;
      case OpLessThan: return a < b;
      case OpGreaterThanEquals: return a >= b;
      default: return a <= b;
    }
  }
  bool bl = IsBig(l), br = IsBig(r);
  if (bl || br) {
    if (!(bl && br)) ThrowBigIntMixing(ctx);
    c = CompareBig(l, r);
  } else if (l.IsString() && r.IsString()) {
    c = l.AsString()->view().compare(r.AsString()->view());
  } else {
    double a = jsToNumber(l), b = jsToNumber(r);
    // NaN has no place in the three-way result c, so it answers false here for all four operators,
    // matching the direct comparison of two numbers.
    if (a != a || b != b) return false;
    c = a < b ? -1 : a > b ? 1 : 0;
  }
  switch (code) {
    case OpMoreThan: return c > 0;
    case OpLessThan: return c < 0;
    case OpGreaterThanEquals: return c >= 0;
    default: return c <= 0;
  }
}

// The widths differ by operator: & works on 64 bits, while | and ^ keep the low 32. With
// 4294967297 (2^32 + 1) on both sides, & gives 4294967297 and | gives 1.
Value Bitwise(Value l, Value r, int code, Context* ctx) {
  bool bl = IsBig(l), br = IsBig(r);
  if (bl || br) {
    if (bl && br) return BigArith(l, r, code, ctx);
    ThrowBigIntMixing(ctx);
  }
  if (IsObjectLike(TypeOf(l)) || IsObjectLike(TypeOf(r))) return Value::Number(0);
  switch (code) {
    case OpBitAnd:
      return Value::Number(static_cast<double>(ToInt64Bits(BitNumber(l)) & ToInt64Bits(BitNumber(r))));
    case OpBitOr:
    case OpBitXOr: {
      // 32-bit wraps of the 64-bit conversions; undefined and NaN count as 0.
      int32_t a = static_cast<int32_t>(static_cast<uint32_t>(ToInt64Bits(BitNumber(l))));
      int32_t b = static_cast<int32_t>(static_cast<uint32_t>(ToInt64Bits(BitNumber(r))));
      return Value::Number(code == OpBitOr ? (a | b) : (a ^ b));
    }
    case OpLeftShift: {
      int32_t count = ToInt32Bits(BitNumber(r));
      // Shifting a 32-bit value by 32 or more is undefined in C++, so the result is set directly.
      if (count >= 32) return Value::Number(0);
      if (count < 0) count &= 31;  // negative counts wrap as the 32-bit hardware does
      uint32_t a = static_cast<uint32_t>(ToInt32Bits(BitNumber(l)));
      // The shift is done unsigned and read back as signed: 1 << 31 gives -2147483648.
      return Value::Number(static_cast<int32_t>(a << count));
    }
    case OpRightShift: {
      int32_t count = ToInt32Bits(BitNumber(r));
      // A count of 31 leaves copies of the sign bit, which is what any longer shift would give: -8
      // >> 40 is -1 and 8 >> 40 is 0.
      if (count >= 32) count = 31;
      if (count < 0) count &= 31;
      return Value::Number(ToInt32Bits(BitNumber(l)) >> count);
    }
    default: {  // >>>
      // NaN needs no special case: it converts to INT64_MIN, whose low 32 bits are 0. The result
      // is unsigned, so -1 >>> 0 is 4294967295, and the count keeps its low five bits, making 33 a
      // shift by 1.
      uint32_t a = static_cast<uint32_t>(ToInt64Bits(jsToNumber(l)));
      unsigned count = static_cast<unsigned>(ToInt64Bits(jsToNumber(r))) & 31;
      return Value::Number(static_cast<double>(a >> count));
    }
  }
}

// Works on 64 bits for numbers, so ~5 is -6 and values beyond 32 bits are not cut. NaN counts as
// 0, whose complement is -1.
Value BitNot(Value v) {
  if (IsBig(v)) {
    View a(v);
    Mpz out;
    mpz_com(out.z, a.z);
    return out.Cell();
  }
  if (IsObjectLike(TypeOf(v))) return Value::Number(0);
  double d = jsToNumber(v);
  if (d != d) return Value::Number(-1);
  return Value::Number(static_cast<double>(~ToInt64Bits(d)));
}

// Negating the double keeps the sign of zero: -(0) is -0.
Value UnaryMinus(Value v) {
  if (v.IsNumber()) return Value::Number(-v.AsNumber());
  if (IsBig(v)) {
    View a(v);
    Mpz out;
    mpz_neg(out.z, a.z);
    return out.Cell();
  }
  return Value::Number(-jsToNumber(v));
}

// A big integer comes back unchanged instead of raising the mixing error.
Value UnaryPlus(Value v) {
  if (v.IsNumber() || IsBig(v)) return v;
  return Value::Number(jsToNumber(v));
}

// Tests the property's value, so a property that holds undefined counts as absent. A left operand
// that is no text is turned into one to serve as the name.
Value In(Value l, Value r, Context* ctx) {
  String* name = l.IsString() ? l.AsString() : jsToString(l);
  Value got = jsGetUserProperty(r, name, ctx);
  return Value::Bool(!got.IsEmpty() && !got.IsUndefined());
}

}  // namespace

int64_t ToInt64Bits(double d) {
  // The test is written as a negated range so that NaN, which fails both comparisons, takes this
  // exit too. The upper bound is exclusive because 2^63 itself does not fit.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return INT64_MIN;
  return static_cast<int64_t>(d);
}

int32_t ToInt32Bits(double d) {
  // The bounds allow for truncation: -2147483648.5 is accepted and becomes -2147483648, and
  // 2147483647.5 becomes 2147483647.
  if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
  return static_cast<int32_t>(d);
}

void ThrowBigIntMixing(Context* ctx) {
  Throw(NewError("TypeError", "BigInt不能和其他类型混合计算,请使用显式转换", ctx));
}

// Numbers and texts are handled first, before any type code is looked up. Among the rest, a
// textual operand makes the result a text, and big integers follow the rules of Arith.
Value CalculatePlus(Value l, Value r, Context* ctx) {
  if (l.IsNumber() && r.IsNumber()) return Value::Number(l.AsNumber() + r.AsNumber());
  if (l.IsString() && r.IsString()) return Concat(l.AsString(), r.AsString());
  if (l.IsString() && r.IsNumber()) return ConcatNumber(l.AsString(), r.AsNumber(), true);
  if (l.IsNumber() && r.IsString()) return ConcatNumber(r.AsString(), l.AsNumber(), false);
  bool bl = IsBig(l), br = IsBig(r);
  if (bl || br) {
    if (bl && br) return BigArith(l, r, OpPlus, ctx);
    if (bl && r.IsNumber()) return BigWithNumber(l, r.AsNumber(), OpPlus);
    ThrowBigIntMixing(ctx);
  }
  DataType a = TypeOf(l), b = TypeOf(r);
  auto textual = [](DataType t) {
    return t == DataType::String || t == DataType::Object || t == DataType::Array || t == DataType::Function;
  };
  auto empty = [](DataType t) {
    return t == DataType::Boolean || t == DataType::Null || t == DataType::Undefined;
  };
  // Adds as numbers when neither side is textual and at least one is a boolean, null or undefined.
  // Pairs that miss this test, such as a buffer and a number, are joined as texts.
  if (!textual(a) && !textual(b) && (empty(a) || empty(b))) {
    return Value::Number(jsToNumber(l) + jsToNumber(r));
  }
  return Concat(l.IsString() ? l.AsString() : jsToString(l), r.IsString() ? r.AsString() : jsToString(r));
}

// The order of the tests decides the result: NaN equals nothing, null and undefined equal each
// other, and texts compare by content. What remains is compared by identity, as numbers or as
// text, in that order.
bool CalculateEquals(Value l, Value r) {
  if (l.IsNumber() && r.IsNumber()) return l.AsNumber() == r.AsNumber();
  if (IsNaN(l) || IsNaN(r)) return false;
  if (l.IsNullish() && r.IsNullish()) return true;
  if (l.IsString() && r.IsString()) return l.AsString()->Equals(r.AsString());
  DataType a = TypeOf(l), b = TypeOf(r);
  double ln = 0, rn = 0;
  bool lNum = a == DataType::Number, rNum = b == DataType::Number;
  if (lNum) ln = l.AsNumber();
  if (rNum) rn = r.AsNumber();
  if (!lNum) {
    auto objectLike = [](DataType t) {
      return t == DataType::Object || t == DataType::Array || t == DataType::Function;
    };
    // With no number or text involved, an object, array or function equals just itself. This runs
    // before booleans become numbers, so an array beside true is compared by identity and not by
    // its text.
    if (!rNum && a != DataType::String && b != DataType::String && (objectLike(a) || objectLike(b))) {
      return l.Same(r);
    }
    if (a == DataType::Boolean) {
      ln = l.AsBool() ? 1 : 0;
      lNum = true;
      a = DataType::Number;
    }
  }
  if (b == DataType::Boolean) {
    rn = r.AsBool() ? 1 : 0;
    rNum = true;
    b = DataType::Number;
  }
  // A text beside a number or a boolean is compared as a number, so true == "1" compares 1 with 1.
  // A big integer beside a number does not meet this test and is compared by text below.
  if ((lNum && rNum) || (a == DataType::String && rNum) || (lNum && b == DataType::String)) {
    double x = lNum ? ln : jsToNumber(l);
    double y = rNum ? rn : jsToNumber(r);
    return x == y;
  }
  // The text forms as texts; a boolean replaced above by its number writes as 1 or 0.
  String* ls = lNum ? String::New(NumberToString(ln)) : jsToString(l);
  String* rs = rNum ? String::New(NumberToString(rn)) : jsToString(r);
  return ls->Equals(rs);
}

// Operands with different type codes are unequal without conversion, so null and undefined differ
// here although CalculateEquals accepts them.
bool IdentityEquals(Value l, Value r) {
  if (l.IsNumber() && r.IsNumber()) return l.AsNumber() == r.AsNumber();
  DataType a = TypeOf(l), b = TypeOf(r);
  if (a != b) return false;
  switch (a) {
    case DataType::Number: return l.AsNumber() == r.AsNumber();
    case DataType::Object:
    case DataType::Array:
    case DataType::Function: return l.Same(r);
    case DataType::String: return l.AsString()->Equals(r.AsString());
    case DataType::Boolean:
    case DataType::Null:
    case DataType::Undefined: return l.Same(r);
    case DataType::BigInt: return CompareBig(l, r) == 0;
    // Buffers and classes arrive here and are compared by their text forms, so two separate
    // buffers with the same bytes are identical.
    default: return jsToString(l)->Equals(jsToString(r));
  }
}

bool CalculateLess(Value l, Value r, Context* ctx) { return Relational(l, r, OpLessThan, ctx); }

Value DefaultCalculate(Value l, Value r, int code, Context* ctx) {
  // The range test protects the cast: code 256 would otherwise become 0 and might select another
  // operator. An empty result means NumberOperate left the pair to the switch, as it does for -5 %
  // 3, which then reaches fmod.
  if (l.IsNumber() && r.IsNumber() && code >= 0 && code <= 255) {
    Value v = NumberOperate(static_cast<uint8_t>(code), l.AsNumber(), r.AsNumber());
    if (!v.IsEmpty()) return v;
  }
  switch (code) {
    case OpPlus:
    case OpMinus:
    case OpMultiply:
    case OpDivide:
    case OpModules:
    case OpPower: return Arith(l, r, code, ctx);
    case OpEquals: return Value::Bool(CalculateEquals(l, r));
    case OpIdentityEquals: return Value::Bool(IdentityEquals(l, r));
    case OpNotEquals: return Value::Bool(!CalculateEquals(l, r));
    case OpIdentityNotEquals: return Value::Bool(!IdentityEquals(l, r));
    case OpMoreThan:
    case OpLessThan:
    case OpGreaterThanEquals:
    case OpLessThanEquals: return Value::Bool(Relational(l, r, code, ctx));
    // And and or return one of the operands, not a boolean. Both operands are already evaluated
    // when they arrive, so skipping the right one is up to the caller.
    case OpAnd: return jsToBool(l) ? r : l;
    case OpOr: return jsToBool(l) ? l : r;
    case OpNot: return Value::Bool(!jsToBool(l));
    case OpBitAnd:
    case OpBitOr:
    case OpBitXOr:
    case OpLeftShift:
    case OpRightShift:
    case OpRightShiftLogical: return Bitwise(l, r, code, ctx);
    case OpBitNot: return BitNot(l);
    case OpUnaryMinus: return UnaryMinus(l);
    case OpUnaryPlus: return UnaryPlus(l);
    case OpIn: return In(l, r, ctx);
    default: ThrowUnsupported();
  }
}

}  // namespace zarn

namespace zarn {

String* ConcatTexts(String* head, const Value* pieces, size_t n) {
  // The pieces' bytes are found first, so head grows once: one new text for the whole run.
  constexpr size_t kDigits = 32;  // more than any number's text takes
  // Left unwritten until each piece is found (both hold no more than n).
  union Parts {
    // The empty constructor leaves the views unset, which avoids initializing all of them when few
    // pieces are passed.
    Parts() {}
    std::string_view at[kConcatTextsMax];
  } room;
  std::string_view* parts = room.at;
  // The views in parts point into these rows for numbers, so the rows have to live until the final
  // Concat.
  char digits[kConcatTextsMax][kDigits];
  // Keeps the writes to parts and digits within their arrays.
  if (n > kConcatTextsMax) n = kConcatTextsMax;
  for (size_t i = 0; i < n; i++) {
    Value v = pieces[i];
    if (v.IsString()) {
      parts[i] = v.AsString()->view();
      continue;
    }
    // A number's text as ConcatNumber writes it.
    double d = v.AsNumber();
    // The same test as in ConcatNumber, and the two must agree, or a text would depend on whether
    // its pieces were joined singly or as a run.
    if (std::fabs(d) < 9007199254740992.0 && d == static_cast<double>(static_cast<int64_t>(d)) &&
        !(d == 0 && std::signbit(d))) {
      auto r = std::to_chars(digits[i], digits[i] + kDigits, static_cast<int64_t>(d));
      parts[i] = std::string_view(digits[i], static_cast<size_t>(r.ptr - digits[i]));
      continue;
    }
    std::string spelled;
    AppendNumberText(spelled, d);
    if (spelled.size() > kDigits) {
      // Not met in practice; one + after another gives the same text.
      for (size_t k = 0; k < n; k++) {
        head = pieces[k].IsString() ? String::Concat(head, pieces[k].AsString()->view())
                                    : ConcatNumber(head, pieces[k].AsNumber(), true);
      }
      return head;
    }
    // spelled ends with this iteration, so its characters are copied to the row that the view will
    // refer to.
    std::memcpy(digits[i], spelled.data(), spelled.size());
    parts[i] = std::string_view(digits[i], spelled.size());
  }
  return String::Concat(head, parts, n);
}

// No value type takes operators over, so every operator is the default one.
Value jsToCalculate(Value left, Value right, int code, Context* ctx) {
  // Text + text and text + number, the common concatenations, straight away.
  if (code == OpPlus && left.IsString()) {
    if (right.IsString()) return Concat(left.AsString(), right.AsString());
    if (right.IsNumber()) return ConcatNumber(left.AsString(), right.AsNumber(), true);
  }
  // Pairs outside the shortcut take the full path. The shortcut uses the same helpers as
  // CalculatePlus, so both give the same text.
  return DefaultCalculate(left, right, code, ctx);
}

}  // namespace zarn
