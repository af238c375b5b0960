// Every operator code crossed with the operand kinds.
#include <cmath>

#include "helpers.h"
#include "value/array.h"
#include "value/buffer.h"
#include "value/calculate.h"
#include "value/convert.h"
#include "value/native.h"
#include "value/number.h"
#include "value/object.h"

namespace zarn::testing {
namespace {

// Runs DefaultCalculate over operator codes and operand kinds and compares each outcome as text.
// RunCases writes a result through Describe, as in "n:3" or "s:ab", and uses the raised error's
// text if there was one, so values and errors can share a table. Rows that need the number form of
// strings, or arrays, sit in a test that first asks whether those are ready. The final test
// crosses a whole range of codes with many operands and checks relations between results instead
// of exact values.
constexpr const char* kMix = "TypeError: BigInt不能和其他类型混合计算,请使用显式转换";

Value U() { return Value::Undefined(); }
Value N() { return Value::Null(); }
Value B(bool b) { return Value::Bool(b); }

struct Case {
  int code;
  // Unary operators leave r as the empty Value.
  Value l, r;
  const char* out;  // Describe() of the result, or the raised "Name: message"
};

// If the calculation raises, got stays empty and the error text is compared instead; a row
// expecting a value then fails and shows the error. The operator and both operands are printed
// because the rows have no labels.
void RunCases(const std::vector<Case>& cases) {
  for (auto& c : cases) {
    std::string got;
    std::string err = Raised([&] { got = Describe(DefaultCalculate(c.l, c.r, c.code, nullptr)); });
    EXPECT_EQ(err.empty() ? got : err, c.out)
        << OperateSymbol(c.code) << " (" << Describe(c.l) << ", " << Describe(c.r) << ")";
  }
}

// Text on either side makes plus a concatenation, and an object counts as text, so 1 + object is
// "1[object object]". With a big integer the sides are not equal: on the left it accepts a number
// and cuts off the fraction, so 1 + 2.7 is 3 and 1 + -2.7 is -1, but a number on the left of one
// raises, as does text on either side.
TEST(Operators, PlusAcrossKinds) {
  Object* o = NewObject();
  RunCases({
      {OpPlus, Num(1), Num(2), "n:3"},
      {OpPlus, Num(1), B(true), "n:2"},
      {OpPlus, Num(1), N(), "n:1"},
      {OpPlus, Num(1), U(), "n:NaN"},
      {OpPlus, B(true), B(true), "n:2"},
      {OpPlus, N(), U(), "n:NaN"},
      {OpPlus, Str("a"), N(), "s:anull"},
      {OpPlus, Str("a"), U(), "s:aundefined"},
      {OpPlus, Str("a"), Str("b"), "s:ab"},
      {OpPlus, Str(""), Str("b"), "s:b"},
      {OpPlus, Num(1), Str("2"), "s:12"},
      {OpPlus, Str("x"), Num(0.5), "s:x0.5"},
      {OpPlus, B(false), Str("!"), "s:false!"},
      {OpPlus, o, Num(1), "s:[object object]1"},
      {OpPlus, Num(1), o, "s:1[object object]"},
      {OpPlus, Big("1"), Big("2"), "big:3"},
      {OpPlus, Big("1"), Num(2), "big:3"},
      {OpPlus, Big("1"), Num(2.7), "big:3"},
      {OpPlus, Big("1"), Num(-2.7), "big:-1"},
      {OpPlus, Num(2), Big("1"), kMix},
      {OpPlus, Big("1"), Str("a"), kMix},
      {OpPlus, Str("a"), Big("1"), kMix},
      {OpPlus, Big("1"), U(), kMix},
      {OpMinus, Big("1"), Num(3), "big:-2"},
      {OpMinus, Num(3), Big("1"), kMix},
  });
}

// The two remainders follow different rules. For numbers the sign comes from the left operand, so
// -7 % 2 is -1. For big integers the remainder is not negative and the quotient is chosen to fit:
// -10 / 3 gives -4 with remainder 2, since -4 * 3 + 2 is -10, and 7 / -2 gives -3 with remainder
// 1.
TEST(Operators, Arithmetic) {
  Object* o = NewObject();
  Value fn = NewNativeFunction("f", [](Args, Context*) { return Value::Undefined(); });
  // Big integer powers have edge rows of their own: a negative exponent gives 1, and an exponent
  // too large to compute raises for base 2 but is still answered for -1, where an odd exponent
  // gives -1. Unlike plus and minus, multiply and power refuse a number to the right of a big
  // integer.
  RunCases({
      {OpMinus, Num(5), Num(2), "n:3"},
      {OpMinus, Num(5), o, "n:NaN"},
      {OpMinus, fn, Num(1), "n:NaN"},
      {OpMinus, Num(5), N(), "n:5"},
      {OpMinus, Num(5), B(true), "n:4"},
      {OpMinus, Num(5), U(), "n:NaN"},
      {OpMultiply, Num(6), Num(2), "n:12"},
      {OpMultiply, o, o, "n:NaN"},
      {OpDivide, Num(1), Num(0), "n:Infinity"},
      {OpDivide, Num(-1), Num(0), "n:-Infinity"},
      {OpDivide, Num(0), Num(0), "n:NaN"},
      {OpModules, Num(7), Num(-2), "n:1"},
      {OpModules, Num(-7), Num(2), "n:-1"},
      {OpModules, Num(5.5), Num(2), "n:1.5"},
      {OpPower, Num(2), Num(10), "n:1024"},
      {OpPower, Num(std::nan("")), Num(0), "n:1"},
      {OpPower, Num(1), Num(std::nan("")), "n:1"},
      {OpPower, Num(-1), Num(HUGE_VAL), "n:1"},
      {OpMultiply, Big("1"), Num(2), kMix},
      {OpMultiply, Big("123456789123456789"), Big("987654321987654321"), "big:121932631356500531347203169112635269"},
      {OpDivide, Big("10"), Big("3"), "big:3"},
      {OpDivide, Big("-10"), Big("3"), "big:-4"},
      {OpModules, Big("-10"), Big("3"), "big:2"},
      {OpDivide, Big("-7"), Big("2"), "big:-4"},
      {OpModules, Big("-7"), Big("2"), "big:1"},
      {OpDivide, Big("7"), Big("-2"), "big:-3"},
      {OpModules, Big("7"), Big("-2"), "big:1"},
      {OpDivide, Big("1"), Big("0"), "RangeError: Division by zero"},
      {OpModules, Big("1"), Big("0"), "RangeError: Division by zero"},
      {OpPower, Big("2"), Big("-1"), "big:1"},
      {OpPower, Big("2"), Big("0"), "big:1"},
      {OpPower, Big("2"), Big("100"), "big:1267650600228229401496703205376"},
      {OpPower, Big("-1"), Big("99999999999999999999999"), "big:-1"},
      {OpPower, Big("2"), Big("99999999999999999999999"), "RangeError: BigInt超出范围"},
      {OpPower, Big("1"), Num(1), kMix},
  });
}

TEST(Operators, Equality) {
  // Both objects are empty and have the same text, so the rows comparing them show that two
  // objects are equal only when they are the same one, even though either equals the string
  // "[object object]".
  Object* a = NewObject();
  Object* b = NewObject();
  double nan = std::nan("");
  // Loose equality falls back to text in places: null equals "null" but not 0. It also lets the
  // big integer 5 equal the number 5 and the string "5", which the identity operators reject. NaN
  // is unequal to itself under both, and 0 is identical to -0.
  RunCases({
      {OpEquals, N(), U(), "b:true"},
      {OpEquals, U(), N(), "b:true"},
      {OpEquals, N(), N(), "b:true"},
      {OpEquals, U(), U(), "b:true"},
      {OpEquals, Num(nan), Num(nan), "b:false"},
      {OpEquals, B(false), Num(0), "b:true"},
      {OpEquals, N(), Num(0), "b:false"},
      {OpEquals, N(), Str("null"), "b:true"},
      {OpEquals, a, Str("[object object]"), "b:true"},
      {OpEquals, a, a, "b:true"},
      {OpEquals, a, b, "b:false"},
      {OpEquals, a, N(), "b:false"},
      {OpEquals, Big("5"), Num(5), "b:true"},
      {OpEquals, Big("5"), Str("5"), "b:true"},
      {OpEquals, Big("5"), Big("5"), "b:true"},
      {OpEquals, Str("a"), Str("a"), "b:true"},
      {OpEquals, Str("a"), Str("b"), "b:false"},
      {OpNotEquals, Str("a"), Str("b"), "b:true"},
      {OpNotEquals, Num(nan), Num(nan), "b:true"},
      {OpIdentityEquals, Num(0), Num(-0.0), "b:true"},
      {OpIdentityEquals, Str("1"), Num(1), "b:false"},
      {OpIdentityEquals, Num(nan), Num(nan), "b:false"},
      {OpIdentityEquals, Str("ab"), Str("ab"), "b:true"},
      {OpIdentityEquals, Big("7"), Big("7"), "b:true"},
      {OpIdentityEquals, Big("7"), Num(7), "b:false"},
      {OpIdentityEquals, a, a, "b:true"},
      {OpIdentityEquals, a, b, "b:false"},
      {OpIdentityEquals, N(), N(), "b:true"},
      {OpIdentityEquals, N(), U(), "b:false"},
      {OpIdentityEquals, B(true), B(true), "b:true"},
      {OpIdentityNotEquals, Str("1"), Num(1), "b:true"},
  });
}

// Two strings compare by their bytes: "10" is below "9" because '1' sorts before '9', and a
// two-byte character starting with c3 sorts after "z". An operand that becomes NaN makes the
// comparison false, so undefined is neither below 1 nor at least 1; >= therefore cannot be
// computed as the negation of <. A big integer against a number raises here, although equality
// accepts that pair.
TEST(Operators, Relational) {
  RunCases({
      {OpMoreThan, Str("b"), Str("a"), "b:true"},
      {OpLessThan, Str("10"), Str("9"), "b:true"},
      {OpLessThan, Str("ab"), Str("abc"), "b:true"},
      {OpLessThan, Str("\xc3\xa9"), Str("z"), "b:false"},
      {OpLessThan, U(), Num(1), "b:false"},
      {OpGreaterThanEquals, U(), Num(1), "b:false"},
      {OpLessThan, N(), Num(1), "b:true"},
      {OpLessThanEquals, Num(1), Num(1), "b:true"},
      {OpGreaterThanEquals, B(true), Num(1), "b:true"},
      {OpLessThan, Num(std::nan("")), Num(1), "b:false"},
      {OpLessThan, Big("1"), Big("2"), "b:true"},
      {OpMoreThan, Big("-1"), Big("-2"), "b:true"},
      {OpLessThan, Big("1"), Num(2), kMix},
      {OpLessThan, Num(1), Big("2"), kMix},
      {OpLessThan, NewObject(), Num(1), "b:false"},
  });
}

// And and Or return one of their operands and not a boolean: 0 && "x" is 0, 1 && "x" is "x", and
// an object on the left of Or comes back as the same cell. Not gives a boolean.
TEST(Operators, LogicalAndNot) {
  Object* o = NewObject();
  RunCases({
      {OpAnd, Num(0), Str("x"), "n:0"},
      {OpAnd, Num(1), Str("x"), "s:x"},
      {OpAnd, o, Num(2), "n:2"},
      {OpOr, Num(0), Str("x"), "s:x"},
      {OpOr, Str("y"), Str("x"), "s:y"},
      {OpOr, o, Num(2), "cell:object"},
      {OpNot, o, Value(), "b:false"},
      {OpNot, Str(""), Value(), "b:true"},
      {OpNot, Num(std::nan("")), Value(), "b:true"},
      {OpNot, Big("0"), Value(), "b:true"},
      {OpNot, N(), Value(), "b:true"},
  });
}

// And keeps more than 32 bits: 1099511627777 & 1099511627776 stays 1099511627776. Or cuts to the
// low 32 bits and reads them as signed, so 4294967301 | 0 is 5 and 2147483648 | 0 is -2147483648.
// NaN and undefined count as 0, which makes ~undefined -1, but ~object is 0.
TEST(Operators, Bitwise) {
  Object* o = NewObject();
  double nan = std::nan("");
  // Shift counts are treated differently by each operator. Left shift does not wrap at 32, so 1 <<
  // 32 is 0, yet a count of -1 acts like 31. The logical right shift does wrap: 8 >>> 33 shifts by
  // 1 and gives 4. For big integers both right shifts round down, -7 by 1 giving -4, and a
  // negative count leaves only the sign, 0 or -1; a negative left count raises unless the value is
  // 0.
  RunCases({
      {OpBitAnd, Num(6), Num(3), "n:2"},
      {OpBitAnd, o, Num(1), "n:0"},
      {OpBitAnd, Num(1099511627776.0 + 1), Num(1099511627776.0), "n:1099511627776"},
      {OpBitAnd, U(), Num(-1), "n:0"},
      {OpBitOr, Num(5), U(), "n:5"},
      {OpBitOr, U(), U(), "n:0"},
      {OpBitXOr, Num(nan), Num(3), "n:3"},
      {OpBitOr, Num(4294967296.0 + 5), Num(0), "n:5"},
      {OpBitOr, Num(2147483648.0), Num(0), "n:-2147483648"},
      {OpBitXOr, Num(5), Num(1), "n:4"},
      {OpBitNot, U(), Value(), "n:-1"},
      {OpBitNot, Num(nan), Value(), "n:-1"},
      {OpBitNot, Num(5), Value(), "n:-6"},
      {OpBitNot, Big("5"), Value(), "big:-6"},
      {OpBitNot, o, Value(), "n:0"},
      {OpLeftShift, Num(1), Num(32), "n:0"},
      {OpLeftShift, Num(1), Num(31), "n:-2147483648"},
      {OpLeftShift, Num(3), Num(2), "n:12"},
      {OpLeftShift, Num(1), Num(-1), "n:-2147483648"},
      {OpLeftShift, Num(1), Num(nan), "n:1"},
      {OpRightShift, Num(-1), Num(100), "n:-1"},
      {OpRightShift, Num(-8), Num(1), "n:-4"},
      {OpRightShift, Num(-1), Num(40), "n:-1"},
      {OpRightShift, U(), Num(1), "n:0"},
      {OpRightShift, Num(16), Num(nan), "n:16"},
      {OpRightShiftLogical, Num(-1), Num(0), "n:4294967295"},
      {OpRightShiftLogical, Num(8), Num(33), "n:4"},
      {OpRightShiftLogical, Num(1), Num(33), "n:0"},
      {OpRightShiftLogical, Num(8), Num(nan), "n:8"},
      {OpRightShiftLogical, o, Num(1), "n:0"},
      {OpBitAnd, Big("12"), Big("10"), "big:8"},
      {OpBitAnd, Big("-1"), Big("255"), "big:255"},
      {OpBitOr, Big("12"), Big("3"), "big:15"},
      {OpBitXOr, Big("-1"), Big("1"), "big:-2"},
      {OpBitAnd, Big("1"), Num(1), kMix},
      {OpBitOr, Num(1), Big("1"), kMix},
      {OpLeftShift, Big("1"), Big("100"), "big:1267650600228229401496703205376"},
      {OpRightShift, Big("-7"), Big("1"), "big:-4"},
      {OpRightShiftLogical, Big("-7"), Big("1"), "big:-4"},
      {OpRightShift, Big("5"), Big("-1"), "big:0"},
      {OpRightShift, Big("-5"), Big("-1"), "big:-1"},
      {OpLeftShift, Big("1"), Big("-1"), "RangeError: BigInt超出范围"},
      {OpLeftShift, Big("0"), Big("-1"), "big:0"},
      {OpLeftShift, Big("1"), Num(1), kMix},
  });
}

// Negating null gives -0, because null first becomes 0; the text form keeps the sign, so the row
// can tell -0 from 0.
TEST(Operators, Unary) {
  RunCases({
      {OpUnaryMinus, Num(3), Value(), "n:-3"},
      {OpUnaryMinus, U(), Value(), "n:NaN"},
      {OpUnaryMinus, N(), Value(), "n:-0"},
      {OpUnaryMinus, B(true), Value(), "n:-1"},
      {OpUnaryMinus, Big("3"), Value(), "big:-3"},
      // Unary plus gives the number form unchanged; a big integer stays as it is.
      {OpUnaryPlus, Num(-3), Value(), "n:-3"},
      {OpUnaryPlus, Num(-0.0), Value(), "n:-0"},
      {OpUnaryPlus, Big("-3"), Value(), "big:-3"},
      {OpUnaryPlus, N(), Value(), "n:0"},
      {OpUnaryPlus, U(), Value(), "n:NaN"},
      {OpUnaryPlus, B(true), Value(), "n:1"},
      {OpUnaryPlus, NewObject(), Value(), "n:NaN"},
  });
}

TEST(Operators, InAndUnsupported) {
  Object* o = NewObject();
  // A property holding undefined counts as absent for the in operator, while y, holding 0, is
  // present, so the test is for undefined and not for truth.
  o->Set(Intern("x"), Value::Undefined());
  o->Set(Intern("y"), Num(0));
  // toString is not found on a plain object, which answers from its own properties alone, although
  // the same name is found on a number in the next test. The bare codes are refused whatever their
  // operands are.
  RunCases({
      {OpIn, Str("x"), o, "b:false"},
      {OpIn, Str("y"), o, "b:true"},
      {OpIn, Str("z"), o, "b:false"},
      {OpIn, Str("toString"), o, "b:false"},
      {34, Num(1), Num(2), "TypeError: 运算符不支持"},
      {35, Num(1), Num(2), "TypeError: 运算符不支持"},
      {9, Num(1), Num(2), "TypeError: 运算符不支持"},
      {39, Str("a"), Num(2), "TypeError: 运算符不支持"},
      {-1, U(), U(), "TypeError: 运算符不支持"},
  });
}

// Rules that rest on other value types' forms (string number form, arrays, method tables).
TEST(Operators, WithOtherForms) {
  // Skips the whole test, since each row below needs text to be read as a number or relies on the
  // forms checked after it.
  if (!StringNumbersReady()) GTEST_SKIP() << "string number form not linked yet";
  RunCases({
      {OpMinus, Num(5), Str("2"), "n:3"},
      {OpMultiply, Str("6"), Str("2"), "n:12"},
      {OpLessThan, Str("10"), Num(9), "b:false"},
      {OpUnaryPlus, Str("-3"), Value(), "n:-3"},
      {OpUnaryMinus, Str("3"), Value(), "n:-3"},
      {OpBitOr, Str("abc"), Num(2), "n:2"},
      {OpBitNot, Str("abc"), Value(), "n:-1"},
      {OpEquals, Str("1"), Num(1), "b:true"},
      {OpEquals, Num(1), Str("1.0"), "b:true"},
      {OpEquals, B(true), Str("1"), "b:true"},
      {OpEquals, Str("x"), Num(1), "b:false"},
      {OpBitOr, Str("3"), B(true), "n:3"},
  });
  // Returns without a skip, so the rows already run above still count as a pass.
  if (!ArraysReady()) return;
  Value arr = NativeListToJs({Num(2)});
  // The one-element array has the text "2", so 1 + [2] joins to "12" and [2] equals the number 2.
  RunCases({
      {OpPlus, Num(1), arr, "s:12"},
      {OpEquals, arr, Num(2), "b:true"},
      {OpEquals, arr, arr, "b:true"},
      {OpIn, Str("length"), Str("abc"), "b:true"},
      {OpIn, Str("toString"), Num(5), "b:true"},
      {OpIn, Str("toFixed"), Num(5), "b:true"},
  });
}

// The fraction is dropped before the range is judged, so 2147483647.9 still fits 32 bits. NaN, the
// infinities and values out of range give the smallest integer of the width: 4294967296 fits 64
// bits but gives INT32_MIN in 32, and 2^63, one past the largest 64-bit value, gives INT64_MIN.
TEST(Operators, IntegerConversions) {
  struct Case {
    double in;
    int64_t i64;
    int32_t i32;
  } cases[] = {
      {2.7, 2, 2},
      {-2.7, -2, -2},
      {std::nan(""), INT64_MIN, INT32_MIN},
      {HUGE_VAL, INT64_MIN, INT32_MIN},
      {-HUGE_VAL, INT64_MIN, INT32_MIN},
      {4294967296.0, 4294967296, INT32_MIN},
      {2147483647.9, 2147483647, 2147483647},
      {-2147483648.9, -2147483648, -2147483647 - 1},
      {9223372036854775808.0, INT64_MIN, INT32_MIN},
  };
  for (auto& c : cases) {
    EXPECT_EQ(ToInt64Bits(c.in), c.i64) << c.in;
    EXPECT_EQ(ToInt32Bits(c.in), c.i32) << c.in;
  }
}

}  // namespace
}  // namespace zarn::testing

namespace zarn::testing {
namespace {

// Every code against every pair of operand kinds: a value or a script error, never a crash
// or the empty reference; comparisons give booleans and the negated codes their negation.
TEST(Operators, EveryCodeEveryKind) {
  Value fn = NewNativeFunction("f", [](Args, Context*) { return Value::Undefined(); });
  Value cls = GcNew<DefaultClass>(Intern("K"), [](Args, Context*) { return Value::Undefined(); });
  // Holds true and false members of several kinds, both zeros, NaN and infinity, and text that
  // does and does not read as a number, so conversions meet their edges. Its 22 values give 484
  // pairs for each code.
  std::vector<Value> kinds = {
      Value::Undefined(), Value::Null(), Value::Bool(true), Value::Bool(false), Num(0), Num(-0.0), Num(2.5),
      Num(std::nan("")), Num(HUGE_VAL), Str(""), Str("7"), Str("abc"), Big("0"), Big("-3"),
      NewObject(), NativeListToJs({Num(1)}), NativeListToJs({}), fn, cls, NewError("Error", "e"),
      NewDefaultObject("thing"), NativeToBuffer("xy"),
  };
  // TypeOf must agree with the type field of the full report for each kind.
  for (Value v : kinds) EXPECT_EQ(TypeOf(v), JsToType(v).Type) << Describe(v);
  // The range takes in codes that are refused, such as 9, 34, 35 and 39, so a script error is an
  // accepted outcome here.
  for (int code = 9; code <= 39; code++) {
    for (Value l : kinds) {
      for (Value r : kinds) {
        // A unary code gets the empty Value whatever r is, as in the tables above.
        Value right = IsUnaryOperate(code) ? Value() : r;
        Value got;
        std::string err = Raised([&] { got = DefaultCalculate(l, right, code, nullptr); });
        std::string where = std::string(OperateName(code)) + " " + Describe(l) + " " + Describe(r);
        if (!err.empty()) {
          // rfind with position 0 matches only at the start, so this asks for the error name as a
          // prefix.
          EXPECT_TRUE(err.rfind("TypeError: ", 0) == 0 || err.rfind("RangeError: ", 0) == 0) << where << ": " << err;
          continue;
        }
        // Must stop the test, because the checks below read got as a boolean.
        ASSERT_FALSE(got.IsEmpty()) << where;
        // Relies on the comparison codes being numbered without a gap between OpEquals and
        // OpLessThanEquals. And and Or are left out because they return an operand.
        if ((code >= OpEquals && code <= OpLessThanEquals) || code == OpNot || code == OpIn) {
          EXPECT_TRUE(got.IsBool()) << where;
        }
        if (code == OpEquals) {
          // The negated operator runs outside Raised, so if equality gives a value for a pair,
          // inequality must not raise for it.
          EXPECT_EQ(got.AsBool(), !DefaultCalculate(l, r, OpNotEquals, nullptr).AsBool()) << where;
        }
        if (code == OpIdentityEquals) {
          EXPECT_EQ(got.AsBool(), !DefaultCalculate(l, r, OpIdentityNotEquals, nullptr).AsBool()) << where;
          if (got.AsBool()) {
            // Identity implies loose equality, but not the reverse: the big integer 5 equals the
            // number 5 without being identical to it.
            EXPECT_TRUE(CalculateEquals(l, r)) << where;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zarn::testing
