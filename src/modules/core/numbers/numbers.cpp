// The member `numbers` of "core".
#include "modules/core/numbers/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "modules/core/core_member.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/string.h"

namespace zarn {

namespace {

// Turns doubles into text and exposes that to scripts, together with two tests and two limits. The
// three formatting functions share Format, which checks the arguments and hands over to
// FormatNumber. There a count of zero or more goes through snprintf, while a negative count builds
// the shortest form from the scientific text of std::to_chars, which supplies both the digits and
// the exponent.
std::string Printf(char format, int precision, double d) {
  char spec[] = {'%', '.', '*', format, 0};
  char small[64];
  int n = std::snprintf(small, sizeof small, spec, precision, d);
  // snprintf returns the full length without the terminator, so a result of 64 is already cut
  // short. The second pass therefore needs n + 1 bytes, and the resize drops the terminator again.
  if (n < static_cast<int>(sizeof small)) return std::string(small, n);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec, precision, d);
  out.resize(n);
  return out;
}

std::string Shortest(double d, std::chars_format f) {
  char buf[400];  // the fixed form of the largest double has 309 digits
  auto r = std::to_chars(buf, buf + sizeof buf, d, f);
  return std::string(buf, r.ptr);
}

// Decimal exponent of the shortest form: the exponent of its scientific notation.
int ShortestExponent(const std::string& sci) {
  // Needs an exponent in the text, so d must be finite. For "1.5e-07" atoi reads "-07" and gives
  // -7.
  size_t e = sci.find('e');
  return std::atoi(sci.c_str() + e + 1);
}

// The shortest digits in fixed notation: past the last significant digit an integer part
// is filled with zeros (not the exact binary expansion).
std::string ShortestFixed(double d) {
  std::string sci = Shortest(d, std::chars_format::scientific);
  int exp = ShortestExponent(sci);
  std::string out;
  size_t i = 0;
  if (sci[0] == '-') {
    out += '-';
    i = 1;
  }
  std::string digits;
  for (; sci[i] != 'e'; i++) {
    if (sci[i] != '.') digits += sci[i];
  }
  // 0.00123 arrives as "1.23e-03": digits "123" and exponent -3 put two zeros after the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  // 1e21 has one digit and intLen 22, so 21 zeros follow. 123.45 has digits "12345" and intLen 3,
  // so the point goes after "123".
  if (digits.size() <= intLen) {
    out += digits;
    out.append(intLen - digits.size(), '0');
  } else {
    out.append(digits, 0, intLen);
    out += '.';
    out.append(digits, intLen, std::string::npos);
  }
  return out;
}

Value Format(Args args, Context* ctx, char format) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  double d = ToFloat64(args[0], ctx);
  int64_t digits = ToInt(args[1], ctx);
  // Only the upper bound is refused; a negative count passes through and selects the shortest
  // form.
  if (digits > kMaxFormatDigits) ThrowError("Error", kArgError, ctx);
  return String::New(FormatNumber(d, format, digits));
}

Value NumToFixed(DefaultFunction*, Args args, Context* ctx) { return Format(args, ctx, 'f'); }
Value NumToPrecision(DefaultFunction*, Args args, Context* ctx) { return Format(args, ctx, 'g'); }
Value NumToExponential(DefaultFunction*, Args args, Context* ctx) { return Format(args, ctx, 'e'); }

// A value that is not a number gives false without conversion. A missing argument raises here,
// whereas isFinite answers false.
Value NumIsNaN(DefaultFunction*, Args args, Context* ctx) {
  if (args.empty()) ThrowError("Error", kArgError, ctx);
  return Value::Bool(args[0].IsNumber() && std::isnan(args[0].AsNumber()));
}

Value NumIsFinite(DefaultFunction*, Args args, Context*) {
  return Value::Bool(!args.empty() && args[0].IsNumber() && std::isfinite(args[0].AsNumber()));
}

DefaultFunction* Fn(const char* name, NativeFn fn) { return GcNew<DefaultFunction>(Intern(name), fn); }

}  // namespace

std::string FormatNumber(double d, char format, int64_t digits) {
  // NaN and the infinities must leave first, since the shortest path searches for an 'e' that
  // their text lacks.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (digits >= 0) {
    int p = static_cast<int>(std::min<int64_t>(digits, kMaxFormatDigits));
    if (format == 'g' && p == 0) p = 1;
    return Printf(format, p, d);
  }
  switch (format) {
    case 'f': return ShortestFixed(d);
    case 'e': return Shortest(d, std::chars_format::scientific);
    default: {
      // General notation with the shortest digits switches to the exponent form at 6.
      std::string sci = Shortest(d, std::chars_format::scientific);
      int exp = ShortestExponent(sci);
      // 123456 (exponent 5) and 0.0001 (exponent -4) stay fixed; 1234567 becomes "1.234567e+06".
      if (exp < -4 || exp >= 6) return sci;
      return ShortestFixed(d);
    }
  }
}

DefaultObject* NewUtilNumber() {
  DefaultObject* n = NewDefaultObject("numbers");
  n->AddProperty("toFixed", Fn("toFixed", NumToFixed));
  n->AddProperty("toPrecision", Fn("toPrecision", NumToPrecision));
  n->AddProperty("toExponential", Fn("toExponential", NumToExponential));
  n->AddProperty("isNaN", Fn("isNaN", NumIsNaN));
  n->AddProperty("isFinite", Fn("isFinite", NumIsFinite));
  n->AddProperty("MAX_VALUE", Value::Number(std::numeric_limits<double>::max()));
  // The smallest positive subnormal, not the most negative double.
  n->AddProperty("MIN_VALUE", Value::Number(std::numeric_limits<double>::denorm_min()));
  return n;
}

ZARN_CORE_MEMBER("numbers", [] { return Value(NewUtilNumber()); });

}  // namespace zarn
