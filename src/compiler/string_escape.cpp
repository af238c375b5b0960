/*
 * Decodes double-quoted string literals into their bytes and rewrites single-quoted literals into
 * the double-quoted form that the decoder reads.
 */
#include "compiler/string_escape.h"

#include <cstdint>

namespace zarn {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Example: 0x20AC takes the three-byte branch and gives E2 82 AC. The caller has already ruled out
// surrogates and values above 0x10FFFF.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads exactly n hex digits at s[i]; -1 when they are not there.
int64_t ReadHex(std::string_view s, size_t i, size_t n) {
  // The 64-bit result holds eight hex digits without overflow, so -1 cannot be mistaken for a
  // value.
  if (i + n > s.size()) return -1;
  int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    int d = HexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// Returns false on the first malformed part, and out may then hold the text decoded so far, so
// callers should use it only after true.
bool UnquoteDouble(std::string_view q, std::string* out) {
  out->clear();
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  std::string_view s = q.substr(1, q.size() - 2);
  out->reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      // Copy the run up to the next special character in one go.
      size_t j = i + 1;
      while (j < s.size() && s[j] != '\\' && s[j] != '"' && s[j] != '\n') ++j;
      out->append(s.substr(i, j - i));
      i = j;
      continue;
    }
    // A backslash right before the closing quote has nothing to escape, since that quote was
    // already cut off.
    if (i + 1 >= s.size()) return false;
    char e = s[i + 1];
    // From here i is at the first character after the escape letter, where the digit readers
    // start.
    i += 2;
    switch (e) {
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'v': out->push_back('\v'); break;
      case '\\': out->push_back('\\'); break;
      case '"': out->push_back('"'); break;
      case 'x': {
        int64_t v = ReadHex(s, i, 2);
        if (v < 0) return false;
        out->push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        size_t n = e == 'u' ? 4 : 8;
        int64_t v = ReadHex(s, i, n);
        if (v < 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        AppendUtf8(out, static_cast<uint32_t>(v));
        i += n;
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // An octal escape has exactly three digits, the first of them already in e: \101 runs
        // through 1, 8 and 65, the letter A. \400 reaches 256 and is refused below.
        if (i + 2 > s.size()) return false;
        int v = e - '0';
        for (size_t k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        if (v > 255) return false;
        out->push_back(static_cast<char>(v));
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Expects a whole literal: the last character is dropped without a check, and text not starting
// with a single quote comes back unchanged. For example 'it\'s "x"' becomes "it's \"x\"".
std::string DoubleQuotedForm(std::string_view lit) {
  if (lit.empty() || lit.front() != '\'') return std::string(lit);
  std::string_view inner = lit.size() >= 2 ? lit.substr(1, lit.size() - 2) : std::string_view();
  std::string step;
  step.reserve(inner.size());
  for (size_t i = 0; i < inner.size(); ++i) {
    // UnquoteDouble rejects \' as an unknown escape, so its backslash is removed here.
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '\'') {
      step.push_back('\'');
      ++i;
    } else {
      step.push_back(inner[i]);
    }
  }
  std::string out;
  out.reserve(step.size() + 2);
  out.push_back('"');
  for (char c : step) {
    // A bare double quote would end the new literal early, so it gains a backslash.
    if (c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace zarn
