#pragma once
// Values as constants of compiled code: each constant is a one-byte code and a payload
// (1 BigInt, 2 Boolean, 3 Null, 4 Undefined, 5 Number, 6 RegExp, 7 String, 8 Buffer).
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "value/value.h"

namespace zarn {

// Decoding compiled bytes failed (truncated or corrupted input). Never a script value.
struct DecodeError {
  std::string message;
};

// Encoding failed: the value or record cannot be written in compiled form. Never a script
// value; the caller reports the text.
struct EncodeError {
  std::string message;
};

// Bounds-checked reader over compiled bytes: reading past the end throws DecodeError
// ("EOF" when nothing is left, "unexpected EOF" when some bytes are left but too few), so
// corrupted files are rejected instead of read out of bounds.
class ByteSource {
 public:
  ByteSource(const void* data, size_t n) : p_(static_cast<const uint8_t*>(data)), n_(n) {}
  explicit ByteSource(std::string_view s) : ByteSource(s.data(), s.size()) {}

  size_t remaining() const { return n_ - pos_; }
  bool eof() const { return pos_ >= n_; }
  size_t position() const { return pos_; }

  uint8_t u8() {
    need(1);
    return p_[pos_++];
  }
  uint16_t u16() {
    need(2);
    uint16_t v = static_cast<uint16_t>((p_[pos_] << 8) | p_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  uint32_t u32() {
    need(4);
    uint32_t v = (uint32_t{p_[pos_]} << 24) | (uint32_t{p_[pos_ + 1]} << 16) |
                 (uint32_t{p_[pos_ + 2]} << 8) | uint32_t{p_[pos_ + 3]};
    pos_ += 4;
    return v;
  }
  uint64_t u64() {
    need(8);
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string_view bytes(size_t n) {
    need(n);
    std::string_view v(reinterpret_cast<const char*>(p_ + pos_), n);
    pos_ += n;
    return v;
  }
  std::string_view rest() { return bytes(remaining()); }
  // A reader over the next n bytes (a length-prefixed field); this reader moves past them.
  ByteSource sub(size_t n) {
    need(n);
    ByteSource s(p_ + pos_, n);
    pos_ += n;
    return s;
  }

 private:
  void need(size_t k) const {
    if (k > n_ - pos_) throw DecodeError{pos_ >= n_ ? "EOF" : "unexpected EOF"};
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Big-endian writers.
inline void PutU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void PutU16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
inline void PutU32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
inline void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}

enum ConstantCode : uint8_t {
  ConstBigInt = 1,
  ConstBoolean = 2,
  ConstNull = 3,
  ConstUndefined = 4,
  ConstNumber = 5,
  ConstRegExp = 6,
  ConstString = 7,
  ConstBuffer = 8,
};

// Reads one payload (the bytes after the code) into a value.
using ConstantReader = Value (*)(ByteSource& payload);
// Each constant cell type registers its reader at start-up.
void RegisterConstantReader(uint8_t code, ConstantReader r);
// The reader registered for a code, or nullptr.
ConstantReader FindConstantReader(uint8_t code);

// Appends code and payload; a value that cannot be a constant throws EncodeError with the
// text "未实现CodeCompiler接口". Booleans, null, undefined, numbers and strings are written
// here; other cells through their MarshalBin.
void MarshalConstant(Value v, std::string& out);
// Reads code and payload (the rest of `in`); an unknown code gives undefined. Throws
// DecodeError for a truncated payload or a known code whose reader is not registered.
Value UnmarshalConstant(ByteSource& in);

// The number text of a constant: "NaN", "+Inf", "-Inf" (with their double quotes), else the
// shortest plain decimal (no exponent) that reads back as the same double; -0 is "-0".
void AppendConstantNumber(std::string& out, double d);
// Reads a number text; false (and *d untouched) when it does not read.
bool ParseConstantNumber(std::string_view text, double* d);

}  // namespace zarn
