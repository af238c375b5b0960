// Hand-written Qorlan lexer. At each position it takes the longest text that a
// rule of the current mode matches, and among equally long matches the rule
// listed first in the vocabulary; every branch below is written to give the
// same token that rule order would.
#include "syntax/lexer.h"

#include <unicode/uchar.h>

#include <cstring>

namespace zarn::syntax {

namespace {

using u8 = unsigned char;

// Bytes of the UTF-8 sequence starting with lead byte b (the buffer is always
// well-formed, so the lead byte alone tells the length).
inline int CpLen(u8 b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Expects a complete sequence at s, which the constructors ensure by repairing the text first. E2
// 80 A8 gives 0x2000, 0 and 0x28 from its three bytes, together U+2028.
inline char32_t DecodeAt(const u8* s, int* len) {
  u8 b = s[0];
  if (b < 0x80) { *len = 1; return b; }
  if (b < 0xE0) { *len = 2; return (char32_t(b & 0x1F) << 6) | (s[1] & 0x3F); }
  if (b < 0xF0) {
    *len = 3;
    return (char32_t(b & 0x0F) << 12) | (char32_t(s[1] & 0x3F) << 6) | (s[2] & 0x3F);
  }
  *len = 4;
  return (char32_t(b & 0x07) << 18) | (char32_t(s[1] & 0x3F) << 12) |
         (char32_t(s[2] & 0x3F) << 6) | (s[3] & 0x3F);
}

// Length of a well-formed UTF-8 sequence at s (n bytes available), 0 if ill-formed.
inline int ValidSeqLen(const u8* s, size_t n) {
  u8 b = s[0];
  auto cont = [](u8 c) { return (c & 0xC0) == 0x80; };
  if (b < 0x80) return 1;
  // Lead bytes C0 and C1 are left out because they could only spell code points below 0x80, which
  // one byte already covers.
  if (b >= 0xC2 && b <= 0xDF) return (n >= 2 && cont(s[1])) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (n < 3 || !cont(s[1]) || !cont(s[2])) return 0;
    if (b == 0xE0 && s[1] < 0xA0) return 0;  // overlong
    if (b == 0xED && s[1] > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (n < 4 || !cont(s[1]) || !cont(s[2]) || !cont(s[3])) return 0;
    if (b == 0xF0 && s[1] < 0x90) return 0;  // overlong
    if (b == 0xF4 && s[1] > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Offset of the first ill-formed byte, or npos.
size_t FirstInvalidUtf8(std::string_view s) {
  const u8* p = reinterpret_cast<const u8*>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    // Fast path for ASCII: eight bytes are tested at once, and a clear top bit in each means that
    // all are single characters. memcpy is used because p + i may not be aligned for a 64-bit
    // load.
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) { i += 8; continue; }
    }
    int l = ValidSeqLen(p + i, n - i);
    if (l == 0) return i;
    i += l;
  }
  return std::string_view::npos;
}

// Each ill-formed byte reads as U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view s, size_t from) {
  // The part before from is copied unchecked, so from must be an offset that FirstInvalidUtf8
  // returned or another sequence boundary.
  std::string out(s.substr(0, from));
  out.reserve(s.size() + 16);
  const u8* p = reinterpret_cast<const u8*>(s.data());
  size_t n = s.size(), i = from;
  while (i < n) {
    int l = ValidSeqLen(p + i, n - i);
    if (l == 0) {
      // Moves on by one byte only, so a broken sequence can give several replacements: E2 80 41
      // becomes two U+FFFD and "A". Each replacement takes three bytes, so later token offsets
      // refer to the repaired text, not to the input.
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(s.data() + i, l);
      i += l;
    }
  }
  return out;
}

inline bool IsDigit(u8 c) { return c >= '0' && c <= '9'; }
// Setting bit 0x20 folds ASCII capitals to small letters, 'A' (0x41) to 'a' (0x61), so one range
// test covers both cases.
inline bool IsHex(u8 c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
inline bool IsHexDigitFrag(u8 c) { return IsHex(c) || c == '_'; }  // the grammar's HexDigit takes '_'

// ASCII character classes, one table lookup on the hot path.
enum : u8 { kIdStart = 1, kIdPart = 2 };
struct AsciiTable {
  u8 v[256] = {};  // bytes from 0x80 up stay 0: those go the slow way
  constexpr AsciiTable() {
    for (int c = 'a'; c <= 'z'; ++c) v[c] = kIdStart | kIdPart;
    for (int c = 'A'; c <= 'Z'; ++c) v[c] = kIdStart | kIdPart;
    v[int('$')] = v[int('_')] = kIdStart | kIdPart;
    for (int c = '0'; c <= '9'; ++c) v[c] = kIdPart;
  }
};
constexpr AsciiTable kAscii;

// Goes by Unicode general category and takes letters only; letter-like numbers such as the Roman
// numeral signs at U+2160 are not included.
inline bool IsLetter(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

// Characters that may continue a name but not begin it: the two zero-width joiners, non-spacing
// marks, decimal digits and connecting punctuation. Callers test IsLetter separately.
inline bool IsIdPartExtra(char32_t c) {
  if (c == 0x200C || c == 0x200D) return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_NON_SPACING_MARK: case U_DECIMAL_DIGIT_NUMBER: case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// A word with strictOnly set is an ordinary identifier outside strict code, so "package" can still
// name a variable there.
struct Word {
  std::string_view text;
  int type;
  bool strictOnly;
};

// Keyword and literal words by first letter; a word matches only as a whole identifier.
int WordType(std::string_view w, bool strict) {
  static constexpr Word kA[] = {{"as", tok::As, false}, {"async", tok::Async, false},
                                {"await", tok::Await, false}};
  static constexpr Word kB[] = {{"break", tok::Break, false}};
  static constexpr Word kC[] = {{"case", tok::Case, false}, {"catch", tok::Catch, false},
                                {"continue", tok::Continue, false}, {"class", tok::Class, false},
                                {"const", tok::Const, false}};
  static constexpr Word kD[] = {{"do", tok::Do, false}, {"debugger", tok::Debugger, false},
                                {"default", tok::Default, false}, {"delete", tok::Delete, false}};
  static constexpr Word kE[] = {{"else", tok::Else, false}, {"enum", tok::Enum, false},
                                {"extends", tok::Extends, false}, {"export", tok::Export, false}};
  static constexpr Word kF[] = {{"false", tok::BooleanLiteral, false},
                                {"finally", tok::Finally, false}, {"for", tok::For, false},
                                {"function", tok::Function_, false}, {"from", tok::From, false}};
  static constexpr Word kI[] = {{"instanceof", tok::Instanceof, false}, {"if", tok::If, false},
                                {"in", tok::In, false}, {"import", tok::Import, false},
                                {"implements", tok::Implements, true},
                                {"interface", tok::Interface, true}};
  static constexpr Word kL[] = {{"let", tok::Let, false}};
  static constexpr Word kN[] = {{"null", tok::NullLiteral, false}, {"new", tok::New, false}};
  static constexpr Word kO[] = {{"of", tok::Of, false}};
  static constexpr Word kP[] = {{"private", tok::Private, true}, {"public", tok::Public, true},
                                {"package", tok::Package, true},
                                {"protected", tok::Protected, true}};
  static constexpr Word kR[] = {{"return", tok::Return, false}};
  static constexpr Word kS[] = {{"switch", tok::Switch, false}, {"super", tok::Super, false},
                                {"sync", tok::Sync, false}, {"static", tok::Static, true}};
  static constexpr Word kT[] = {{"true", tok::BooleanLiteral, false}, {"typeof", tok::Typeof, false},
                                {"this", tok::This, false}, {"throw", tok::Throw, false},
                                {"try", tok::Try, false}};
  static constexpr Word kU[] = {{"undefined", tok::UndefinedLiteral, false}};
  static constexpr Word kV[] = {{"var", tok::Var, false}, {"void", tok::Void, false}};
  static constexpr Word kW[] = {{"while", tok::While, false}, {"with", tok::With, false}};
  static constexpr Word kY[] = {{"yield", tok::Yield, false}};
  static constexpr Word kCapN[] = {{"NaN", tok::NaNLiteral, false}};
  static constexpr Word kCapI[] = {{"Infinity", tok::InfinityLiteral, false}};

  // The bounds are the lengths of the shortest and longest words in the lists, "as" with 2 and
  // "instanceof" with 10. A word added outside that range is not found until they change.
  if (w.size() < 2 || w.size() > 10) return tok::Identifier;
  const Word* list = nullptr;
  size_t count = 0;
#define ZARN_WORDS(ch, arr) \
  case ch: list = arr; count = sizeof(arr) / sizeof(arr[0]); break;
  // Picks the list by first letter. A word with a new first letter needs its own list and a case
  // here, or it stays an identifier.
  switch (w[0]) {
    ZARN_WORDS('a', kA) ZARN_WORDS('b', kB) ZARN_WORDS('c', kC) ZARN_WORDS('d', kD)
    ZARN_WORDS('e', kE) ZARN_WORDS('f', kF) ZARN_WORDS('i', kI) ZARN_WORDS('l', kL)
    ZARN_WORDS('n', kN) ZARN_WORDS('o', kO) ZARN_WORDS('p', kP) ZARN_WORDS('r', kR)
    ZARN_WORDS('s', kS) ZARN_WORDS('t', kT) ZARN_WORDS('u', kU) ZARN_WORDS('v', kV)
    ZARN_WORDS('w', kW) ZARN_WORDS('y', kY) ZARN_WORDS('N', kCapN) ZARN_WORDS('I', kCapI)
    default: return tok::Identifier;
  }
#undef ZARN_WORDS
  for (size_t i = 0; i < count; ++i) {
    const Word& k = list[i];
    if (k.text == w) {
      if (k.strictOnly && !strict) return tok::Identifier;
      return k.type;
    }
  }
  return tok::Identifier;
}

// The end token's text points at this constant and not into the source, so it must not be used to
// work out an offset.
constexpr std::string_view kEofText = "<EOF>";

// Literal names by type, to take operator lengths from the one table.
constexpr std::string_view kLiteralNames[] = {
    "",
#define ZARN_TOKEN_LIT(name, number, literal) literal,
    ZARN_TOKENS(ZARN_TOKEN_LIT)
#undef ZARN_TOKEN_LIT
};

}  // namespace

Lexer::Lexer(std::string source, std::string fileName) : fileName_(std::move(fileName)) {
  size_t bad = FirstInvalidUtf8(source);
  if (bad != std::string_view::npos) source = ReplaceInvalidUtf8(source, bad);
  buffer_ = std::make_shared<const std::string>(std::move(source));
  // The view is taken only after the text has reached its final place, since moving a string can
  // change the address of its characters. Token texts are views into this buffer.
  src_ = *buffer_;
}

// Well-formed text is not copied: src_ views the caller's memory, which must stay alive and
// unchanged while the lexer or its tokens are used. Only ill-formed text gets a repaired copy of
// its own.
Lexer::Lexer(InPlace, std::string_view source) : fileName_("<empty>") {
  size_t bad = FirstInvalidUtf8(source);
  if (bad != std::string_view::npos) {
    buffer_ = std::make_shared<const std::string>(ReplaceInvalidUtf8(source, bad));
    src_ = *buffer_;
  } else {
    src_ = source;
  }
}

// Returns to the start of the same text. The remembered failed searches of ScanRegex and
// FindCloser are left alone, because they describe the text and not the progress through it.
void Lexer::Reset() {
  pos_ = 0;
  line_ = 1;
  column_ = 0;
  tokenCount_ = 0;
  mode_ = mode::DEFAULT_MODE;
  modeStack_.clear();
  scopeStrictModes_.clear();
  stackIx_ = 0;
  useStrictDefault_ = false;
  useStrictCurrent_ = false;
  lastType_ = 0;
  templateDepth_ = 0;
}


// ---- lexer-base actions and predicates ----

bool Lexer::IsRegexPossible() const {
  // Decides whether "/" may begin a regular expression, judging by the token before it. After a
  // value, as in "a / b" or "f() / 2", it divides; after an operator or at the start of the input
  // it may open a literal.
  switch (lastType_) {
    case 0:
      return true;
    case tok::CloseBracket: case tok::CloseParen: case tok::PlusPlus: case tok::MinusMinus:
    case tok::NullLiteral: case tok::BooleanLiteral: case tok::This: case tok::Identifier:
    case tok::StringLiteral:
      return false;
    default:
      // Relies on the numeric literal types having consecutive numbers between these two; a type
      // placed elsewhere would let "/" after such a number be read as a regular expression.
      return !(lastType_ >= tok::DecimalLiteral && lastType_ <= tok::BigDecimalIntegerLiteral);
  }
}

// stackIx_ is the depth in use, while the vector may be longer: closing a scope keeps its slot,
// which is overwritten here when the depth is reached again.
void Lexer::PushStrict(bool strict) {
  if (stackIx_ == static_cast<int>(scopeStrictModes_.size()))
    scopeStrictModes_.push_back(strict);
  else
    scopeStrictModes_[stackIx_] = strict;
  ++stackIx_;
}

void Lexer::ProcessOpenBrace() {
  useStrictCurrent_ = useStrictDefault_;
  // A nested scope inherits strictness, so a block inside a strict function stays strict without a
  // directive of its own.
  if (stackIx_ > 0 && scopeStrictModes_[stackIx_ - 1]) useStrictCurrent_ = true;
  PushStrict(useStrictCurrent_);
}

// The strictness left in force is that of the scope just closed, until the
// next brace or directive.
void Lexer::ProcessCloseBrace() {
  useStrictCurrent_ = useStrictDefault_;
  // An unmatched "}" finds no scope and leaves the default strictness in force.
  if (stackIx_ > 0) {
    --stackIx_;
    bool taken = scopeStrictModes_[stackIx_];
    scopeStrictModes_[stackIx_] = false;
    useStrictCurrent_ = taken;
  }
}

// A "use strict" directive counts only as the first token of the input or
// right after "{", and only written exactly so.
void Lexer::ProcessStringLiteral(std::string_view text) {
  // Depends on lastType_ still describing the token before the string, so this must run before the
  // string itself is recorded as the last token.
  if (lastType_ != 0 && lastType_ != tok::OpenBrace) return;
  if (text != "\"use strict\"" && text != "'use strict'") return;
  // Replaces the entry that the opening brace pushed instead of adding one, so depth and braces
  // stay in step: after "{" the stack top false becomes true. At the start of the input there is
  // nothing to replace, and the entry pushed serves as the base that later scopes inherit from.
  if (stackIx_ > 0) {
    --stackIx_;
    scopeStrictModes_[stackIx_] = false;
  }
  useStrictCurrent_ = true;
  PushStrict(true);
}

void Lexer::PushMode(int m) {
  // Saves the mode being left, so that each PopMode returns to it: a template inside an expression
  // inside a template unwinds one level at a time.
  modeStack_.push_back(mode_);
  mode_ = m;
}

void Lexer::PopMode() {
  // The template depth and the mode stack move together, so the stack is never
  // empty here; stay in the start mode rather than fail if it ever were.
  if (modeStack_.empty()) {
    mode_ = mode::DEFAULT_MODE;
    return;
  }
  mode_ = modeStack_.back();
  modeStack_.pop_back();
}

// ---- tokens and positions ----

// For tokens of one line whose code points are all one byte each.
inline Token Lexer::Make(int type, int ch, int begin, int end) {
  // The token takes the line, column and index from before it; the position moves on afterwards.
  // Column and pos_ advance by the same amount, which is right only because a byte is a code point
  // here.
  Token t{type, ch, line_, column_, begin, tokenCount_++, std::string_view(src_.data() + begin, end - begin)};
  column_ += end - begin;
  pos_ = end;
  return t;
}

// For tokens of one line that may hold multi-byte code points.
Token Lexer::MakeCounted(int type, int ch, int begin, int end) {
  Token t{type, ch, line_, column_, begin, tokenCount_++, std::string_view(src_.data() + begin, end - begin)};
  const u8* s = reinterpret_cast<const u8*>(src_.data());
  int cps = 0;
  // Columns count code points, so continuation bytes (10xxxxxx) are skipped: "é" is two bytes but
  // adds one column.
  for (int i = begin; i < end; ++i) cps += (s[i] & 0xC0) != 0x80;
  column_ += cps;
  pos_ = end;
  return t;
}

// A single code point of any width.
inline Token Lexer::MakeOne(int type, int ch, int begin, int end) {
  // The column moves by one whatever the width: the ideographic space U+3000 moves pos_ by three
  // and column_ by one.
  Token t{type, ch, line_, column_, begin, tokenCount_++, std::string_view(src_.data() + begin, end - begin)};
  column_ += 1;
  pos_ = end;
  return t;
}

// For tokens that may span lines.
Token Lexer::MakeMultiLine(int type, int ch, int begin, int end) {
  Token t{type, ch, line_, column_, begin, tokenCount_++, src_.substr(begin, end - begin)};
  const u8* s = reinterpret_cast<const u8*>(src_.data());
  int col = column_;
  for (int i = begin; i < end; ++i) {
    u8 c = s[i];
    // Only a line feed starts a new line. In "\r\n" the carriage return adds a column, which the
    // line feed then resets; U+2028 and U+2029 count as one column each.
    if (c == '\n') {
      ++line_;
      col = 0;
    } else {
      col += (c & 0xC0) != 0x80;
    }
  }
  column_ = col;
  pos_ = end;
  return t;
}

std::vector<Token> Lexer::Tokenize() {
  std::vector<Token> out;
  // A guess of one token per two bytes, to avoid repeated growth; the vector still grows if the
  // text is denser.
  out.reserve(src_.size() / 2 + 16);
  for (;;) {
    out.push_back(NextToken());
    // The end token is kept as the last element, so the result is not empty even for empty input.
    if (out.back().type == tok::EOF_) break;
  }
  return out;
}

// ---- scanners: each returns the end offset of its match, or -1 ----

namespace {
inline bool IsLsPs(const u8* s, int i, int n) {
  // The bound is tested before the later bytes are read, so a lead byte near the end of the buffer
  // is harmless.
  return s[i] == 0xE2 && i + 2 < n && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9);
}
// '\n', '\r', U+2028, U+2029: length of the terminator at i, 0 if none.
inline int LineTermLen(const u8* s, int i, int n) {
  u8 c = s[i];
  // "\r\n" counts as two terminators of length 1, so loops over line ends take it in two steps.
  if (c == '\n' || c == '\r') return 1;
  return IsLsPs(s, i, n) ? 3 : 0;
}
}  // namespace

int Lexer::ScanUnicodeEscape(int p) const {
  const u8* s = reinterpret_cast<const u8*>(src_.data());
  int n = static_cast<int>(src_.size());
  if (p + 1 >= n || s[p] != '\\' || s[p + 1] != 'u') return -1;
  int i = p + 2;
  if (i + 4 <= n && IsHexDigitFrag(s[i]) && IsHexDigitFrag(s[i + 1]) && IsHexDigitFrag(s[i + 2]) &&
      IsHexDigitFrag(s[i + 3]))
    return i + 4;
  // In names the braced form needs at least two digits.
  if (i < n && s[i] == '{') {
    int j = i + 1;
    while (j < n && IsHexDigitFrag(s[j])) ++j;
    if (j - (i + 1) >= 2 && j < n && s[j] == '}') return j + 1;
  }
  return -1;
}

// Expects p inside the text. plain becomes false once the name holds an escape or a multi-byte
// character; LexDefault then skips the keyword lookup and counts columns by code point.
int Lexer::ScanIdentifier(int p, bool* plain) const {
  const u8* s = reinterpret_cast<const u8*>(src_.data());
  int n = static_cast<int>(src_.size());
  *plain = true;
  int i = p;
  if (kAscii.v[s[i]] & kIdStart) {
    // The common case: an ASCII name.
    ++i;
    while (i < n && (kAscii.v[s[i]] & kIdPart)) ++i;
    // The name ends at another ASCII character or at the end of the text. A backslash or a byte
    // from 0x80 up may still continue it, so those fall through to the slow loop from the current
    // offset.
    if (i >= n || (s[i] != '\\' && s[i] < 0x80)) return i;
  }
  // False when the fast path already took characters, so the loop then accepts digits and marks as
  // well as letters.
  bool first = i == p;
  while (i < n) {
    u8 c = s[i];
    if (c < 0x80) {
      u8 cls = kAscii.v[c];
      if (cls & (first ? kIdStart : kIdPart)) {
        ++i;
      } else if (c == '\\') {
        int e = ScanUnicodeEscape(i);
        // A malformed escape ends the name before the backslash, which is then read as a token of
        // its own.
        if (e < 0) break;
        *plain = false;
        i = e;
      } else {
        break;
      }
    } else {
      int len;
      char32_t cp = DecodeAt(s + i, &len);
      if (IsLetter(cp) || (!first && IsIdPartExtra(cp))) {
        *plain = false;
        i += len;
      } else {
        break;
      }
    }
    first = false;
  }
  // Nothing was taken, so no identifier starts here.
  return first ? -1 : i;
}

// Returns the offset after the closing quote, or -1 for a string that never closes or holds a bad
// escape. LexDefault then takes the quote alone as an unexpected character and reads on after it.
int Lexer::ScanString(int p) const {
  const u8* s = reinterpret_cast<const u8*>(src_.data());
  int n = static_cast<int>(src_.size());
  u8 q = s[p];
  int i = p + 1;
  for (;;) {
    if (i >= n) return -1;
    u8 c = s[i];
    if (c == q) return i + 1;
    // Only these two end an unescaped line; U+2028 and U+2029 may stand in a string as they are.
    if (c == '\n' || c == '\r') return -1;
    if (c != '\\') {
      i += CpLen(c);
      continue;
    }
    if (++i >= n) return -1;
    u8 e = s[i];
    if (int lt = LineTermLen(s, i, n)) {
      // A line continuation takes every line terminator that follows.
      i += lt;
      while (i < n && (lt = LineTermLen(s, i, n))) i += lt;
      continue;
    }
    switch (e) {
      // One such escape rejects the whole string. "\0" is not listed and goes to the default case.
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        return -1;
      case 'x':
        if (i + 2 < n && IsHexDigitFrag(s[i + 1]) && IsHexDigitFrag(s[i + 2])) {
          i += 3;
          continue;
        }
        return -1;
      case 'u': {
        if (i + 4 < n && IsHexDigitFrag(s[i + 1]) && IsHexDigitFrag(s[i + 2]) &&
            IsHexDigitFrag(s[i + 3]) && IsHexDigitFrag(s[i + 4])) {
          i += 5;
          continue;
        }
        if (i + 1 < n && s[i + 1] == '{') {
          int j = i + 2;
          while (j < n && IsHexDigitFrag(s[j])) ++j;
          if (j > i + 2 && j < n && s[j] == '}') {
            i = j + 1;
            continue;
          }
        }
        return -1;
      }
      default:
        // A single escape character, '0', or any other character taken as itself.
        i += CpLen(e);
        continue;
    }
  }
}

// The scan is a small automaton (body or class, one code point or escape pair
// per step), so a run that reaches a position of a segment an earlier failed run
// walked, in the same state, fails too. The last failed segment of each state is
// kept: without it a long line such as "(/[(/[(/[..." would be rescanned to its
// end from every slash.
int Lexer::ScanRegex(int p) const {
  const u8* s = reinterpret_cast<const u8*>(src_.data());
  int n = static_cast<int>(src_.size());
  // The body begins at p + 1, hence from - 1. A slash within the failed stretch would walk the
  // same positions and hit the same end, so it fails without scanning.
  if (p >= bodyFail_.from - 1 && p < bodyFail_.to) return -1;
  int i = p + 1;
  int segment = i;  // where the current body stretch began
  // True until the body has one element. It rules out an empty body and a body that starts with
  // "*", since those spellings open comments.
  bool first = true;
  auto failBody = [&](int at) {
    // Stores where the current body stretch began and the position that ended it, not where the
    // whole attempt began.
    bodyFail_ = {segment, at};
    return -1;
  };
  for (;;) {
    if (i >= n) return failBody(i);
    u8 c = s[i];
    if (c == '/') {
      if (first) return -1;
      ++i;
      break;
    }
    // A literal cannot cross a line end, not even after a backslash, which is why the escape
    // branch below makes the same test.
    if (LineTermLen(s, i, n)) return failBody(i);
    if (c == '*' && first) return -1;
    if (c == '\\') {
      if (++i >= n || LineTermLen(s, i, n)) return failBody(i);
      i += CpLen(s[i]);
    } else if (c == '[') {
      // This bracket lies inside a class that was found to have no end on its line, so a class
      // opened here has none either.
      if (i >= classFail_.from && i < classFail_.to) return -1;
      // Inside a class a slash is ordinary text: in "/[/]/" the scan goes from 2 over the slash to
      // the "]" at 3, and the slash at 4 closes the literal, giving 5.
      int content = ++i;
      for (;;) {
        if (i >= n || LineTermLen(s, i, n)) {
          classFail_ = {content, i};
          return -1;
        }
        u8 k = s[i];
        if (k == ']') {
          ++i;
          break;
        }
        if (k == '\\') {
          if (++i >= n || LineTermLen(s, i, n)) {
            classFail_ = {content, i};
            return -1;
          }
          i += CpLen(s[i]);
        } else {
          i += CpLen(k);
        }
      }
      // The position after "]" was walked as body text by an earlier run that failed, so this run
      // would end the same way.
      if (i - 1 >= bodyFail_.from && i - 1 < bodyFail_.to) return -1;
      // Starts a new stretch, because the positions inside the class were passed in the other
      // state and must not be recorded as body text.
      segment = i;
    } else {
      i += CpLen(c);
    }
    first = false;
  }
  // Flags: any identifier parts.
  while (i < n) {
    // Takes any name characters, escapes included, without checking that they are known flags;
    // "/a/xyz" is one token.
    u8 c = s[i];
    if (c < 0x80) {
      if (kAscii.v[c] & kIdPart) {
        ++i;
      } else if (c == '\\') {
        int e = ScanUnicodeEscape(i);
        if (e < 0) break;
        i = e;
      } else {
        break;
      }
    } else {
      int len;
      char32_t cp = DecodeAt(s + i, &len);
      if (!IsLetter(cp) && !IsIdPartExtra(cp)) break;
      i += len;
    }
  }
  return i;
}

// The caller guarantees a digit at p, or a dot with a digit after it. type is set on each return
// path, and the result is the offset after the number, so there is no failure value.
int Lexer::ScanNumber(int p, int* type) const {
  const u8* s = reinterpret_cast<const u8*>(src_.data());
  int n = static_cast<int>(src_.size());
  auto run = [&](int i, auto pred) {
    while (i < n && (pred(s[i]) || s[i] == '_')) ++i;
    return i;
  };
  auto dig = [](u8 c) { return IsDigit(c); };
  int i;
  // A prefix counts only with a fitting digit behind it. "0xg" therefore becomes the number "0"
  // followed by the name "xg".
  if (s[p] == '0' && p + 2 < n) {
    // Folds the letter to lower case, so "0X1F" and "0x1F" read alike.
    u8 x = s[p + 1] | 0x20, d = s[p + 2];
    int kind = 0, big = 0;
    if (x == 'x' && IsHex(d)) {
      i = run(p + 3, [](u8 c) { return IsHex(c); });
      kind = tok::HexIntegerLiteral, big = tok::BigHexIntegerLiteral;
    } else if (x == 'o' && d >= '0' && d <= '7') {
      i = run(p + 3, [](u8 c) { return c >= '0' && c <= '7'; });
      kind = tok::OctalIntegerLiteral, big = tok::BigOctalIntegerLiteral;
    } else if (x == 'b' && (d == '0' || d == '1')) {
      i = run(p + 3, [](u8 c) { return c == '0' || c == '1'; });
      kind = tok::BinaryIntegerLiteral, big = tok::BigBinaryIntegerLiteral;
    }
    if (kind) {
      // A closing "n" makes it a big integer and belongs to the token.
      if (i < n && s[i] == 'n') {
        *type = big;
        return i + 1;
      }
      *type = kind;
      return i;
    }
  }
  if (s[p] == '.') {
    // Starts at p + 2 because the digit after the dot was already seen by the caller.
    i = run(p + 2, dig);
  } else {
    // A leading zero stands alone, so "012" gives two numbers, "0" and "12".
    i = s[p] == '0' ? p + 1 : run(p + 1, dig);
    if (i < n && s[i] == 'n') {
      *type = tok::BigDecimalIntegerLiteral;
      return i + 1;
    }
    // The dot is taken only with a digit behind it: "1.5" is one number, while "1.toFixed" gives
    // "1", "." and "toFixed".
    if (i + 1 < n && s[i] == '.' && IsDigit(s[i + 1])) i = run(i + 2, dig);
  }
  *type = tok::DecimalLiteral;
  if (i < n && (s[i] | 0x20) == 'e') {
    int j = i + 1;
    if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
    // i moves only once the exponent has something after its optional sign. In "1e+" it stays put,
    // and the tokens are "1", "e" and "+".
    if (j < n && (IsDigit(s[j]) || s[j] == '_')) {
      *type = tok::ExponentLiteral;
      i = run(j, dig);
    }
  }
  return i;
}

// Where `closer` next occurs from `from`. A failed search is remembered, so
// that a text full of unterminated openers is not searched to its end again
// for each of them.
size_t Lexer::FindCloser(int from, std::string_view closer, int* noneFrom) const {
  if (from >= *noneFrom) return std::string_view::npos;
  size_t e = src_.find(closer, from);
  if (e == std::string_view::npos) *noneFrom = from;
  return e;
}

// ---- the two modes ----

Token Lexer::LexTemplate() {
  const u8* s = reinterpret_cast<const u8*>(src_.data());
  int n = static_cast<int>(src_.size());
  int p = pos_;
  // The end token keeps the current count without raising it. An unclosed template ends here
  // without an error token.
  if (p >= n) return Token{tok::EOF_, channel::DEFAULT_TOKEN_CHANNEL, line_, column_, n, tokenCount_, kEofText};
  u8 c = s[p];
  if (c == '`') {
    // Undoes both steps that LexDefault took at the opening backtick; they must stay paired, or a
    // later "}" would be read in the wrong mode.
    --templateDepth_;
    PopMode();
    return Make(tok::BackTick, channel::DEFAULT_TOKEN_CHANNEL, p, p + 1);
  }
  if (c == '$' && p + 1 < n && s[p + 1] == '{') {
    // The expression is read in the default mode with the template mode saved beneath it; the
    // TemplateCloseBrace branch of LexDefault pops back to the text.
    PushMode(mode::DEFAULT_MODE);
    return Make(tok::TemplateStringStartExpression, channel::DEFAULT_TOKEN_CHANNEL, p, p + 2);
  }
  if (c == '\n')
    return MakeMultiLine(tok::TemplateStringAtom, channel::DEFAULT_TOKEN_CHANNEL, p, p + 1);
  // Text is handed out one code point per token; only a line feed goes through MakeMultiLine,
  // because it moves the line counter.
  return MakeOne(tok::TemplateStringAtom, channel::DEFAULT_TOKEN_CHANNEL, p, p + CpLen(c));
}

// Chooses by the first byte. Cases that leave the switch go on to numbers, then names, then
// Unicode blanks, and last to an unexpected character, so each call before the end of the text
// takes at least one byte.
Token Lexer::LexDefault() {
  const u8* s = reinterpret_cast<const u8*>(src_.data());
  const int n = static_cast<int>(src_.size());
  const int p = pos_;
  constexpr int D = channel::DEFAULT_TOKEN_CHANNEL;
  if (p >= n) return Token{tok::EOF_, D, line_, column_, n, tokenCount_, kEofText};

  // Reads 0 past the end, which equals none of the characters looked for, so the branches can look
  // ahead without a bound check.
  auto at = [&](int i) -> u8 { return i < n ? s[i] : 0; };
  // The longest of a one-, two- or three-character operator family.
  // Operators are read longest first; the literal name ("'>>='") gives the length.
  auto op = [&](int type) {
    // The literal name carries its quotes, so two are taken off: "'>>='" has 5 characters and the
    // operator 3.
    return Make(type, D, p, p + static_cast<int>(kLiteralNames[type].size()) - 2);
  };

  u8 c = s[p];
  switch (c) {
    case '\t': case '\v': case '\f': case ' ': {
      int i = p + 1;
      bool wide = false;  // a no-break space: two bytes, one column
      for (;;) {
        u8 k = at(i);
        if (k == ' ' || k == '\t' || k == '\v' || k == '\f') {
          ++i;
        } else if (k == 0xC2 && at(i + 1) == 0xA0) {
          i += 2;
          wide = true;
        } else {
          break;
        }
      }
      // With ASCII blanks only, bytes equal columns. A no-break space takes two bytes, so that
      // case has to count code points.
      if (!wide) return Make(tok::WhiteSpaces, channel::HIDDEN, p, i);
      return MakeCounted(tok::WhiteSpaces, channel::HIDDEN, p, i);
    }
    case '\n': {
      // Built before the counters change, so the line feed belongs to the line that it ends.
      Token t{tok::LineTerminator, channel::HIDDEN, line_, column_, p, tokenCount_++, std::string_view(src_.data() + p, 1)};
      ++line_;
      column_ = 0;
      pos_ = p + 1;
      return t;
    }
    case '\r':
      return Make(tok::LineTerminator, channel::HIDDEN, p, p + 1);
    case '#':
      // "#!" opens a line of its own only at the start of the file; elsewhere "#" is a single
      // token and "!" is read next.
      if (at(p + 1) == '!' && IsStartOfFile()) {
        int i = p + 2;
        while (i < n && !LineTermLen(s, i, n)) i += CpLen(s[i]);
        return MakeCounted(tok::HashBangLine, D, p, i);
      }
      return Make(tok::Hashtag, D, p, p + 1);
    case '/': {
      u8 k = at(p + 1);
      if (k == '*') {
        size_t e = FindCloser(p + 2, "*/", &noBlockCloseFrom_);
        if (e != std::string_view::npos)
          return MakeMultiLine(tok::MultiLineComment, channel::MULTI_LINE_COMMENT, p,
                               static_cast<int>(e + 2));
        // Unterminated: no comment; the slash stands alone.
        return Make(tok::Divide, D, p, p + 1);
      }
      if (k == '/') {
        int i = p + 2;
        while (i < n && !LineTermLen(s, i, n)) i += CpLen(s[i]);
        // The line end is left out and becomes the next token, so a parser can still see that the
        // line broke.
        return MakeCounted(tok::SingleLineComment, channel::ERROR, p, i);
      }
      if (IsRegexPossible()) {
        int e = ScanRegex(p);
        // The scan cannot cross a line end, so counting code points is enough for the column. When
        // it fails, the slash falls through to the division operators.
        if (e > 0) return MakeCounted(tok::RegularExpressionLiteral, D, p, e);
      }
      // Tested after the regular expression, because a literal may begin with "=": "/=a/" at the
      // start of an expression is one token, not "/=" and more.
      if (k == '=') return Make(tok::DivideAssign, D, p, p + 2);
      return Make(tok::Divide, D, p, p + 1);
    }
    case '[': return Make(tok::OpenBracket, D, p, p + 1);
    case ']': return Make(tok::CloseBracket, D, p, p + 1);
    case '(': return Make(tok::OpenParen, D, p, p + 1);
    case ')': return Make(tok::CloseParen, D, p, p + 1);
    case '{':
      ProcessOpenBrace();
      return Make(tok::OpenBrace, D, p, p + 1);
    case '}':
      // This brace ends a "${" expression. Since "${" did not push a strictness entry, none is
      // removed here.
      if (IsInTemplateString()) {
        PopMode();
        return Make(tok::TemplateCloseBrace, D, p, p + 1);
      }
      ProcessCloseBrace();
      return Make(tok::CloseBrace, D, p, p + 1);
    case ';': return Make(tok::SemiColon, D, p, p + 1);
    case ',': return Make(tok::Comma, D, p, p + 1);
    case ':': return Make(tok::Colon, D, p, p + 1);
    case '~': return Make(tok::BitNot, D, p, p + 1);
    case '=':
      if (at(p + 1) == '>') return op(tok::ARROW);
      if (at(p + 1) == '=') return op(at(p + 2) == '=' ? tok::IdentityEquals : tok::Equals_);
      return op(tok::Assign);
    case '?':
      if (at(p + 1) == '?') return op(at(p + 2) == '=' ? tok::NullishCoalescingAssign : tok::NullCoalesce);
      if (at(p + 1) == '.') return op(tok::QuestionMarkDot);
      return op(tok::QuestionMark);
    case '.':
      // ".5" leaves the switch and is read by ScanNumber below.
      if (IsDigit(at(p + 1))) break;  // a number
      if (at(p + 1) == '.' && at(p + 2) == '.') return op(tok::Ellipsis);
      return op(tok::Dot);
    case '+':
      if (at(p + 1) == '+') return op(tok::PlusPlus);
      if (at(p + 1) == '=') return op(tok::PlusAssign);
      return op(tok::Plus);
    case '-':
      if (at(p + 1) == '-') return op(tok::MinusMinus);
      if (at(p + 1) == '=') return op(tok::MinusAssign);
      return op(tok::Minus);
    case '!':
      if (at(p + 1) == '=') return op(at(p + 2) == '=' ? tok::IdentityNotEquals : tok::NotEquals);
      return op(tok::Not);
    case '*':
      if (at(p + 1) == '*') return op(at(p + 2) == '=' ? tok::PowerAssign : tok::Power);
      if (at(p + 1) == '=') return op(tok::MultiplyAssign);
      return op(tok::Multiply);
    case '%':
      return op(at(p + 1) == '=' ? tok::ModulusAssign : tok::Modulus);
    case '<': {
      if (at(p + 1) == '!') {
        std::string_view rest = src_.substr(p);
        if (rest.starts_with("<!--")) {
          // Starts after all four characters, so the dashes of the opener cannot also serve as the
          // closer in "<!-->".
          size_t e = FindCloser(p + 4, "-->", &noHtmlCloseFrom_);
          if (e != std::string_view::npos)
            return MakeMultiLine(tok::HtmlComment, channel::HIDDEN, p, static_cast<int>(e + 3));
        } else if (rest.starts_with("<![CDATA[")) {
          // Skips the nine characters of the opener and looks for the first "]]>" after them.
          size_t e = FindCloser(p + 9, "]]>", &noCDataCloseFrom_);
          if (e != std::string_view::npos)
            return MakeMultiLine(tok::CDataComment, channel::HIDDEN, p, static_cast<int>(e + 3));
        }
        // An unclosed or different "<!" gives "<" alone, and "!" is read as the next token.
        return op(tok::LessThan);
      }
      if (at(p + 1) == '<')
        return op(at(p + 2) == '=' ? tok::LeftShiftArithmeticAssign : tok::LeftShiftArithmetic);
      if (at(p + 1) == '=') return op(tok::LessThanEquals);
      return op(tok::LessThan);
    }
    case '>':
      // The longest operator wins: ">>>=" is tested through its fourth character before ">>>",
      // ">>=" and ">>" are considered.
      if (at(p + 1) == '>') {
        if (at(p + 2) == '>')
          return op(at(p + 3) == '=' ? tok::RightShiftLogicalAssign : tok::RightShiftLogical);
        return op(at(p + 2) == '=' ? tok::RightShiftArithmeticAssign : tok::RightShiftArithmetic);
      }
      if (at(p + 1) == '=') return op(tok::GreaterThanEquals);
      return op(tok::MoreThan);
    case '&':
      if (at(p + 1) == '&') return op(tok::And);
      if (at(p + 1) == '=') return op(tok::BitAndAssign);
      return op(tok::BitAnd);
    case '|':
      if (at(p + 1) == '|') return op(tok::Or);
      if (at(p + 1) == '=') return op(tok::BitOrAssign);
      return op(tok::BitOr);
    case '^':
      return op(at(p + 1) == '=' ? tok::BitXorAssign : tok::BitXOr);
    case '"': case '\'': {
      int e = ScanString(p);
      if (e < 0) return Make(tok::UnexpectedCharacter, channel::ERROR, p, p + 1);
      // A line continuation can put line ends inside a string, so the line counter has to follow.
      Token t = MakeMultiLine(tok::StringLiteral, D, p, e);
      ProcessStringLiteral(t.text());
      return t;
    }
    case '`':
      // Raised together with the mode push; LexTemplate lowers and pops both at the closing
      // backtick.
      ++templateDepth_;
      PushMode(mode::TEMPLATE);
      return Make(tok::BackTick, D, p, p + 1);
    default:
      break;
  }

  if (IsDigit(c) || c == '.') {
    int type;
    int e = ScanNumber(p, &type);
    return Make(type, D, p, e);
  }

  bool plain;
  int e = ScanIdentifier(p, &plain);
  if (e > 0) {
    if (!plain) return MakeCounted(tok::Identifier, D, p, e);
    // The strictness in force at this point decides words such as "static", so a directive affects
    // only the text after it.
    return Make(WordType(src_.substr(p, e - p), useStrictCurrent_), D, p, e);
  }

  if (c >= 0x80) {
    int len;
    char32_t cp = DecodeAt(s + p, &len);
    // These end a line for the parser, but line_ does not change; the token adds one column.
    if (cp == 0x2028 || cp == 0x2029) return MakeOne(tok::LineTerminator, channel::HIDDEN, p, p + 3);
    // Space separators and the byte-order mark are white space, as in JavaScript.
    if (cp == 0xA0 || cp == 0xFEFF || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000) {
      // Each of these wide blanks is a token of its own; only the no-break space gathers the
      // blanks after it, matching the ASCII blank branch above.
      if (cp != 0xA0) return MakeOne(tok::WhiteSpaces, channel::HIDDEN, p, p + len);
      int i = p + 2;
      for (;;) {
        u8 k = at(i);
        if (k == ' ' || k == '\t' || k == '\v' || k == '\f') ++i;
        else if (k == 0xC2 && at(i + 1) == 0xA0) i += 2;
        else break;
      }
      return MakeCounted(tok::WhiteSpaces, channel::HIDDEN, p, i);
    }
    // Takes the whole code point, so the next token does not start in the middle of a sequence.
    return MakeOne(tok::UnexpectedCharacter, channel::ERROR, p, p + len);
  }
  // Reached by ASCII bytes that fit no rule, such as a control character or a backslash that
  // starts no escape.
  return Make(tok::UnexpectedCharacter, channel::ERROR, p, p + 1);
}

}  // namespace zarn::syntax
