/*
 * Converts bytes to base64 text and back, in either alphabet, appending to the caller's string.
 * Encoding computes the final size first and writes through a pointer; decoding looks bytes up in
 * a compile-time digit table and gathers four 6-bit digits into three bytes. A short last group is
 * handled apart on both sides.
 */
#include "util/base64.h"

#include <array>
#include <cstdint>

namespace zarn::base64 {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr int8_t kNotDigit = -1;

// Byte -> digit value for one alphabet; everything else kNotDigit.
constexpr std::array<int8_t, 256> Digits(const char* alphabet) {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = kNotDigit;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kStandardDigits = Digits(kStandard);
constexpr auto kUrlDigits = Digits(kUrl);

// The bytes of a last group of two or three digits.
void PutTail(std::string& out, uint32_t acc, int n) {
  // Two digits hold 12 bits and yield the top 8; three hold 18 and yield the top 16. For "QQ" acc
  // is 16 * 64 + 16 = 1040, and 1040 >> 4 is 65, the letter A.
  if (n == 2) out.push_back(static_cast<char>(acc >> 4));
  if (n == 3) {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
}

}  // namespace

void EncodeTo(std::string& out, std::string_view in, Options opt) {
  const char* abc = opt.alphabet == Alphabet::Url ? kUrl : kStandard;
  size_t full = in.size() / 3 * 3, rest = in.size() - full;
  size_t at = out.size();
  // Five bytes give full = 3 and rest = 2: 4 characters for the full group, then 4 more with fill
  // or 3 without. The pointer writes below rely on this exact size.
  out.resize(at + full / 3 * 4 + (rest == 0 ? 0 : opt.padded ? 4 : rest + 1));
  char* o = out.data() + at;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (size_t i = 0; i < full; i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *o++ = abc[v >> 18];
    *o++ = abc[(v >> 12) & 63];
    *o++ = abc[(v >> 6) & 63];
    *o++ = abc[v & 63];
  }
  if (rest > 0) {
    // The absent bytes count as zero bits, which complete the last digit.
    uint32_t v = byte(full) << 16 | (rest == 2 ? byte(full + 1) << 8 : 0);
    *o++ = abc[v >> 18];
    *o++ = abc[(v >> 12) & 63];
    if (rest == 2) *o++ = abc[(v >> 6) & 63];
    if (opt.padded) {
      *o++ = '=';
      if (rest == 1) *o++ = '=';
    }
  }
}

std::string Encode(std::string_view in, Options opt) {
  std::string out;
  EncodeTo(out, in, opt);
  return out;
}

bool DecodeTo(std::string& out, std::string_view in, Options opt, Error* err) {
  const auto& digits = opt.alphabet == Alphabet::Url ? kUrlDigits : kStandardDigits;
  auto fail = [&](Error::Kind kind, size_t at) {
    if (err) *err = Error{kind, at};
    return false;
  };
  // The extra 2 covers the bytes of a short last group.
  out.reserve(out.size() + in.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int n = 0;           // digits in the current group
  size_t groupAt = 0;  // offset of the current group's first character
  for (size_t i = 0; i < in.size(); i++) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (opt.skipLineBreaks && (c == '\r' || c == '\n')) continue;
    // Set after line breaks are skipped, so a Truncated error points at a character of the group
    // itself.
    if (n == 0) groupAt = i;
    int8_t d = digits[c];
    if (d != kNotDigit) {
      acc = acc << 6 | static_cast<uint32_t>(d);
      if (++n == 4) {
        out.push_back(static_cast<char>(acc >> 16));
        out.push_back(static_cast<char>(acc >> 8));
        out.push_back(static_cast<char>(acc));
        acc = 0;
        n = 0;
      }
      continue;
    }
    // Fill may only complete a group of two or three digits, and ends the data.
    if (c != '=' || !opt.padded || n < 2) return fail(Error::BadByte, i);
    // Two digits need "==", three need "=".
    int need = 4 - n;
    size_t j = i;
    while (need > 0) {
      if (j < in.size() && in[j] == '=') {
        need--;
        j++;
      } else if (j < in.size() && opt.skipLineBreaks && (in[j] == '\r' || in[j] == '\n')) {
        j++;
      } else if (j == in.size()) {
        return fail(Error::Truncated, groupAt);
      } else {
        return fail(Error::BadByte, j);
      }
    }
    for (; j < in.size(); j++) {
      if (!(opt.skipLineBreaks && (in[j] == '\r' || in[j] == '\n'))) return fail(Error::BadByte, j);
    }
    // The tail is written only once the fill has been checked, so a fault there leaves just the
    // full groups in out.
    PutTail(out, acc, n);
    return true;
  }
  if (n == 0) return true;
  // A single leftover digit has 6 bits, too few for a byte, so it fails even without padding.
  if (opt.padded || n == 1) return fail(Error::Truncated, groupAt);
  PutTail(out, acc, n);
  return true;
}

}  // namespace zarn::base64
