// Number forms, number texts, literal readers and the number methods.
#include "value/number.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "util/startup.h"
#include "value/bigint.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/native.h"
#include "value/protocol.h"

namespace zarn {

namespace {

// Shortest round-trip digits of a finite non-zero |d| and the decimal exponent of the first
// digit: d = 0.d1d2d3... * 10^(exp + 1).
struct Digits {
  // Seventeen significant digits are enough for a double to read back, so the shortest form fits
  // easily. The buffer has no terminator; n is its length.
  char buf[32];
  int n = 0;
  int exp = 0;
};

// Takes the scientific text of |d| apart: the digits go to buf without the point, the exponent to
// exp. 1.5e-7 gives buf 15, n = 2, exp = -7. The sign is dropped, so the caller writes it.
Digits ShortestDigits(double d) {
  Digits r;
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(d), std::chars_format::scientific);
  const char* p = tmp;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') r.buf[r.n++] = *p;
    p++;
  }
  // from_chars takes a leading minus but not a plus, so a plus is stepped over and a minus is left
  // in place.
  if (p < end) std::from_chars(p + (p[1] == '+' ? 2 : 1), end, r.exp);
  return r;
}

// The shortest digits laid out without exponent: 1e21 -> 1000000000000000000000,
// 1.5e-7 -> 0.00000015.
// The shortest text of a d with at most kFewDecimals decimals (prices, halves, tenths)
// without the general digit search: for the first k whose nearest integer n to |d| * 10^k
// reads back as |d| (n / 10^k, both exact, divides correctly rounded as parsing rounds), n's
// digits with the point k places from the end are the fewest that read back as d. Below
// 2^50 units of 10^-k the doubles around d lie closer than a quarter of 10^-k, so n is the
// only k-decimal text that does, and the product's rounding cannot move it off n. False
// (nothing written) otherwise.
constexpr int kFewDecimals = 6;
// 12.5 succeeds at k = 1: n = 125 and 125 / 10 gives 12.5 back. 1.05 fails there, since 10 / 10 is
// not 1.05, and succeeds at k = 2 with n = 105.
bool appendFewDecimals(std::string& out, double d) {
  static constexpr double kScale[kFewDecimals + 1] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  static constexpr uint64_t kUnits[kFewDecimals + 1] = {1, 10, 100, 1000, 10000, 100000, 1000000};
  double a = std::fabs(d);
  for (int k = 1; k <= kFewDecimals; k++) {
    double scaled = a * kScale[k];
    // Written as a negated comparison so that NaN stops here too. A larger k would only make the
    // product larger, so there is no point in going on.
    if (!(scaled < 1125899906842624.0)) return false;  // 2^50
    double n = std::nearbyint(scaled);
    if (n == 0 || n / kScale[k] != a) continue;
    auto units = static_cast<uint64_t>(n);
    // A whole number such as 3 arrives here at k = 1 with n = 30, and would otherwise be written
    // as 3.0.
    if (units % 10 == 0) return false;  // not the fewest decimals: left to the general form
    char buf[40];
    char* end = buf + sizeof buf;
    char* p = end;
    // The digits are written from the end backwards. Exactly k fraction digits are produced, which
    // keeps inner zeros: 105 at k = 2 has frac = 5 and becomes 05.
    uint64_t whole = units / kUnits[k], frac = units % kUnits[k];
    for (int i = 0; i < k; i++, frac /= 10) *--p = static_cast<char>('0' + frac % 10);
    *--p = '.';
    // Runs at least once, so that 0.5 gets its zero before the point.
    do {
      *--p = static_cast<char>('0' + whole % 10);
      whole /= 10;
    } while (whole);
    if (d < 0) *--p = '-';
    out.append(p, static_cast<size_t>(end - p));
    return true;
  }
  return false;
}

// d must be finite, because the digit split would take the letters of a NaN or infinity for
// digits. Callers deal with those values first. The layout then depends on where exp puts the
// point relative to the n digits.
void AppendPlainShortest(std::string& out, double d) {
  // Negative zero does not compare below zero, so the sign test further down would lose its minus.
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  if (appendFewDecimals(out, d)) return;
  Digits g = ShortestDigits(d);
  if (d < 0) out += '-';
  // For 1.5e-7, exp = -7 puts six zeros between the point and the digits 15.
  if (g.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-g.exp - 1), '0');
    out.append(g.buf, g.n);
    return;
  }
  // All digits lie before the point, and zeros fill the rest: 1e21 has n = 1 and exp = 21, so 21
  // zeros follow the 1.
  if (g.exp + 1 >= g.n) {
    out.append(g.buf, g.n);
    out.append(static_cast<size_t>(g.exp + 1 - g.n), '0');
    return;
  }
  // The point falls inside the digits: 12.3456789 has exp = 1, so two digits go before it and
  // seven after.
  out.append(g.buf, g.exp + 1);
  out += '.';
  out.append(g.buf + g.exp + 1, g.n - g.exp - 1);
}

// to_chars writes at least two exponent digits, as in 1e-07. With shortNegativeExponent the
// padding zero of a negative exponent is cut, giving 1e-7, while 1e-10 and 1e+21 stay as they are.
void AppendExponentShortest(std::string& out, double d, bool shortNegativeExponent) {
  char tmp[64];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, d, std::chars_format::scientific);
  std::string_view s(tmp, res.ptr - tmp);
  size_t e = s.find('e');
  if (shortNegativeExponent && e != std::string_view::npos && s[e + 1] == '-' && s[e + 2] == '0') {
    out.append(s.substr(0, e + 2));
    out.append(s.substr(e + 3));
    return;
  }
  out.append(s);
}

// The buffer bounds decimals: a double can have 309 integer digits, plus sign and point. Callers
// ask for little more than 100 decimals, which fits; a higher limit needs a larger buffer, as the
// result code is not checked.
void AppendFixed(std::string& out, double d, int decimals) {
  char tmp[512];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, d, std::chars_format::fixed, decimals);
  out.append(tmp, res.ptr);
}

void AppendScientific(std::string& out, double d, int decimals) {
  char tmp[160];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, d, std::chars_format::scientific, decimals);
  out.append(tmp, res.ptr);
}

// Both a test and a writer: true means the text was appended and the caller is done, false means d
// is finite and out is untouched.
bool AppendNonFinite(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d > 0 ? "Infinity" : "-Infinity";
  } else {
    return false;
  }
  return true;
}

// Integers below 2^53, -0 aside, as their plain digits.
bool AppendSmallInteger(std::string& out, double d) {
  // The magnitude test must come first: it turns away NaN and infinities and keeps the casts to
  // int64_t within range. Negative zero is refused because the integer form has no sign for it.
  if (!(std::fabs(d) < 9007199254740992.0) || d != static_cast<double>(static_cast<int64_t>(d)) ||
      (d == 0 && std::signbit(d))) {
    return false;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
  out.append(buf, r.ptr);
  return true;
}

}  // namespace

// Tries the cheap forms first, then chooses by magnitude: exponent form below 1e-6 and from 1e21,
// exact integer digits for very large values under that, and the shortest plain digits for the
// rest.
void AppendNumberText(std::string& out, double d) {
  // Integers below 2^53 (loop counters, indices, lengths) are their plain digits.
  if (AppendSmallInteger(out, d)) return;
  if (AppendNonFinite(out, d)) return;
  double a = std::fabs(d);
  if (a < 1e-6 || a >= 1e21) {
    // Positive zero was already written as a small integer, so it is negative zero that needs this
    // branch.
    if (d == 0) {
      out += std::signbit(d) ? "-0" : "0";
      return;
    }
    AppendExponentShortest(out, d, false);
    return;
  }
  // An estimate of the digits before the point, from the base-ten logarithm: 12.5 gives 2 and 2e17
  // gives 18.
  int w = static_cast<int>(std::log(a) * 0.4342944819032518) + 1;
  if (w >= 17) {
    AppendFixed(out, d, 0);  // every double this large is an integer: its exact digits
    return;
  }
  AppendPlainShortest(out, d);
}

std::string NumberToString(double d) {
  std::string s;
  AppendNumberText(s, d);
  return s;
}

// Differs from AppendNumberText in three ways: non-finite values become null, small exponents lose
// their padding zero, and large integers keep their shortest digits. So 2^60 is
// 1152921504606847000 here but 1152921504606846976 there.
void AppendJsonNumber(std::string& out, double d) {
  if (AppendSmallInteger(out, d)) return;
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  double a = std::fabs(d);
  // Negative zero must skip the exponent form; AppendPlainShortest writes it as -0.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendExponentShortest(out, d, true);
    return;
  }
  AppendPlainShortest(out, d);
}

std::string NumberPrint(double d) {
  std::string s = "\x1b[33m";
  AppendNumberText(s, d);
  s += "\x1b[0m";
  return s;
}

// The eight bytes of the double, lowest first whatever the byte order of the machine, because
// shifts pick them. 1.0 gives six zero bytes, then F0 and 3F. The result holds zero bytes, so its
// length must be used.
std::string NumberBinary(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  std::string s(8, '\0');
  for (int i = 0; i < 8; i++) s[i] = static_cast<char>(bits >> (8 * i));
  return s;
}

// ---------------------------------------------------------------------------------------
// Number texts.

namespace {

// Just a is lower-cased, so b must be given in lower case.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr double kNaN = __builtin_nan("");

// A decimal floating literal: digits [. digits] [e [sign] digits], at least one mantissa
// digit. Returns the decimal exponent estimate of the value's magnitude through `scale`.
bool IsDecimalLiteral(std::string_view s, long& scale) {
  size_t i = 0, n = s.size();
  long intDigits = 0, leadingFracZeros = 0;
  bool any = false, nonzero = false;
  while (i < n && IsDigit(s[i])) {
    // Leading zeros do not count towards the magnitude: 007.5 has one integer digit.
    if (s[i] != '0' || nonzero) {
      nonzero = true;
      intDigits++;
    }
    i++;
    any = true;
  }
  if (i < n && s[i] == '.') {
    i++;
    while (i < n && IsDigit(s[i])) {
      if (!nonzero) {
        if (s[i] == '0') leadingFracZeros++;
        else nonzero = true;
      }
      i++;
      any = true;
    }
  }
  if (!any) return false;
  long e = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    i++;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= n || !IsDigit(s[i])) return false;
    while (i < n && IsDigit(s[i])) {
      // The exponent stops growing once it reaches 100000000, so a long run of digits cannot
      // overflow a long, yet the value stays far outside the range of a double.
      if (e < 100000000) e = e * 10 + (s[i] - '0');
      i++;
    }
    if (neg) e = -e;
  }
  // For a non-zero value this is the power of ten just above its leading digit: 12e3 gives 2 + 3 =
  // 5, and 0.001e5 gives 5 - 2 = 3, as 100 is 0.1 * 10^3.
  scale = intDigits > 0 ? intDigits + e : e - leadingFracZeros;
  return i == n;
}

// Reads a magnitude without sign; NaN means the text is not a number or is too large. Infinity
// therefore comes from its name alone, never from digits.
double ParseUnsigned(std::string_view s) {
  if (IEquals(s, "inf") || IEquals(s, "infinity")) return HUGE_VAL;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // Hexadecimal float: mantissa digits, optional fraction, a required binary exponent.
    std::string_view m = s.substr(2);
    // The form is checked by hand because from_chars would also accept a hexadecimal mantissa
    // without an exponent. 0x1p4 reads as 16, while 0x10 is refused here.
    size_t i = 0;
    bool any = false;
    while (i < m.size() && IsHexDigit(m[i])) i++, any = true;
    if (i < m.size() && m[i] == '.') {
      i++;
      while (i < m.size() && IsHexDigit(m[i])) i++, any = true;
    }
    if (!any || i >= m.size() || (m[i] != 'p' && m[i] != 'P')) return kNaN;
    i++;
    if (i < m.size() && (m[i] == '+' || m[i] == '-')) i++;
    if (i >= m.size() || !IsDigit(m[i])) return kNaN;
    while (i < m.size() && IsDigit(m[i])) i++;
    if (i != m.size()) return kNaN;
    double d = 0;
    auto r = std::from_chars(m.data(), m.data() + m.size(), d, std::chars_format::hex);
    // from_chars reports too large and too small with the same code, so the sign of the exponent
    // decides between NaN and zero.
    if (r.ec == std::errc::result_out_of_range) {
      size_t p = m.find_first_of("pP");
      return m[p + 1] == '-' ? 0.0 : kNaN;
    }
    if (r.ec != std::errc() || r.ptr != m.data() + m.size()) return kNaN;
    return d;
  }
  long scale = 0;
  if (!IsDecimalLiteral(s, scale)) return kNaN;
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The same code covers both directions here too, and scale tells them apart: 1e400 has scale 401
  // and gives NaN, 1e-400 has scale -399 and gives zero.
  if (r.ec == std::errc::result_out_of_range) return scale > 0 ? kNaN : 0.0;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return kNaN;
  if (std::isinf(d)) return kNaN;
  return d;
}

}  // namespace

// Accepts one optional sign, and the whole text must match: spaces or trailing characters give
// NaN. The sign is applied last, so -0 keeps its sign and -inf works.
double ParseNumberText(std::string_view s) {
  if (s.empty()) return kNaN;
  if (IEquals(s, "nan")) return kNaN;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return kNaN;
  }
  double d = ParseUnsigned(s);
  return neg ? -d : d;
}

// ---------------------------------------------------------------------------------------
// Literal readers.

namespace {

// Lower-cases, drops the base prefix and (when asked) one trailing n, and removes the
// digit-group underscores. False when the digits are not all of the base.
bool LiteralDigits(std::string_view s, char prefix, int base, bool dropSuffix, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // The prefix is optional. Lower-casing beforehand lets 0X and a trailing N match as well.
  if (out.size() >= 2 && out[0] == '0' && out[1] == prefix) out.erase(0, 2);
  if (dropSuffix && !out.empty() && out.back() == 'n') out.pop_back();
  auto isDigit = [base](char c) {
    int v = IsDigit(c) ? c - '0' : (c >= 'a' && c <= 'z') ? c - 'a' + 10 : 99;
    return v < base;
  };
  std::string clean;
  clean.reserve(out.size());
  for (char c : out) {
    if (c == '_') continue;  // the lexer lets underscores stand anywhere after the first digit
    if (!isDigit(c)) return false;
    clean += c;
  }
  out.swap(clean);
  // A prefix with nothing after it, such as 0x, is refused.
  return !out.empty();
}

// The nearest double of a non-negative integer given as digits of base 2, 8 or 16.
double NearestDouble(const std::string& digits, int base) {
  // Goes through hexadecimal so that from_chars rounds once from the exact value, however long the
  // literal is. Binary 101 becomes hex 5, then 5.0. The digits must already be checked by
  // LiteralDigits, since the result of mpz_set_str is ignored.
  std::string hex;
  if (base == 16) {
    hex = digits;
  } else {
    mpz_t z;
    mpz_init(z);
    mpz_set_str(z, digits.c_str(), base);
    // GMP asks for two bytes beyond the digit count, for a sign and the terminator; the string is
    // then cut at that terminator.
    size_t n = mpz_sizeinbase(z, 16) + 2;
    hex.resize(n);
    mpz_get_str(hex.data(), 16, z);
    hex.resize(std::strlen(hex.c_str()));
    mpz_clear(z);
  }
  double d = 0;
  auto r = std::from_chars(hex.data(), hex.data() + hex.size(), d, std::chars_format::hex);
  // A non-negative integer can only leave the range upwards, so this is infinity, unlike the NaN
  // of ParseUnsigned.
  if (r.ec == std::errc::result_out_of_range) return HUGE_VAL;
  return d;
}

// Malformed digits yield a NaN value instead of raising, and the BigInt reader below does the
// same.
Value ReadNumberLiteral(std::string_view s, char prefix, int base) {
  std::string digits;
  if (!LiteralDigits(s, prefix, base, false, digits)) return NewNaN();
  return Value::Number(NearestDouble(digits, base));
}

Value ReadBigIntLiteral(std::string_view s, char prefix, int base) {
  std::string digits;
  if (!LiteralDigits(s, prefix, base, true, digits)) return NewNaN();
  BigInt* b = BigInt::Parse(digits, base);
  return b ? Value(b) : NewNaN();
}

}  // namespace

Value hexStrToNumber(std::string_view s) { return ReadNumberLiteral(s, 'x', 16); }
Value octalStrToNumber(std::string_view s) { return ReadNumberLiteral(s, 'o', 8); }
Value binaryStrToNumber(std::string_view s) { return ReadNumberLiteral(s, 'b', 2); }
Value hexStrToBigInt(std::string_view s) { return ReadBigIntLiteral(s, 'x', 16); }
Value octalStrToBigInt(std::string_view s) { return ReadBigIntLiteral(s, 'o', 8); }
Value binaryStrToBigInt(std::string_view s) { return ReadBigIntLiteral(s, 'b', 2); }

Value DecimalStrToNumber(std::string_view s) {
  if (s.find('_') == std::string_view::npos) return NativeToNumber(s);
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean += c;
  }
  return NativeToNumber(std::string_view(clean));
}

Value DecimalStrToBigInt(std::string_view s) {
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') clean += c;
  }
  if (!clean.empty() && (clean.back() == 'n' || clean.back() == 'N')) clean.pop_back();
  // Once underscores and one suffix are gone, nothing but digits may remain, so 1.5n and 1e5n give
  // NaN.
  for (char c : clean) {
    if (!IsDigit(c)) return NewNaN();
  }
  BigInt* b = BigInt::Parse(clean, 10);
  return b ? Value(b) : NewNaN();
}

// ---------------------------------------------------------------------------------------
// Constant payload.

void AppendNumberConstant(std::string& out, double d) {
  // One tag byte, then the number as text. Non-finite values are quoted names; others use the
  // shortest plain digits, which read back as the same double, including -0.
  out += static_cast<char>(ConstNumber);
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    AppendPlainShortest(out, d);
  }
}

// Expects the tag byte to be consumed already and takes all the rest of the payload as the number.
double ReadNumberConstant(ByteSource& payload) {
  std::string_view s = payload.rest();
  if (s == "\"NaN\"") return kNaN;
  if (s == "\"+Inf\"") return HUGE_VAL;
  if (s == "\"-Inf\"") return -HUGE_VAL;
  double d = ParseNumberText(s);
  // A real NaN has returned above, so NaN at this point means unreadable text. The message quotes
  // at most 40 bytes of it.
  if (std::isnan(d)) throw DecodeError{"invalid number constant: " + std::string(s.substr(0, 40))};
  return d;
}

// ---------------------------------------------------------------------------------------
// Methods of numbers.

namespace {

// The argument truncated toward zero when it is a number, else `otherwise`.
int64_t IntArg(Args args, int64_t otherwise) {
  Value a = Arg(args, 0);
  return a.IsNumber() ? TruncInt64(a.AsNumber()) : otherwise;
}

Value NumberToStringMethod(Value self, Args args, Context*) {
  double x = self.AsNumber();
  std::string out;
  // Non-finite values ignore the radix, even an invalid one. An empty out afterwards shows that x
  // is finite and that the argument was missing.
  if (AppendNonFinite(out, x) || args.empty()) {
    if (out.empty()) AppendNumberText(out, x);
    return String::New(out);
  }
  int64_t radix = IntArg(args, 10);
  if (radix == 10) {
    AppendNumberText(out, x);
    return String::New(out);
  }
  // to_chars requires a base from 2 to 36, so this check must precede the conversion.
  if (radix < 2 || radix > 36) {
    Throw(NewError("RangeError", "基数超出范围: " + std::to_string(radix)));
  }
  // Other radixes show the integer part alone: -255.5 in radix 16 is -ff.
  double m = std::floor(std::fabs(x));
  if (x < 0) out += '-';
  // Below 2^63 the cast to int64_t is defined, and even radix 2 needs no more than 63 characters.
  if (m < 9223372036854775808.0) {
    char buf[72];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(m), static_cast<int>(radix));
    out.append(buf, r.ptr);
  } else {
    // Beyond 64 bits: the exact integer value of the double.
    mpz_t z;
    mpz_init_set_d(z, m);
    std::string digits(mpz_sizeinbase(z, static_cast<int>(radix)) + 2, '\0');
    mpz_get_str(digits.data(), static_cast<int>(radix), z);
    digits.resize(std::strlen(digits.c_str()));
    mpz_clear(z);
    out += digits;
  }
  return String::New(out);
}

Value NumberToFixed(Value self, Args args, Context* ctx) {
  int64_t digits = IntArg(args, 0);
  // Checked before x is looked at, so a bad count raises for NaN too. The limit also keeps
  // AppendFixed within its buffer. Rounding works on the exact binary value: 1.005 with two digits
  // gives 1.00.
  if (digits < 0 || digits > 100) Throw(NewRangeError("toFixed() digits参数必须介于0和100之间", ctx));
  double x = self.AsNumber();
  std::string out;
  if (!AppendNonFinite(out, x)) AppendFixed(out, x, static_cast<int>(digits));
  return String::New(out);
}

Value NumberToPrecision(Value self, Args args, Context* ctx) {
  double x = self.AsNumber();
  std::string out;
  if (args.empty()) {
    AppendNumberText(out, x);
    return String::New(out);
  }
  int64_t p = IntArg(args, 0);
  if (p < 0 || p > 100) Throw(NewRangeError("toPrecision() digits参数必须介于0和100之间", ctx));
  if (AppendNonFinite(out, x)) return String::New(out);
  // Zero has no finite logarithm, and casting that result to an integer would be undefined. With p
  // = 3 the text is 0.00.
  if (x == 0) {
    out += "0.";
    if (p > 1) out.append(static_cast<size_t>(p - 1), '0');
    return String::New(out);
  }
  double a = std::fabs(x);
  int64_t e = static_cast<int64_t>(std::log10(a));
  // Scientific form when the integer part has more than p digits or the value is very small:
  // 123456 with p = 2 gives 1.2e+05.
  if (e >= p || e < -4) {
    AppendScientific(out, x, static_cast<int>(p > 0 ? p - 1 : 0));
  } else {
    // Turns significant digits into decimals. 123.456 with p = 4 has e = 2, so k = 1 and the text
    // is 123.5. For 0.05 with p = 2, truncation makes e = -1, so k = 3 and the text is 0.050.
    int64_t k = a >= 1 ? p - e - 1 : p - e;
    AppendFixed(out, x, static_cast<int>(k < 0 ? 0 : k));
  }
  return String::New(out);
}

Value NumberToExponential(Value self, Args args, Context* ctx) {
  double x = self.AsNumber();
  std::string out;
  // Comes before the range check, so NaN and infinities never raise here, unlike in toFixed and
  // toPrecision.
  if (AppendNonFinite(out, x)) return String::New(out);
  // A missing argument means six digits, but one that is not a number counts as 0.
  int64_t digits = args.empty() ? 6 : IntArg(args, 0);
  if (digits < 0 || digits > 100) Throw(NewRangeError("toExponential() digits参数必须介于0和100之间", ctx));
  AppendScientific(out, x, static_cast<int>(digits));
  return String::New(out);
}

PropertyTable* BuildNumberProperties() {
  auto* t = GcNew<PropertyTable>();
  // Must be set before the AddMethod calls, because each one copies the flag into its entry.
  t->methodsKeepNoContext = true;
  t->AddMethod("toString", NumberToStringMethod);
  t->AddMethod("toFixed", NumberToFixed);
  t->AddMethod("toPrecision", NumberToPrecision);
  t->AddMethod("toExponential", NumberToExponential);
  return t;
}

}  // namespace

const PropertyTable* NumberProperties() {
  // A static slot is a root: the collector scans the data segment.
  static PropertyTable* table = BuildNumberProperties();
  return table;
}

// Builds the table during startup; later calls return the same pointer.
ZARN_STARTUP(Values, 5) { NumberProperties(); }

}  // namespace zarn
