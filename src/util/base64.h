// Base64 in the standard and the URL-safe alphabet: one encoder, one strict decoder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn::base64 {

enum class Alphabet { Standard, Url };

struct Options {
  Alphabet alphabet = Alphabet::Standard;
  bool padded = true;          // encode: write '=' fill; decode: require it
  bool skipLineBreaks = false;  // decode: CR and LF anywhere are ignored (MIME and PEM text)
};

// Appends the encoding of `in` to `out`.
void EncodeTo(std::string& out, std::string_view in, Options opt = {});
std::string Encode(std::string_view in, Options opt = {});

// Why a decode failed. `at` is the offset in the input of the first byte that cannot be
// there (a character outside the alphabet, misplaced or surplus fill, anything after the
// fill), or for Truncated the offset where the unfinished last group starts.
struct Error {
  enum Kind { None, BadByte, Truncated } kind = None;
  size_t at = 0;
};

// Strict decoding: only the chosen alphabet's characters, fill exactly where the last group
// needs it (or none at all when `padded` is off), nothing after it. Appends to `out`; on
// failure `out` holds what was decoded before the fault and the fault is in `err`.
bool DecodeTo(std::string& out, std::string_view in, Options opt = {}, Error* err = nullptr);

}  // namespace zarn::base64
