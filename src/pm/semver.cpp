/*
 * Turns version text into numbers plus identifier lists and puts the results in order. ParseSemVer
 * walks the text once with a single index that readNumber and readIdents move forward, so each
 * piece starts where the last one ended and any leftover text rejects the whole. CompareSemVer
 * compares the three numbers first and leaves equal ones to comparePre.
 */
#include "pm/semver.h"

#include <charconv>

namespace zarn::pm {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Leaves i after the digits. It fails on an empty run and on a value beyond 64 bits, so
// 99999999999999999999 is refused rather than wrapped.
bool readNumber(std::string_view s, size_t& i, uint64_t& out) {
  size_t start = i;
  while (i < s.size() && isDigit(s[i])) i++;
  if (i == start) return false;
  auto r = std::from_chars(s.data() + start, s.data() + i, out);
  return r.ec == std::errc();
}

// Dot-separated non-empty identifiers up to the end or stop.
bool readIdents(std::string_view s, size_t& i, char stop, std::string& out) {
  size_t start = i;
  // True at the start and after each dot, so an empty list, "a..b" and "a." all fail.
  bool needChar = true;
  while (i < s.size() && s[i] != stop) {
    if (s[i] == '.') {
      if (needChar) return false;
      needChar = true;
    } else if (isIdentChar(s[i])) {
      needChar = false;
    } else {
      return false;
    }
    i++;
  }
  if (needChar) return false;
  out.assign(s.substr(start, i - start));
  return true;
}

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return !s.empty();
}

int comparePre(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  for (;;) {
    size_t da = a.find('.'), db = b.find('.');
    std::string_view ia = a.substr(0, da), ib = b.substr(0, db);
    bool na = allDigits(ia), nb = allDigits(ib);
    int c = 0;
    if (na && nb) {
      // Compare numerically without overflow: drop leading zeros, then length, then text.
      while (ia.size() > 1 && ia[0] == '0') ia.remove_prefix(1);
      while (ib.size() > 1 && ib[0] == '0') ib.remove_prefix(1);
      // "10" and "9" differ in length, so 10 ranks higher, where plain text order would rank it
      // lower.
      c = ia.size() != ib.size() ? (ia.size() < ib.size() ? -1 : 1) : ia.compare(ib);
    } else if (na != nb) {
      c = na ? -1 : 1;  // numeric identifiers sort first
    } else {
      c = ia.compare(ib);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    bool endA = da == std::string_view::npos, endB = db == std::string_view::npos;
    // When the leading identifiers are equal, the shorter list is lower: "alpha" comes before
    // "alpha.1".
    if (endA || endB) return endA == endB ? 0 : (endA ? -1 : 1);
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view text) {
  SemVer v;
  v.text.assign(text);
  size_t i = 0;
  if (i < text.size() && text[i] == 'v') i++;
  if (!readNumber(text, i, v.major)) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    i++;
    if (!readNumber(text, i, v.minor)) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
      i++;
      if (!readNumber(text, i, v.patch)) return std::nullopt;
    }
  }
  if (i < text.size() && text[i] == '-') {
    i++;
    if (!readIdents(text, i, '+', v.pre)) return std::nullopt;
  }
  if (i < text.size() && text[i] == '+') {
    i++;
    if (!readIdents(text, i, '\0', v.build)) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return comparePre(a.pre, b.pre);
}

}  // namespace zarn::pm
