// The JSON framework every value writes through: string escaping, the members of
// containers, and the checking step that turns a value's own text into compact JSON.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "value/error.h"
#include "value/json.h"
#include "value/native.h"
#include "value/protocol.h"

namespace zarn {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// 0: copy as is; 1: needs an escape or a UTF-8 check (quote, backslash, controls, < > &,
// every byte from 0x80 on).
struct EscapeTable {
  uint8_t t[256] = {};
  // DEL (0x7F) stays 0 and is copied raw, which JSON allows.
  constexpr EscapeTable() {
    for (int i = 0; i < 0x20; i++) t[i] = 1;
    for (int i = 0x80; i < 256; i++) t[i] = 1;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  }
};
constexpr EscapeTable kEscape;

void appendU00(std::string& out, unsigned char c) {
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte starts none
// (overlong forms, surrogates and values past U+10FFFF are invalid).
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong forms.
  if (c < 0xC2) return 0;
  // Does no bounds check of its own, so each use must test n first and rely on the short circuit.
  auto cont = [&](size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c < 0xE0) return n >= 2 && cont(i + 1) ? 2 : 0;
  if (c < 0xF0) {
    if (n < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (n < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(i + 1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

// A byte as error messages show it: printable ASCII in single quotes, anything else in hex, so a
// newline reads '\x0a'.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
  std::string s = "'\\x";
  s += kHex[c >> 4];
  s += kHex[c & 15];
  s += '\'';
  return s;
}

bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Deepest nesting the checking step accepts.
constexpr size_t kMaxJsonDepth = 10000;

// Checks JSON text and copies it to out_ token by token, dropping the whitespace between tokens.
// Run holds the grammar state and the token methods move i_ past what they accept. Open brackets
// wait on stack_ instead of the call stack, so deep nesting costs one char a level. After a
// failure out_ keeps the part already written.
class Compactor {
 public:
  Compactor(std::string_view t, std::string& out, std::string& err) : t_(t), out_(out), err_(err) {}

  bool Run() {
    // The state says what may come next. The OrEnd states follow an opening bracket and also take
    // its closing one; after a comma only Value or Key applies, so [1,] fails. The text {"a":1}
    // goes through Value, KeyOrEnd, Colon, Value and After, and its closing brace leaves After
    // with an empty stack.
    enum State { Value, ValueOrEnd, KeyOrEnd, Key, Colon, After } s = Value;
    for (;;) {
      while (i_ < t_.size() && isWs(t_[i_])) i_++;
      if (i_ >= t_.size()) {
        // The end of the text is a success only after a complete value with no bracket open; empty
        // or blank text fails here too.
        if (s == After && stack_.empty()) return true;
        return eof();
      }
      char c = t_[i_];
      switch (s) {
        case ValueOrEnd:
          if (c == ']') {
            close(']');
            s = After;
            continue;
          }
          [[fallthrough]];
        case Value:
          if (c == '{' || c == '[') {
            // Tested before the push, so 10000 open brackets pass and one more fails.
            if (stack_.size() >= kMaxJsonDepth) return fail("exceeded max depth");
            stack_.push_back(c);
            out_ += c;
            i_++;
            s = c == '{' ? KeyOrEnd : ValueOrEnd;
            continue;
          }
          if (!scalar()) return false;
          s = After;
          continue;
        case KeyOrEnd:
          if (c == '}') {
            close('}');
            s = After;
            continue;
          }
          [[fallthrough]];
        case Key:
          if (c != '"') return bad(c, "looking for beginning of object key string");
          if (!string()) return false;
          s = Colon;
          continue;
        case Colon:
          if (c != ':') return bad(c, "after object key");
          out_ += ':';
          i_++;
          s = Value;
          continue;
        case After:
          // With no bracket open the document is complete, so a second value, as in 1 2, is an
          // error.
          if (stack_.empty()) return bad(c, "after top-level value");
          if (stack_.back() == '[') {
            if (c == ',') {
              out_ += ',';
              i_++;
              s = Value;
            } else if (c == ']') {
              close(']');
            } else {
              return bad(c, "after array element");
            }
          } else {
            if (c == ',') {
              out_ += ',';
              i_++;
              s = Key;
            } else if (c == '}') {
              close('}');
            } else {
              return bad(c, "after object key:value pair");
            }
          }
          continue;
      }
    }
  }

 private:
  // Pops without comparing brackets: the caller must already know that c closes the innermost one.
  void close(char c) {
    stack_.pop_back();
    out_ += c;
    i_++;
  }
  // Returns false so that a caller can record the message and leave in one statement.
  bool fail(std::string msg) {
    err_ = std::move(msg);
    return false;
  }
  bool eof() { return fail("unexpected end of JSON input"); }
  bool bad(char c, std::string_view where) {
    return fail("invalid character " + quoteChar(static_cast<unsigned char>(c)) + " " + std::string(where));
  }

  bool scalar() {
    char c = t_[i_];
    if (c == '"') return string();
    if (c == '-' || isDigit(c)) return number();
    if (c == 't') return literal("true");
    if (c == 'f') return literal("false");
    if (c == 'n') return literal("null");
    return bad(c, "looking for beginning of value");
  }

  // The word is written only once all its letters match. What follows it is left to Run: in truex
  // the word passes and the x then fails in the After state.
  bool literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); k++) {
      if (i_ + k >= t_.size()) return eof();
      if (t_[i_ + k] != word[k]) {
        return bad(t_[i_ + k], "in literal " + std::string(word) + " (expecting '" + word[k] + "')");
      }
    }
    out_ += word;
    i_ += word.size();
    return true;
  }

  // Walks the number grammar and copies the digits as written, so 1.50 stays 1.50. A leading zero
  // ends the whole part: for 01 this accepts 0, and Run then rejects the 1.
  bool number() {
    size_t start = i_;
    // Gives a zero char past the end, which matches no part of a number; the separate i_ tests
    // tell a cut-off text from a wrong character.
    auto at = [&](size_t k) { return k < t_.size() ? t_[k] : '\0'; };
    if (at(i_) == '-') i_++;
    if (i_ >= t_.size()) return eof();
    if (at(i_) == '0') {
      i_++;
    } else if (isDigit(at(i_))) {
      while (isDigit(at(i_))) i_++;
    } else {
      return bad(at(i_), "in numeric literal");
    }
    if (at(i_) == '.') {
      i_++;
      if (i_ >= t_.size()) return eof();
      if (!isDigit(at(i_))) return bad(at(i_), "after decimal point in numeric literal");
      while (isDigit(at(i_))) i_++;
    }
    if (at(i_) == 'e' || at(i_) == 'E') {
      i_++;
      if (at(i_) == '+' || at(i_) == '-') i_++;
      if (i_ >= t_.size()) return eof();
      if (!isDigit(at(i_))) return bad(at(i_), "in exponent of numeric literal");
      while (isDigit(at(i_))) i_++;
    }
    out_.append(t_.substr(start, i_ - start));
    return true;
  }

  // Copies a string through its closing quote. run marks the first byte not yet copied; flush must
  // come before any replacement text is added, and run must move past the replaced bytes
  // afterwards, or text would be lost or doubled.
  bool string() {
    out_ += '"';
    i_++;
    size_t run = i_;
    auto flush = [&] {
      out_.append(t_.substr(run, i_ - run));
    };
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        flush();
        out_ += '"';
        i_++;
        return true;
      }
      if (c < 0x20) return bad(static_cast<char>(c), "in string literal");
      if (c == '\\') {
        if (i_ + 1 >= t_.size()) return eof();
        char e = t_[i_ + 1];
        if (e == 'u') {
          for (size_t k = 2; k < 6; k++) {
            if (i_ + k >= t_.size()) return eof();
            if (!isHex(t_[i_ + k])) return bad(t_[i_ + k], "in \\u hexadecimal character escape");
          }
          // A checked escape stays inside the current run and is copied as written; only raw
          // characters are rewritten below.
          i_ += 6;
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
          i_ += 2;
        } else {
          return bad(e, "in string escape code");
        }
        continue;
      }
      if (c == '<' || c == '>' || c == '&') {
        flush();
        appendU00(out_, c);
        run = ++i_;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9, which differ in the last bit, so masking it
      // off matches both.
      if (c == 0xE2 && i_ + 2 < t_.size() && static_cast<unsigned char>(t_[i_ + 1]) == 0x80 &&
          (static_cast<unsigned char>(t_[i_ + 2]) & 0xFE) == 0xA8) {
        flush();
        out_ += static_cast<unsigned char>(t_[i_ + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i_ += 3;
        run = i_;
        continue;
      }
      i_++;
    }
    return eof();
  }

  std::string_view t_;
  std::string& out_;
  std::string& err_;
  size_t i_ = 0;
  std::vector<char> stack_;
};

// Whether a MarshalJSON other than those of plain objects, arrays and texts ran during the
// current JsToJson on this thread. Those three write compact, valid JSON (texts through
// AppendJsonString, which escapes what the compaction would), so a text made by them alone
// would come out of CompactJson unchanged.
thread_local bool tForeignJson = false;

// Listing a kind here lets its output skip CompactJson, so its encoder must write compact, valid
// and fully escaped JSON by itself.
bool builtInJson(const Cell* c) {
  Kind k = c->kind();
  return k == Kind::Object || k == Kind::Array || k == Kind::String;
}

// The flag of one JsToJson, the caller's put back after it (a foreign encoder may call
// JsToJson itself).
class ForeignJsonScope {
 public:
  explicit ForeignJsonScope(const Cell* top) : saved_(tForeignJson) { tForeignJson = !builtInJson(top); }
  // Runs on an exception as well, so a failed inner call cannot leave its flag to the outer one.
  ~ForeignJsonScope() { tForeignJson = saved_; }
  ForeignJsonScope(const ForeignJsonScope&) = delete;
  ForeignJsonScope& operator=(const ForeignJsonScope&) = delete;

 private:
  bool saved_;
};

// Raises a SyntaxError naming the type whose encoder failed; JsToJson lets errors of that name
// pass, so an inner failure is not wrapped again by outer calls.
[[noreturn]] void throwJson(std::string_view type, std::string_view msg) {
  std::string m = "json: error calling MarshalJSON for type ";
  m += type;
  m += ": ";
  m += msg;
  Throw(NewError("SyntaxError", m));
}

}  // namespace

namespace {
// A short text with nothing to escape (most keys and values), quoted and followed by `after`
// when it is not 0, in one append; false (nothing written) for the others.
constexpr size_t kShortJsonText = 60;
bool appendPlainJsonText(std::string& out, std::string_view s, char after) {
  size_t n = s.size();
  // This limit must come before the copy, since room holds just 60 bytes of text, two quotes and
  // the trailing character.
  if (n > kShortJsonText) return false;
  for (size_t i = 0; i < n; i++) {
    if (kEscape.t[static_cast<unsigned char>(s[i])]) return false;
  }
  char room[kShortJsonText + 3];
  room[0] = '"';
  std::memcpy(room + 1, s.data(), n);
  room[n + 1] = '"';
  room[n + 2] = after;
  // The trailing character is always placed in room but counted only when it is not 0: the key id
  // with a colon appends 5 bytes, the same text as a value 4.
  out.append(room, n + 2 + (after != 0));
  return true;
}
}  // namespace

void AppendJsonKey(std::string& out, std::string_view key) {
  // A failed attempt has written nothing, so the full path can start afresh.
  if (appendPlainJsonText(out, key, ':')) return;
  AppendJsonString(out, key);
  out += ':';
}

void AppendJsonString(std::string& out, std::string_view s) {
  if (appendPlainJsonText(out, s, 0)) return;
  out += '"';
  // Start of the bytes not yet copied; plain stretches are appended whole when an escape or the
  // end is reached.
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!kEscape.t[c]) {
      i++;
      continue;
    }
    out.append(s.data() + run, i - run);
    if (c >= 0x80) {
      size_t n = utf8Length(s, i);
      if (n == 0) {
        out += "\\ufffd";
        i++;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      run = i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: appendU00(out, c);  // other controls and < > &
    }
    i++;
    run = i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Appends to out without clearing it. On false, error holds the reason and out may hold a partial
// text that the caller should drop.
bool CompactJson(std::string_view text, std::string& out, std::string& error) {
  return Compactor(text, out, error).Run();
}

void AppendJson(std::string& out, Value v) {
  if (v.IsNumber()) {
    AppendJsonNumber(out, v.AsNumber());
    return;
  }
  if (!v.IsCell()) {
    if (v.IsBool()) {
      out += v.AsBool() ? "true" : "false";
    } else {
      out += "null";  // null, undefined and the empty slot
    }
    return;
  }
  Cell* c = v.AsCell();
  if (c->Has(CapJSON)) {
    // Set and never cleared here: one such cell is enough to send the whole text of the current
    // JsToJson through CompactJson.
    if (!builtInJson(c)) tForeignJson = true;
    c->MarshalJSON(out);
    return;
  }
  // Reached only by errors without a JSON encoder of their own, as CapJSON is tested first.
  if (c->kind() == Kind::Error) {
    auto* e = static_cast<Error*>(c);
    out += "{\"Name\":";
    AppendJsonString(out, e->Name()->view());
    out += ",\"Message\":";
    AppendJsonString(out, e->Message()->view());
    out += '}';
    return;
  }
  if (c->Has(CapFunction)) {
    out += "null";
    return;
  }
  // Any other cell without an encoder becomes an empty object, which keeps the surrounding text
  // valid.
  out += "{}";
}

std::string JsToJson(Value v) {
  std::string out;
  if (!v.IsCell()) {
    AppendJson(out, v);  // immediates write valid compact JSON themselves
    return out;
  }
  Cell* c = v.AsCell();
  // At the top level a cell without an encoder gives null, even an error, which AppendJson would
  // write as an object.
  if (!c->Has(CapJSON)) return "null";
  std::string raw;
  // Must be made before the encoder runs and live until the flag is read below.
  ForeignJsonScope scope(c);
  try {
    c->MarshalJSON(raw);
  } catch (const ScriptException& ex) {
    Value raised = ex.value();
    // The encoder's own failures (cycles, depth, invalid members) pass unchanged.
    if (IsKind(raised, Kind::Error) && raised.As<Error>()->Name()->view() == "SyntaxError") throw;
    // Anything else the encoder raised is turned into its text form and wrapped under the type's
    // name.
    throwJson(c->GetName(), jsToString(raised)->view());
  }
  // Built-in encoders alone: already what the compaction would give.
  if (!tForeignJson) return raw;
  std::string err;
  // Only a starting size: compaction can also lengthen the text, as a raw < grows from one byte to
  // six.
  out.reserve(raw.size());
  if (!CompactJson(raw, out, err)) throwJson(c->GetName(), err);
  return out;
}

}  // namespace zarn
