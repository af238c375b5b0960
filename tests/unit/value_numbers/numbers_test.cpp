// Number texts, JSON numbers, number parsing, literal readers, the number and big-integer
// methods and the constant payloads.
#include <charconv>
#include <cmath>
#include <vector>

#include "helpers.h"
#include "value/constant.h"
#include "value/json.h"
#include "value/native.h"
#include "value/number.h"

namespace zarn::testing {
namespace {

// Checks the plain text and the JSON text of the same double side by side. Both switch to an
// exponent at 1e21 and below 1e-6, but the plain form pads the exponent to two digits, 1e-07
// against 1e-7. Values that are not finite become null in JSON.
TEST(NumberText, Forms) {
  // The row for 2^60 shows another difference: the plain form writes the integer exactly, while
  // the JSON form writes the shortest round-trip digits and fills up with zeros.
  struct Case {
    double in;
    const char* text;
    const char* json;
  } cases[] = {
      {0.1, "0.1", "0.1"},
      {100, "100", "100"},
      {1e21, "1e+21", "1e+21"},
      {1.5e21, "1.5e+21", "1.5e+21"},
      {1e100, "1e+100", "1e+100"},
      {1e-7, "1e-07", "1e-7"},
      {-1e-7, "-1e-07", "-1e-7"},
      {1.5e-10, "1.5e-10", "1.5e-10"},
      {0.0, "0", "0"},
      {-0.0, "-0", "-0"},
      {0.000001, "0.000001", "0.000001"},
      {1e20, "100000000000000000000", "100000000000000000000"},
      {1152921504606846976.0, "1152921504606846976", "1152921504606847000"},
      {9999999999999998.0, "9999999999999998", "9999999999999998"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {0.5, "0.5", "0.5"},
      {123, "123", "123"},
      {-2.25, "-2.25", "-2.25"},
      {HUGE_VAL, "Infinity", "null"},
      {-HUGE_VAL, "-Infinity", "null"},
      {std::nan(""), "NaN", "null"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(NumberToString(c.in), c.text) << c.text;
    // AppendJsonNumber adds to the end of its target, so each case needs a fresh string.
    std::string j;
    AppendJsonNumber(j, c.in);
    EXPECT_EQ(j, c.json) << c.text;
  }
  EXPECT_EQ(NumberPrint(1.5), "\x1b[33m1.5\x1b[0m");
  // The bits of 1.0 are 0x3FF0000000000000, stored lowest byte first, so F0 3F comes last. The
  // length 8 is needed because the literal begins with NUL bytes.
  EXPECT_EQ(NumberBinary(1.0), std::string("\0\0\0\0\0\0\xf0\x3f", 8));
}

// Numbers with a fractional part between 1e-6 and 1e15 are their shortest round-trip digits
// laid out without exponent, what std::to_chars gives in fixed form: checked for values of a
// few decimals (the short form), values of many, and values around the short form's limits.
TEST(NumberText, FractionsAreShortestFixed) {
  std::vector<double> values;
  for (int i = -3000; i <= 3000; i++) {
    values.push_back(i * 1.5);
    values.push_back(i / 10.0);
    // Multiplying and dividing give different doubles for the same i: 3 * 0.1 prints as
    // 0.30000000000000004 but 3 / 10.0 as 0.3. Using both covers long and short digit strings.
    values.push_back(i * 0.1);
    values.push_back(i / 100.0);
    values.push_back(i * 0.01);
    values.push_back(i / 1000.0);
    values.push_back(i * 0.001 + 0.0005);
    values.push_back(i / 3.0);
    values.push_back(i * 1e-6);
    values.push_back(i * 1.1e-5);
  }
  // A fixed start value makes the pseudo-random sequence the same in every run. It must not be
  // zero, since the shifts and xors below would then yield zero forever.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The shift keeps the top 53 bits, as many as a double's significand holds, so dividing by
    // 2^53 is exact and never reaches 1.
    double unit = static_cast<double>(x >> 11) / 9007199254740992.0;  // [0, 1)
    values.push_back(unit * 1000);
    values.push_back(std::round(unit * 1e9) / 1e4);
    values.push_back(std::round(unit * 1e12) / 1e6);
    values.push_back(std::round(unit * 1e15) / 100);
    // The remainder is cast to int before 5 is subtracted, since an unsigned 0 - 5 would wrap. The
    // exponents run from -5 to 14.
    values.push_back(unit * std::pow(10.0, static_cast<int>(x % 20) - 5));
  }
  for (int k = 1; k <= 7; k++) {
    // Around 2^50 units of 10^-k, where the short form stops.
    double limit = 1125899906842624.0 / std::pow(10.0, k);
    // For k = 1 the limit is 112589990684262.4; the list takes it, its next lower neighbour and
    // values slightly further off on both sides.
    for (double d : {limit, std::nextafter(limit, 0.0), limit - 0.5, limit * 0.999999, limit * 1.000001}) {
      values.push_back(d);
      // Rounding to k decimals again gives a value with few digits right beside the limit, where a
      // wrong choice between the two paths would show.
      values.push_back(std::round(d * std::pow(10.0, k)) / std::pow(10.0, k));
    }
  }
  values.push_back(0.1 + 0.2);
  values.push_back(1e-6 + 1e-12);
  values.push_back(999999999999999.9);
  int checked = 0;
  for (double d : values) {
    double a = std::fabs(d);
    // Whole numbers and magnitudes outside the range are skipped, because the rule under test
    // covers neither; zero falls out here too.
    if (!(a >= 1e-6 && a < 1e15) || d == std::trunc(d)) continue;
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    // to_chars writes no terminating NUL, so the text is built from the range it reports.
    std::string want(buf, r.ptr);
    // A fatal check stops at the first mismatch, which avoids a flood of failures from so many
    // values.
    ASSERT_EQ(NumberToString(d), want) << want;
    std::string j;
    AppendJsonNumber(j, d);
    ASSERT_EQ(j, want) << want;
    checked++;
  }
  // Makes sure the filter has not emptied the test: 60010 values come from the grid, 100000 from
  // the random loop and 73 from the limits and extras.
  EXPECT_GT(checked, 100000);
}

TEST(NumberText, Parse) {
  // Parsing is strict about the whole text: a leading space, trailing letters or an underscore
  // give NaN. Overflow gives NaN but underflow gives 0. A hexadecimal text needs its p exponent,
  // so 0x1.8p3 is 1.5 * 8 = 12 while 0x10 is NaN.
  struct Case {
    const char* in;
    double out;  // NaN expected when isnan
  } cases[] = {
      {"1e3", 1000},    {"  1", NAN},        {"", NAN},           {"Infinity", HUGE_VAL},
      {"-inf", -HUGE_VAL}, {"+INFINITY", HUGE_VAL}, {"nan", NAN},   {"1.5", 1.5},
      {".5", 0.5},      {"5.", 5},           {"-2.5e-3", -0.0025}, {"0x1.8p3", 12},
      {"0x10", NAN},    {"1_000", NAN},      {"1e400", NAN},       {"1e-400", 0},
      {"12px", NAN},    {"+-1", NAN},        {"1e", NAN},          {"0x1p-2000", 0},
      {"-", NAN},       {"e5", NAN},
  };
  for (auto& c : cases) {
    double d = ParseNumberText(c.in);
    // NaN compares unequal to everything, itself included, so it needs its own check.
    if (std::isnan(c.out)) {
      EXPECT_TRUE(std::isnan(d)) << c.in << " gave " << d;
    } else {
      EXPECT_EQ(d, c.out) << c.in;
    }
  }
  // Here an unsigned byte becomes a number, whereas NativeToJs turns the same type into text.
  EXPECT_EQ(Describe(NativeToNumber(uint8_t{200})), "n:200");
  EXPECT_EQ(Describe(NativeToNumber(int64_t{-7})), "n:-7");
  EXPECT_EQ(Describe(NativeToNumber(2.5f)), "n:2.5");
}

TEST(NumberLiterals, Readers) {
  // All the readers share one signature, so a function pointer per row lets a single loop drive
  // them. The big-integer readers also report a bad literal as the number NaN, so their result is
  // not always a big integer.
  struct Case {
    Value (*reader)(std::string_view);
    const char* in;
    const char* out;
  } cases[] = {
      {hexStrToNumber, "0xFF", "n:255"},
      {octalStrToNumber, "0o17", "n:15"},
      {binaryStrToNumber, "0b101", "n:5"},
      {hexStrToNumber, "0xfg", "n:NaN"},
      {octalStrToNumber, "0o8", "n:NaN"},
      {binaryStrToNumber, "0b", "n:NaN"},
      // Underscores between digits are the lexer's; they do not change the value.
      {hexStrToNumber, "0xFF_FF", "n:65535"},
      {binaryStrToNumber, "0b1_0_1", "n:5"},
      {hexStrToNumber, "0xFF__FF_", "n:65535"},
      {octalStrToNumber, "0o1_7", "n:15"},
      {DecimalStrToNumber, "1_000_000", "n:1000000"},
      {DecimalStrToNumber, "1_000.5", "n:1000.5"},
      {DecimalStrToNumber, "1_e1_0", "n:10000000000"},
      {DecimalStrToNumber, "1.5", "n:1.5"},
      {DecimalStrToBigInt, "1_000n", "big:1000"},
      {DecimalStrToBigInt, "123456789012345678901234567890", "big:123456789012345678901234567890"},
      {DecimalStrToBigInt, "1.5n", "n:NaN"},
      // Above 2^63-1: the nearest double, not NaN.
      {hexStrToNumber, "0xFFFFFFFFFFFFFFFF", "n:18446744073709551616"},
      {hexStrToNumber, "0x8000000000000000", "n:9223372036854775808"},
      {octalStrToNumber, "0o1777777777777777777777", "n:18446744073709551616"},
      {binaryStrToNumber, "0b11111111111111111111111111111111111111111111111111111111111111111", "n:36893488147419103232"},
      {hexStrToBigInt, "0xffn", "big:255"},
      {hexStrToBigInt, "0xff", "big:255"},
      {octalStrToBigInt, "0o17n", "big:15"},
      {binaryStrToBigInt, "0b101n", "big:5"},
      {binaryStrToBigInt, "0b1_01n", "big:5"},
      {hexStrToBigInt, "0xFFFFFFFFFFFFFFFFFFFF", "big:1208925819614629174706175"},
      {octalStrToBigInt, "0o9n", "n:NaN"},
  };
  for (auto& c : cases) EXPECT_EQ(Describe(c.reader(c.in)), c.out) << c.in;
  // The nearest double rounds, it does not truncate: 2^53 + 1 is a tie, 2^53 + 3 rounds up.
  EXPECT_EQ(hexStrToNumber("0x20000000000003").AsNumber(), 9007199254740996.0);
}

// Calls a method as the table stores it, with the given receiver and no context. The name must be
// present in the table.
Value CallMethod(const PropertyTable* t, std::string_view name, Value self, std::initializer_list<Value> args) {
  const Property* p = t->Find(Intern(name));
  EXPECT_NE(p, nullptr) << name;
  std::vector<Value> a(args);
  return p->method(self, Args(a.data(), a.size()), nullptr);
}

TEST(NumberMethods, TableOrder) {
  const PropertyTable* t = NumberProperties();
  ASSERT_EQ(t->Size(), 4u);
  const char* keys[] = {"toString", "toFixed", "toPrecision", "toExponential"};
  // Position matters here and not only presence, so registering the methods in another order
  // fails.
  for (size_t i = 0; i < 4; i++) EXPECT_EQ(t->map.KeyAt(i)->view(), keys[i]);
  ASSERT_EQ(BigIntProperties()->Size(), 1u);
  EXPECT_EQ(BigIntProperties()->map.KeyAt(0)->view(), "toString");
}

TEST(NumberMethods, Results) {
  const PropertyTable* t = NumberProperties();
  Value none = Value::Empty();
  // Rounding works on the stored double: 1.005 lies slightly below its written value and gives
  // 1.00, while the exact ties 2.5 and 0.125 go to the even digit, 2 and 0.12. toExponential
  // writes six decimals without an argument but none when the argument is not a number.
  struct Case {
    const char* method;
    double self;
    Value arg;  // empty: no argument
    const char* out;
  } cases[] = {
      {"toString", 255, Num(16), "ff"},
      {"toString", 255, Num(2), "11111111"},
      {"toString", -255.9, Num(16), "-ff"},
      {"toString", -0.5, Num(2), "-0"},
      {"toString", 255, Str("16"), "255"},
      {"toString", 0.5, none, "0.5"},
      {"toString", 1.5, Num(10), "1.5"},
      {"toString", HUGE_VAL, Num(99), "Infinity"},
      {"toString", 18446744073709551616.0, Num(16), "10000000000000000"},
      {"toFixed", 1.005, Num(2), "1.00"},
      {"toFixed", 2.5, Num(0), "2"},
      {"toFixed", 0.125, Num(2), "0.12"},
      {"toFixed", 1.5, none, "2"},
      {"toFixed", std::nan(""), Num(2), "NaN"},
      {"toFixed", 1e21, Num(1), "1000000000000000000000.0"},
      {"toPrecision", 123.456, none, "123.456"},
      {"toPrecision", 0, Num(3), "0.00"},
      {"toPrecision", 0, Num(1), "0."},
      {"toPrecision", 123456, Num(2), "1.2e+05"},
      {"toPrecision", 123.456, Num(4), "123.5"},
      {"toPrecision", -123.456, Num(4), "-123.5"},
      {"toPrecision", 0.05, Num(2), "0.050"},
      {"toPrecision", 0.00005, Num(2), "0.000050"},
      {"toPrecision", 5, Num(0), "5e+00"},
      {"toExponential", 12345, Num(2), "1.23e+04"},
      {"toExponential", 123, none, "1.230000e+02"},
      {"toExponential", 0, Num(2), "0.00e+00"},
      {"toExponential", 123, Str("x"), "1e+02"},
      {"toExponential", -HUGE_VAL, Num(500), "-Infinity"},
  };
  for (auto& c : cases) {
    // A missing argument is passed as an empty list, so the method sees zero arguments rather than
    // one empty value.
    Value r = c.arg.IsEmpty() ? CallMethod(t, c.method, Num(c.self), {}) : CallMethod(t, c.method, Num(c.self), {c.arg});
    EXPECT_EQ(Describe(r), std::string("s:") + c.out) << c.method << "(" << c.self << ")";
  }
}

TEST(NumberMethods, RangeErrors) {
  const PropertyTable* t = NumberProperties();
  struct Case {
    const char* method;
    Value arg;
    const char* error;
  } cases[] = {
      {"toFixed", Num(101), "RangeError: toFixed() digits参数必须介于0和100之间"},
      {"toFixed", Num(-1), "RangeError: toFixed() digits参数必须介于0和100之间"},
      {"toFixed", Num(std::nan("")), "RangeError: toFixed() digits参数必须介于0和100之间"},
      {"toPrecision", Num(101), "RangeError: toPrecision() digits参数必须介于0和100之间"},
      {"toExponential", Num(-1), "RangeError: toExponential() digits参数必须介于0和100之间"},
      {"toString", Num(37), "RangeError: 基数超出范围: 37"},
      {"toString", Num(1), "RangeError: 基数超出范围: 1"},
  };
  for (auto& c : cases) {
    // The receiver 12 is finite, so no early answer for Infinity or NaN can hide the range check.
    EXPECT_EQ(Raised([&] { CallMethod(t, c.method, Num(12), {c.arg}); }), c.error) << c.method;
  }
  // Non-finite receivers answer before the digits check of toExponential only.
  EXPECT_EQ(Raised([&] { CallMethod(t, "toFixed", Num(HUGE_VAL), {Num(101)}); }),
            "RangeError: toFixed() digits参数必须介于0和100之间");
}

TEST(BigIntValue, FormsAndMethods) {
  Value b = Big("-255");
  EXPECT_EQ(Describe(b), "big:-255");
  EXPECT_EQ(AsBigInt(b)->ToString(nullptr)->str(), "-255");
  // A big integer never turns into a number implicitly: even -255, which a double holds exactly,
  // gives NaN.
  EXPECT_TRUE(std::isnan(AsBigInt(b)->ToNumber()));
  EXPECT_TRUE(AsBigInt(b)->ToBool());
  EXPECT_FALSE(AsBigInt(Big("0"))->ToBool());
  EXPECT_EQ(AsBigInt(b)->Print(nullptr), "\x1b[33m-255n\x1b[0m");
  std::string j;
  AsBigInt(Big("10"))->MarshalJSON(j);
  // JSON gets the digits as quoted text, which keeps values beyond a double's precision intact.
  EXPECT_EQ(j, "\"10\"");
  const PropertyTable* t = BigIntProperties();
  EXPECT_EQ(Describe(CallMethod(t, "toString", b, {Num(16)})), "s:-ff");
  EXPECT_EQ(Describe(CallMethod(t, "toString", b, {})), "s:-255");
  EXPECT_EQ(Describe(CallMethod(t, "toString", b, {Str("2")})), "s:-255");
  EXPECT_EQ(Raised([&] { CallMethod(t, "toString", b, {Num(37)}); }), "RangeError: toString() 基数参数必须介于2和36之间");
  EXPECT_EQ(Describe(NativeToBigInt("123N")), "big:123");
  EXPECT_EQ(Describe(NativeToBigInt("+7")), "big:7");
  // The magnitude of INT64_MIN is 2^63, one more than the largest int64_t, so this value cannot be
  // handled by negating it first.
  EXPECT_EQ(Describe(NativeToBigInt(int64_t{INT64_MIN})), "big:-9223372036854775808");
  // Stricter than the literal readers: the underscore that DecimalStrToBigInt accepts is refused
  // here. One trailing n is allowed, but only after digits.
  for (const char* bad : {"12.5", "", "1_000", " 1", "0x10", "n", "-"}) {
    EXPECT_EQ(Raised([&] { NativeToBigInt(bad); }), "RangeError: 无法将非int类型的字符串转换为BigInt") << bad;
  }
  // The range is lopsided: 2^63 - 1 fits, 2^63 does not, and -2^63 does.
  EXPECT_TRUE(AsBigInt(Big("9223372036854775807"))->FitsInt64());
  EXPECT_FALSE(AsBigInt(Big("9223372036854775808"))->FitsInt64());
  EXPECT_TRUE(AsBigInt(Big("-9223372036854775808"))->FitsInt64());
}

TEST(Constants, NumberPayload) {
  for (double d : {0.0, 1.5, -2.25, 1e300, 1e-300, 1e21, 123456789.125, 5e-324, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    std::string out;
    AppendNumberConstant(out, d);
    ASSERT_EQ(static_cast<uint8_t>(out[0]), ConstNumber);
    // The payload is written out without an exponent, so even 1e300 appears with all its digits.
    EXPECT_EQ(out.find('e'), std::string::npos) << out;
    // The first byte is the kind tag, and ReadNumberConstant expects the text after it. The source
    // views into out, which must stay alive while it is read.
    ByteSource src(std::string_view(out).substr(1));
    double back = ReadNumberConstant(src);
    if (std::isnan(d)) {
      EXPECT_TRUE(std::isnan(back));
    } else {
      EXPECT_EQ(back, d) << out;
    }
  }
  std::string nan;
  AppendNumberConstant(nan, std::nan(""));
  EXPECT_EQ(nan.substr(1), "\"NaN\"");
  std::string inf;
  AppendNumberConstant(inf, -HUGE_VAL);
  EXPECT_EQ(inf.substr(1), "\"-Inf\"");
  ByteSource bad(std::string_view("1.2.3"));
  EXPECT_THROW(ReadNumberConstant(bad), DecodeError);
}

TEST(Constants, BigIntPayload) {
  std::string out;
  AsBigInt(Big("-258"))->MarshalBin(out);
  // 258 is 0x0102, so its magnitude is the bytes 01 02, highest first, after the leading tag byte
  // 01.
  EXPECT_EQ(out, std::string("\x01\x01\x02", 3));  // the sign is not written
  std::string zero;
  AsBigInt(Big("0"))->MarshalBin(zero);
  // Zero has no magnitude bytes at all, which leaves the tag alone.
  EXPECT_EQ(zero, std::string("\x01", 1));
  ByteSource src(std::string_view(out).substr(1));
  EXPECT_EQ(Describe(BigInt::FromMagnitude(src.rest())), "big:258");
  std::string big;
  AsBigInt(Big("123456789012345678901234567890"))->MarshalBin(big);
  EXPECT_EQ(Describe(BigInt::FromMagnitude(std::string_view(big).substr(1))), "big:123456789012345678901234567890");
}

}  // namespace
}  // namespace zarn::testing
