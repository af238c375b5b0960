// The constant dispatcher: immediates are written and read here; constant cells write
// themselves (MarshalBin; strings directly, the commonest case) and are read by the reader
// their type registered at start-up (strings fall back to a plain copy).
#include "value/constant.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>

#include "value/cell.h"
#include "value/string.h"

namespace zarn {

namespace {

constexpr std::string_view kNotConstant = "未实现CodeCompiler接口";

// The array is a function-local static, so it exists even when a type registers during the static
// initialisation of another source file. A uint8_t index cannot leave the 256 slots.
std::atomic<ConstantReader>& ReaderSlot(uint8_t code) {
  static std::atomic<ConstantReader> readers[256];
  return readers[code];
}

}  // namespace

void RegisterConstantReader(uint8_t code, ConstantReader r) {
  // The release store pairs with the acquire loads, so a thread that sees the reader also sees
  // what was set up before it was registered.
  ReaderSlot(code).store(r, std::memory_order_release);
}

ConstantReader FindConstantReader(uint8_t code) { return ReaderSlot(code).load(std::memory_order_acquire); }

void AppendConstantNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  if (d == 0) {
    out += std::signbit(d) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits in scientific form, then laid out in plain notation.
  char buf[64];
  // 64 bytes are ample, as the shortest scientific form of a double needs at most 24 characters,
  // so the result code is not checked.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // std::from_chars accepts a minus sign but no plus sign, so the '+' in "e+02" is skipped by
  // hand.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // Value = 0.digits * 10^(exp+1): the decimal point goes after `point` digits.
  int point = exp + 1;
  if (neg) out.push_back('-');
  int n = static_cast<int>(digits.size());
  // Three layouts follow. 1.2e-04 has digits "12" and point -3, giving "0." + "000" + "12". 1e+21
  // has point 22, giving "1" and 21 zeros. 1.2345e+02 has point 3, giving "123.45".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point), std::string::npos);
  }
}

bool ParseConstantNumber(std::string_view text, double* d) {
  if (text == "\"NaN\"") {
    *d = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (text == "\"+Inf\"") {
    *d = std::numeric_limits<double>::infinity();
    return true;
  }
  if (text == "\"-Inf\"") {
    *d = -std::numeric_limits<double>::infinity();
    return true;
  }
  std::string_view t = text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // At most one leading plus is dropped; a second sign after it, as in "+-5", is refused here
  // because from_chars would accept the minus.
  if (t.empty() || (t.size() != text.size() && (t.front() == '+' || t.front() == '-'))) return false;
  // Parsing goes into a local so that *d stays untouched on failure. Trailing characters and
  // values out of range, such as "1e999", both fail.
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return false;
  *d = v;
  return true;
}

// No length is written, so whoever stores the constant must record where it ends. On an
// unsupported value the exception leaves `out` as it was.
void MarshalConstant(Value v, std::string& out) {
  if (v.IsBool()) {
    PutU8(out, ConstBoolean);
    PutU8(out, v.AsBool() ? 1 : 0);
  } else if (v.IsNull()) {
    PutU8(out, ConstNull);
  } else if (v.IsUndefined()) {
    PutU8(out, ConstUndefined);
  } else if (v.IsNumber()) {
    PutU8(out, ConstNumber);
    AppendConstantNumber(out, v.AsNumber());
  } else if (v.IsString()) {
    PutU8(out, ConstString);
    out += v.AsString()->view();
  } else if (v.IsCell() && v.AsCell()->Has(CapConstant)) {
    size_t before = out.size();
    v.AsCell()->MarshalBin(out);
    // MarshalBin writes its own code byte, so no growth means the type set CapConstant but kept
    // the empty default.
    if (out.size() == before) throw EncodeError{std::string(kNotConstant)};
  } else {
    throw EncodeError{std::string(kNotConstant)};
  }
}

// The source must cover exactly one constant, because number, string and unknown payloads run to
// its end. An empty source throws at the code byte.
Value UnmarshalConstant(ByteSource& in) {
  uint8_t code = in.u8();
  switch (code) {
    case ConstBoolean:
      // Only the byte 1 means true; any other value reads as false.
      return Value::Bool(in.u8() == 1);
    case ConstNull:
      // The rest is consumed although null has no payload, which leaves the source at its end.
      in.rest();
      return Value::Null();
    case ConstNumber: {
      double d = 0;
      // A text that does not read leaves the number 0.
      ParseConstantNumber(in.rest(), &d);
      return Value::Number(d);
    }
    case ConstString: {
      ConstantReader r = ReaderSlot(code).load(std::memory_order_acquire);
      return r ? r(in) : String::New(in.rest());
    }
    case ConstBigInt:
    case ConstRegExp:
    case ConstBuffer: {
      ConstantReader r = ReaderSlot(code).load(std::memory_order_acquire);
      // Unlike strings, these types have no fallback here, so a missing registration is an error
      // and not undefined.
      if (!r) throw DecodeError{"常量类型未注册:" + std::to_string(code)};
      return r(in);
    }
    default:
      // Undefined and every unknown code.
      in.rest();
      return Value::Undefined();
  }
}

}  // namespace zarn
