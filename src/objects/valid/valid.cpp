/*
 * Walks the schema key by key, reads the data value under the same key and passes the members of
 * each rule object to check, which answers true or false, or throws when the rule itself is
 * malformed. Valid turns a false answer into an error carrying the rule's message, so nothing
 * after the first failure is looked at. Length counting and trimming share one UTF-8 decoder,
 * which takes a broken byte as a character of its own.
 */
#include "objects/valid/valid.h"

#include <string>

#include "util/startup.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/regexp.h"
#include "value/registry.h"

namespace zarn {

namespace {

constexpr std::string_view kNoMessage = "缺少message属性";
constexpr std::string_view kMessageType = "message属性类型错误";
constexpr std::string_view kMinType = "min数据类型错误";
constexpr std::string_view kMaxType = "max数据类型错误";
constexpr std::string_view kEnumType = "enum类型错误";
constexpr std::string_view kPatternType = "pattern数据类型错误";

[[noreturn]] void fail(std::string_view message, Context* ctx) { ThrowError(kValidError, message, ctx); }

bool hasText(Value v) { return Answers(v, CapString); }

// A plain payload: the immediates and the cells that answer with one (strings, big
// integers, regular expressions).
bool hasPayload(Value v) { return !v.IsCell() || v.AsCell()->Has(CapBasic); }

// Payloads compare as collection keys do: same kind and equal value; strings by bytes,
// numbers numerically (NaN matches nothing), other cells by identity.
bool samePayload(Value a, Value b) {
  // One Number is enough to settle the answer here, so 1 against the text "1" is false and never
  // reaches the identity test.
  if (a.IsNumber() || b.IsNumber()) return a.IsNumber() && b.IsNumber() && a.AsNumber() == b.AsNumber();
  if (a.IsString() || b.IsString()) return a.IsString() && b.IsString() && a.AsString()->view() == b.AsString()->view();
  return a.Same(b);
}

// A decoded code point and its length, or U+FFFD for a broken sequence (length 1).
char32_t decode(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The high bits of the lead byte give the length: 0xE7 >> 4 is 14, so three bytes. A
  // continuation byte such as 0x80 fits no pattern and gives 0.
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  // Also catches a sequence cut off by the end of the text. Length 1 lets the caller move on by
  // one byte and pick up at the next one.
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n; k++) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      len = 1;
      return 0xFFFD;
    }
    // Six payload bits per continuation byte: 0xC3 0xA9 starts as 3 and becomes 3 * 64 + 0x29 =
    // 0xE9.
    cp = (cp << 6) | (cc & 0x3F);
  }
  len = n;
  return cp;
}

bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length checks count code points of the text form; a Number compares by value.
bool lengthOrValue(Value data, Value bound, bool isMax, Context* ctx) {
  double b = bound.AsNumber();
  // The negated comparison lets NaN pass both limits, since NaN > b and NaN < b are both false.
  if (data.IsNumber()) return isMax ? !(data.AsNumber() > b) : !(data.AsNumber() < b);
  if (!hasText(data)) return false;
  int64_t limit = TruncInt64(b);
  int64_t n = static_cast<int64_t>(CodePointCount(jsToString(data, ctx)->view()));
  return isMax ? n <= limit : n >= limit;
}

// One rule member against the data value; false when the check fails.
bool check(String* name, Value rule, Value data, Context* ctx) {
  std::string_view n = name->view();
  if (n == "max" || n == "min") {
    // A bound of the wrong type throws with a fixed text, not the rule's own message, and does so
    // before the data is looked at.
    if (!rule.IsNumber()) fail(n == "max" ? kMaxType : kMinType, ctx);
    return lengthOrValue(data, rule, n == "max", ctx);
  }
  if (n == "enum") {
    if (!IsKind(rule, Kind::Array)) fail(kEnumType, ctx);
    GcVector<Value> items = rule.As<Array>()->Snapshot();
    // All items are vetted before any is compared: a single hole or payload-less item fails the
    // check even when an earlier item equals the data.
    for (Value item : items) {
      if (item.IsEmpty() || !hasPayload(item)) return false;
    }
    if (!hasPayload(data)) return false;
    for (Value item : items) {
      if (samePayload(item, data)) return true;
    }
    return false;
  }
  if (n == "type") {
    if (!hasText(rule)) return true;
    // The word compared is the one typeOf reports as typeString.
    return JsToType(data).TypeString == jsToString(rule, ctx)->view();
  }
  if (n == "notNull") {
    // Only the boolean true switches this rule on; any other value lets the data pass.
    if (!(rule.IsBool() && rule.AsBool())) return true;
    return !data.IsNull();
  }
  if (n == "pattern") {
    if (!IsKind(rule, Kind::RegExp)) fail(kPatternType, ctx);
    if (!hasText(data)) return false;
    return rule.As<RegExp>()->Match(jsToString(data, ctx)->view(), ctx);
  }
  if (n == "notEmpty") {
    if (!(rule.IsBool() && rule.AsBool())) return true;
    // Null has to be turned away before the text test, because data without text passes there.
    if (data.IsNull()) return false;
    if (!hasText(data)) return true;
    return TextNotEmpty(jsToString(data, ctx)->view());
  }
  return true;  // other members (message among them) are no checks
}

}  // namespace

// Every step advances by at least one byte, so the loop ends on malformed input too; "a" followed
// by a lone 0x80 counts 2.
size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    decode(s, i, len);
    i += len;
    n++;
  }
  return n;
}

bool TextNotEmpty(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t len;
    if (!isSpace(decode(s, b, len))) break;
    b += len;
  }
  while (e > b) {
    // Step back to the start of the last code point.
    size_t p = e - 1;
    while (p > b && (static_cast<unsigned char>(s[p]) >> 6) == 2) p--;
    size_t len;
    // The decoded character must end exactly at e. With a space followed by a stray 0x80, p lands
    // on the space, p + 1 is not e, and trimming stops.
    if (!isSpace(decode(s, p, len)) || p + len != e) break;
    e = p;
  }
  if (b == e) return false;
  for (size_t i = b; i < e; i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Only the trimmed part is scanned: a newline at the end does no harm, while "a\nb" fails.
    // Bytes of multi-byte characters are 128 or more and never match.
    if (c < 32 || c == 127) return false;
  }
  return true;
}

Value Valid(Args args, Context* ctx) {
  static String* const kMessage = Intern("message");
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  Object* data = ToObject(args[0], ctx);
  Object* schema = ToObject(args[1], ctx);
  for (auto& [key, rules] : schema->Snapshot()) {
    if (!IsKind(rules, Kind::Array)) fail(kArgTypeError, ctx);
    for (Value r : rules.As<Array>()->Snapshot()) {
      Value value = data->Get(key);
      // A hole in the rule list is handed on as undefined, so ToObject never sees an empty Value.
      Object* rule = ToObject(r.IsEmpty() ? Value::Undefined() : r, ctx);
      Value message = rule->Find(kMessage);
      // The message is demanded before any check runs, so a rule without one fails even if the
      // data would satisfy it.
      if (message.IsEmpty()) fail(kNoMessage, ctx);
      if (!hasText(message)) fail(kMessageType, ctx);
      String* text = jsToString(message, ctx);
      // A key with at least one rule is thereby required: undefined data fails whatever members
      // the rule has.
      if (value.IsUndefined()) fail(text->view(), ctx);
      for (auto& [name, ruleValue] : rule->Snapshot()) {
        if (!check(name, ruleValue, value, ctx)) fail(text->view(), ctx);
      }
    }
  }
  return Value::Undefined();
}

ZARN_STARTUP(Globals, 13) { RegisterGlobal("valid", NewNativeFunction("valid", Valid)); }

}  // namespace zarn
