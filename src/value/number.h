#pragma once
// Numbers: text, JSON, console and constant forms, the readers of numeric literals and of
// number texts, and the method table of numbers. Numbers are immediates (value.h).
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "value/constant.h"
#include "value/value.h"

namespace zarn {

struct PropertyTable;

// The text form (also in json.h as NumberToString): Infinity, -Infinity, NaN; exponent form
// with the shortest digits below 1e-6 or from 1e21 on (1e-07, 1.5e+21); the exact integer
// from 1e16 on; otherwise the shortest plain digits (0.1, -2.25, 100000000000000000000).
void AppendNumberText(std::string& out, double d);
// The console form: the text in yellow.
std::string NumberPrint(double d);
// The 8 bytes of the IEEE 754 value, least significant first.
std::string NumberBinary(double d);

// A number text as native code and string conversion read it: the whole text must be a
// decimal floating literal, Inf/Infinity (any case, optional sign), NaN (any case) or a
// hexadecimal float with a binary exponent. Anything else, and overflow, gives NaN.
double ParseNumberText(std::string_view s);

// Native numbers and texts as script numbers.
inline Value NativeToNumber(double d) { return Value::Number(d); }
template <class T>
  requires(std::integral<T> || std::floating_point<T>) && (!std::same_as<T, bool>)
inline Value NativeToNumber(T v) { return Value::Number(static_cast<double>(v)); }
inline Value NativeToNumber(std::string_view s) { return Value::Number(ParseNumberText(s)); }
inline Value NativeToNumber(const char* s) { return NativeToNumber(std::string_view(s)); }
inline Value NativeToNumber(const std::string& s) { return NativeToNumber(std::string_view(s)); }

// True only for a number holding NaN.
inline bool IsNaN(Value v) { return v.IsNumber() && v.AsNumber() != v.AsNumber(); }
inline Value NewNaN() { return Value::Number(__builtin_nan("")); }

// Readers of the literal texts the lexer accepts ("0xFF", "0o17", "0b101", "1_000"; the
// big-integer forms without or with the suffix n). Digit-group underscores are dropped.
// Number readers give the nearest double of the whole literal; big-integer readers a BigInt
// in full precision. A text that is no literal of the base gives NaN.
Value hexStrToNumber(std::string_view s);
Value octalStrToNumber(std::string_view s);
Value binaryStrToNumber(std::string_view s);
Value hexStrToBigInt(std::string_view s);
Value octalStrToBigInt(std::string_view s);
Value binaryStrToBigInt(std::string_view s);
// Decimal literals of source text (underscores dropped; the number as ParseNumberText, the
// big integer with or without its n; NaN for a text that is no such literal).
Value DecimalStrToNumber(std::string_view s);
Value DecimalStrToBigInt(std::string_view s);

// The method table of numbers: toString, toFixed, toPrecision, toExponential.
const PropertyTable* NumberProperties();

// The number constant of compiled code: the code byte 5 and the shortest plain decimal text
// ("NaN", "+Inf", "-Inf" in double quotes for the non-finite values). The reader takes the
// payload after the code byte and throws DecodeError for a text that does not read.
void AppendNumberConstant(std::string& out, double d);
double ReadNumberConstant(ByteSource& payload);

}  // namespace zarn
