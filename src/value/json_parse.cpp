// JSON text to script values: a single-pass recursive parser that builds the values
// directly (no intermediate document). Objects keep the member order of the text; a
// repeated name keeps its first place and takes the last value.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/json.h"
#include "value/object.h"

namespace zarn {

namespace {

class JsonParser {
 public:
  explicit JsonParser(std::string_view s) : p_(s.data()), begin_(s.data()), end_(s.data() + s.size()) {}

  Value ParseDocument() {
    SkipSpace();
    if (p_ == end_) Fail("unexpected end of JSON input");
    Value v = ParseValue(0);
    SkipSpace();
    if (p_ != end_) FailChar("after top-level value");
    return v;
  }

 private:
  [[noreturn]] void Fail(const std::string& msg) { Throw(NewSyntaxError(msg)); }
  [[noreturn]] void FailChar(std::string_view context) {
    if (p_ >= end_) Fail("unexpected end of JSON input");
    std::string c;
    unsigned char ch = static_cast<unsigned char>(*p_);
    if (ch < 0x20 || ch >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", ch);
      c = buf;
    } else {
      c = std::string(1, static_cast<char>(ch));
    }
    Fail("invalid character '" + c + "' " + std::string(context) + " (offset " + std::to_string(p_ - begin_) + ")");
  }

  void SkipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) p_++;
  }

  Value ParseValue(int depth) {
    if (p_ >= end_) Fail("unexpected end of JSON input");
    switch (*p_) {
      case '{': return ParseObject(depth + 1);
      case '[': return ParseArray(depth + 1);
      case '"': {
        // Short plain texts repeat as values too (tags, states): shared through the key
        // cache as names are (a text's identity is never seen).
        uint64_t hash;
        return ParseKey(hash);
      }
      case 't': return Word("true", Value::Bool(true));
      case 'f': return Word("false", Value::Bool(false));
      case 'n': return Word("null", Value::Null());
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return ParseNumber();
        FailChar("looking for beginning of value");
    }
  }

  Value Word(std::string_view w, Value v) {
    if (static_cast<size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) {
      for (size_t i = 0; i < w.size(); i++, p_++) {
        if (p_ >= end_) Fail("unexpected end of JSON input");
        if (*p_ != w[i]) FailChar("in literal");
      }
    }
    p_ += w.size();
    return v;
  }

  void CheckDepth(int depth) {
    if (depth > kMaxNesting) Fail("exceeded max depth");
  }

  // Members and elements wait on two stacks shared by all nesting levels, so building a
  // container allocates only the container itself.
  Value ParseObject(int depth) {
    CheckDepth(depth);
    p_++;  // {
    size_t base = members_.size();
    SkipSpace();
    if (p_ < end_ && *p_ == '}') {
      p_++;
      return NewObject();
    }
    for (;;) {
      SkipSpace();
      if (p_ >= end_) Fail("unexpected end of JSON input");
      if (*p_ != '"') FailChar("looking for beginning of object key string");
      uint64_t hash = 0;
      String* key = ParseKey(hash);
      SkipSpace();
      if (p_ >= end_) Fail("unexpected end of JSON input");
      if (*p_ != ':') FailChar("after object key");
      p_++;
      SkipSpace();
      Value v = ParseValue(depth);
      members_.emplace_back(key, v);
      keyHashes_.push_back(hash);
      SkipSpace();
      if (p_ >= end_) Fail("unexpected end of JSON input");
      if (*p_ == ',') {
        p_++;
        continue;
      }
      if (*p_ == '}') {
        p_++;
        // Sized for the members (a repeated key only leaves room unused).
        size_t n = members_.size() - base;
        Object* o = NewObject(static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)));
        if (n <= PropertyMap::kLargestInitialBlock && DistinctKeys(base, n)) {
          // The object is not shared yet and its keys are known distinct: written in order.
          auto fill = o->Props().Fill();
          for (size_t i = 0; i < n; i++) {
            fill.Put(static_cast<uint32_t>(i), members_[base + i].first, members_[base + i].second);
          }
          fill.Publish(static_cast<uint32_t>(n));
        } else {
          o->Props().WithWriteLock([&](auto& m) {
            for (size_t i = base; i < members_.size(); i++) m.Set(members_[i].first, members_[i].second);
          });
        }
        members_.resize(base);
        keyHashes_.resize(base);
        return o;
      }
      FailChar("after object key:value pair");
    }
  }

  Value ParseArray(int depth) {
    CheckDepth(depth);
    p_++;  // [
    size_t base = items_.size();
    SkipSpace();
    if (p_ < end_ && *p_ == ']') {
      p_++;
      return MakeArray(base);
    }
    for (;;) {
      SkipSpace();
      Value v = ParseValue(depth);
      items_.push_back(v);
      SkipSpace();
      if (p_ >= end_) Fail("unexpected end of JSON input");
      if (*p_ == ',') {
        p_++;
        continue;
      }
      if (*p_ == ']') {
        p_++;
        return MakeArray(base);
      }
      FailChar("after array element");
    }
  }

  Value MakeArray(size_t base) {
    Array* a = NewArray(Args(items_.data() + base, items_.size() - base));
    items_.resize(base);
    return a;
  }

  // Object names repeat (records of one shape): short plain names are shared within one
  // parse through a small direct-mapped cache instead of allocating each occurrence. Texts
  // read as values take the same way.
  // hash: the name's hash with bit 32 set, for a name taken through the cache; left 0 for
  // the others.
  String* ParseKey(uint64_t& hash) {
    const char* start = p_ + 1;
    const char* q = start;
    uint32_t h = 2166136261u;
    while (q < end_ && q - start <= 32) {
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c == '\\' || c < 0x20 || c >= 0x80) return ParseString();
      h = (h ^ c) * 16777619u;
      q++;
    }
    if (q >= end_ || *q != '"') return ParseString();
    std::string_view name(start, static_cast<size_t>(q - start));
    String*& slot = keyCache_[h & (kKeyCache - 1)];
    hash = h | (uint64_t{1} << 32);
    p_ = q + 1;
    if (slot && slot->view() == name) return slot;
    slot = String::New(name);
    return slot;
  }

  Value ParseNumber() {
    const char* start = p_;
    if (*p_ == '-') p_++;
    if (p_ >= end_) Fail("unexpected end of JSON input");
    if (*p_ == '0') {
      p_++;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    } else {
      FailChar("in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      p_++;
      if (p_ >= end_) Fail("unexpected end of JSON input");
      if (!(*p_ >= '0' && *p_ <= '9')) FailChar("after decimal point in numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      p_++;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) p_++;
      if (p_ >= end_) Fail("unexpected end of JSON input");
      if (!(*p_ >= '0' && *p_ <= '9')) FailChar("in exponent of numeric literal");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') p_++;
    }
    if (Value quick; QuickNumber(start, p_, quick)) return quick;
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow has no number.
      bool tiny = false;
      for (const char* q = start; q < p_; q++) {
        if (*q == 'e' || *q == 'E') {
          tiny = q + 1 < p_ && q[1] == '-';
          break;
        }
      }
      if (!tiny) Fail("json: cannot unmarshal number " + std::string(start, p_) + " into a number");
      d = *start == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || std::isinf(d)) {
      Fail("json: cannot unmarshal number " + std::string(start, p_) + " into a number");
    }
    return Value::Number(d);
  }

  // A number of at most 15 digits without exponent (checked by ParseNumber's scan): its
  // digits are a whole number below 2^53, and dividing it by the power of ten of its
  // decimals (exact below 10^22) rounds once, as reading the text does. False for others.
  static bool QuickNumber(const char* start, const char* end, Value& out) {
    static constexpr double kScale[16] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const char* q = start;
    bool negative = *q == '-';
    if (negative) q++;
    uint64_t m = 0;
    int digits = 0, decimals = 0;
    bool point = false;
    for (; q < end; q++) {
      char c = *q;
      if (c == '.') {
        point = true;
        continue;
      }
      if (c < '0' || c > '9' || ++digits > 15) return false;  // an exponent, or too long
      m = m * 10 + static_cast<uint64_t>(c - '0');
      decimals += point;
    }
    double d = static_cast<double>(m) / kScale[decimals];
    out = Value::Number(negative ? -d : d);
    return true;
  }

  static void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  int Hex4() {
    if (end_ - p_ < 4) {
      p_ = end_;
      Fail("unexpected end of JSON input");
    }
    int v = 0;
    for (int i = 0; i < 4; i++, p_++) {
      char c = *p_;
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) FailChar("in \\u hexadecimal character escape");
      v = v * 16 + d;
    }
    return v;
  }

  // Length of a valid UTF-8 sequence at q, or 0.
  size_t Utf8Length(const char* q) const {
    auto u = [&](size_t i) { return static_cast<unsigned char>(q[i]); };
    size_t left = static_cast<size_t>(end_ - q);
    unsigned char c = u(0);
    if (c < 0x80) return 1;
    auto cont = [&](size_t i) { return i < left && (u(i) & 0xc0) == 0x80; };
    if (c >= 0xc2 && c <= 0xdf) return cont(1) ? 2 : 0;
    if (c >= 0xe0 && c <= 0xef) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xe0 && u(1) < 0xa0) return 0;
      if (c == 0xed && u(1) > 0x9f) return 0;  // surrogates
      return 3;
    }
    if (c >= 0xf0 && c <= 0xf4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xf0 && u(1) < 0x90) return 0;
      if (c == 0xf4 && u(1) > 0x8f) return 0;
      return 4;
    }
    return 0;
  }

  String* ParseString() {
    p_++;  // opening quote
    // Fast path: no escapes, plain ASCII or valid UTF-8 up to the closing quote.
    const char* start = p_;
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        String* s = String::New(std::string_view(start, p_ - start));
        p_++;
        return s;
      }
      if (c == '\\' || c < 0x20) break;
      if (c >= 0x80) {
        size_t n = Utf8Length(p_);
        if (n == 0) break;
        p_ += n;
        continue;
      }
      p_++;
    }
    std::string buf(start, p_ - start);
    while (p_ < end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        p_++;
        return String::New(buf);
      }
      if (c < 0x20) FailChar("in string literal");
      if (c == '\\') {
        p_++;
        if (p_ >= end_) Fail("unexpected end of JSON input");
        char e = *p_++;
        switch (e) {
          case '"': buf += '"'; break;
          case '\\': buf += '\\'; break;
          case '/': buf += '/'; break;
          case 'b': buf += '\b'; break;
          case 'f': buf += '\f'; break;
          case 'n': buf += '\n'; break;
          case 'r': buf += '\r'; break;
          case 't': buf += '\t'; break;
          case 'u': {
            uint32_t cp = static_cast<uint32_t>(Hex4());
            if (cp >= 0xd800 && cp < 0xdc00) {
              // A high surrogate pairs with a following \u low surrogate; alone it is U+FFFD.
              if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                const char* save = p_;
                p_ += 2;
                uint32_t lo = static_cast<uint32_t>(Hex4());
                if (lo >= 0xdc00 && lo < 0xe000) {
                  cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
                } else {
                  p_ = save;
                  cp = 0xfffd;
                }
              } else {
                cp = 0xfffd;
              }
            } else if (cp >= 0xdc00 && cp < 0xe000) {
              cp = 0xfffd;
            }
            PutUtf8(buf, cp);
            break;
          }
          default:
            p_--;
            FailChar("in string escape code");
        }
        continue;
      }
      if (c >= 0x80) {
        size_t n = Utf8Length(p_);
        if (n == 0) {
          buf += "\xef\xbf\xbd";  // invalid byte: U+FFFD
          p_++;
        } else {
          buf.append(p_, n);
          p_ += n;
        }
        continue;
      }
      buf += static_cast<char>(c);
      p_++;
    }
    Fail("unexpected end of JSON input");
  }

  // Whether the n keys from base are known distinct: each hashed over its whole name and no
  // two hashes equal (equal names hash equal; a name not hashed proves nothing).
  bool DistinctKeys(size_t base, size_t n) const {
    const uint64_t* h = keyHashes_.data() + base;
    for (size_t i = 0; i < n; i++) {
      if (h[i] == 0) return false;
      for (size_t j = 0; j < i; j++) {
        if (h[i] == h[j]) return false;
      }
    }
    return true;
  }

  static constexpr size_t kKeyCache = 256;
  const char* p_;
  const char* begin_;
  const char* end_;
  GcVector<std::pair<String*, Value>> members_;
  std::vector<uint64_t> keyHashes_;  // beside members_, one per member
  GcVector<Value> items_;
  String* keyCache_[kKeyCache] = {};
};

}  // namespace

Value JsonToJs(std::string_view text) { return JsonParser(text).ParseDocument(); }

}  // namespace zarn
