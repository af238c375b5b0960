// RegExp on PCRE2: compiling literal texts, matching with per-thread working state, the
// find-all walk and replacement with .NET-style substitutions.
#include "value/regexp.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "util/startup.h"
#include "value/constant.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/regexp_dialect.h"
#include "value/string_internal.h"

namespace zarn {

namespace {

constexpr uint32_t kBaseOptions =
    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_BSUX | PCRE2_DUPNAMES;
constexpr std::string_view kPatternErrorPrefix = "正则表达式错误: ";

std::string EngineMessage(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "regular expression error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

pcre2_compile_context* CompileContext() {
  // Dot and $ treat only a line feed as the end of a line.
  static pcre2_compile_context* cc = [] {
    // Compiled patterns live in the collector's uncollectable heap and are freed by the
    // RegExp's registered destructor, so leak checkers that do not scan collected memory
    // still see who holds them.
    pcre2_general_context* g = pcre2_general_context_create(
        [](PCRE2_SIZE n, void*) -> void* { return GC_MALLOC_ATOMIC_UNCOLLECTABLE(n); },
        [](void* p, void*) { GC_FREE(p); }, nullptr);
    pcre2_compile_context* c = pcre2_compile_context_create(g);
    pcre2_set_newline(c, PCRE2_NEWLINE_LF);
    return c;
  }();
  return cc;
}

// Working state of the matches run on one thread: regexps are shared between threads, so
// nothing mutable lives in the RegExp itself.
struct MatchState {
  pcre2_match_data* md = nullptr;
  uint32_t pairs = 0;
  pcre2_match_context* mc = nullptr;
  pcre2_jit_stack* stack = nullptr;

  MatchState() {
    mc = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (mc && stack) pcre2_jit_stack_assign(mc, nullptr, stack);
  }
  ~MatchState() {
    if (md) pcre2_match_data_free(md);
    if (stack) pcre2_jit_stack_free(stack);
    if (mc) pcre2_match_context_free(mc);
  }
  pcre2_match_data* Data(uint32_t need) {
    if (need > pairs) {
      if (md) pcre2_match_data_free(md);
      pairs = need < 16 ? 16 : need;
      md = pcre2_match_data_create(pairs, nullptr);
      if (!md) throw std::bad_alloc();
    }
    return md;
  }
};

MatchState& State() {
  thread_local MatchState s;
  return s;
}

}  // namespace

size_t RuneLengthAt(std::string_view s, size_t i) {
  size_t len;
  strings::DecodeRune(s, i, &len);
  return len;
}

RegExp::RegExp(String* source, String* pattern, pcre2_code_8* code, uint32_t options)
    : Cell(Kind::RegExp, kCaps), source_(source), pattern_(pattern), code_(code), options_(options) {
  uint32_t n = 0;
  pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &n);
  groups_ = n;
}

RegExp::~RegExp() {
  if (code_) pcre2_code_free(code_);
  code_ = nullptr;
}

RegExp* RegExp::Compile(std::string_view text, std::string* error) {
  std::string_view pattern = text;
  uint32_t options = 0;
  if (text.size() >= 2 && text.front() == '/') {
    size_t last = text.rfind('/');
    std::string_view flags = text.substr(last + 1);
    bool letters = last > 0;
    for (char c : flags) letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    if (letters) {
      for (char c : flags) {
        switch (c) {
          case 'i': options |= PCRE2_CASELESS; break;
          case 'm': options |= PCRE2_MULTILINE; break;
          case 's': options |= PCRE2_DOTALL; break;
          case 'x': options |= PCRE2_EXTENDED; break;
          case 'g': break;  // every search of a RegExp already walks all matches
          default:
            if (error) *error = std::string("invalid flag '") + c + "' in " + std::string(text);
            return nullptr;
        }
      }
      pattern = text.substr(1, last - 1);
    }
  }
  RegExp* r = CompilePattern(pattern, options, error);
  if (r && pattern.size() != text.size()) r->source_ = String::New(text);
  return r;
}

RegExp* RegExp::CompilePattern(std::string_view pattern, uint32_t options, std::string* error) {
  regex_dialect::Translation tr = regex_dialect::Translate(pattern, (options & PCRE2_EXTENDED) != 0);
  int code = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(tr.pattern.data()), tr.pattern.size(),
                                 kBaseOptions | options, &code, &offset, CompileContext());
  if (!re) {
    if (error) *error = EngineMessage(code) + " at offset " + std::to_string(offset) + " in " + std::string(pattern);
    return nullptr;
  }
  String* pat = String::New(pattern);
  RegExp* r = GcNew<RegExp>(pat, pat, re, options);
  if (!tr.groups.empty()) {
    for (const auto& g : tr.groups) {
      r->groupStart_.push_back(static_cast<int32_t>(r->groupNums_.size()));
      for (int n : g) r->groupNums_.push_back(n);
    }
    r->groupStart_.push_back(static_cast<int32_t>(r->groupNums_.size()));
  }
  GcRegisterDestructor(r);
  return r;
}

std::string PatternErrorLine(std::string_view error) {
  std::string line(kPatternErrorPrefix);
  line += error;
  return line;
}

RegExp* NativeToRegExp(std::string_view text) {
  std::string error;
  RegExp* r = RegExp::Compile(text, &error);
  if (r) return r;
  std::fflush(stdout);
  PrintError(PatternErrorLine(error));
  std::fflush(nullptr);
  // Other threads (parallel compile tasks) may still run: leave without static destructors.
  std::_Exit(1);
}

void RegExp::EnsureJit() const {
  if (jitDone_.load(std::memory_order_acquire)) return;
  // Once per pattern, and never while another thread matches it: threads wait here until
  // the code is complete.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  if (jitDone_.load(std::memory_order_relaxed)) return;
  // Without JIT (an unsupported pattern or platform) the interpreter runs the same pattern.
  pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  jitDone_.store(true, std::memory_order_release);
}

const size_t* RegExp::Exec(std::string_view s, size_t from, Context* ctx) const {
  EnsureJit();
  MatchState& st = State();
  pcre2_match_data* md = st.Data(groups_ + 1);
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, 0, md, st.mc);
  if (rc == PCRE2_ERROR_NOMATCH) return nullptr;
  if (rc < 0) ThrowError("Error", EngineMessage(rc), ctx);
  return pcre2_get_ovector_pointer(md);
}

int RegExp::PcreGroup(int dotnet, const size_t* ov) const {
  if (groupStart_.empty()) return dotnet;
  int b = groupStart_[dotnet], e = groupStart_[dotnet + 1];
  for (int k = b; k < e; k++)
    if (ov[2 * groupNums_[k]] != PCRE2_UNSET) return groupNums_[k];
  return groupNums_[b];
}

namespace {

// Where a text is not valid UTF-8, patterns run over its decoded form: each byte that starts
// no valid sequence reads as U+FFFD, as wherever else a text is decoded, so that "." and the
// classes match it. A valid text is used as it is. `from`, when given, is a byte position of
// `s` at a character start and is moved to the same character of the decoded form.
std::string_view Decoded(std::string_view s, std::string& buf, size_t* from = nullptr) {
  size_t i = 0, len = 0;
  while (i < s.size()) {
    uint64_t word;
    if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    if (strings::DecodeRune(s, i, &len) == strings::kReplacement && len == 1) break;
    i += len;
  }
  if (i == s.size()) return s;
  size_t at = from ? *from : 0;
  bool moved = !from || at < i;
  buf.reserve(s.size() + 16);
  buf.assign(s.substr(0, i));
  while (i < s.size()) {
    if (!moved && i >= at) {
      *from = buf.size();
      moved = true;
    }
    char32_t r = strings::DecodeRune(s, i, &len);
    if (r == strings::kReplacement && len == 1) {
      strings::AppendRune(buf, strings::kReplacement);
    } else {
      buf.append(s.substr(i, len));
    }
    i += len;
  }
  if (!moved) *from = buf.size();
  return buf;
}

}  // namespace

bool RegExp::Match(std::string_view text, Context* ctx) const {
  std::string buf;
  return Exec(Decoded(text, buf), 0, ctx) != nullptr;
}

GcVector<String*> RegExp::FindAll(std::string_view text, int64_t limit, Context* ctx) const {
  std::string buf;
  std::string_view s = Decoded(text, buf);
  GcVector<String*> out;
  ForEachMatch(s, 0, limit, ctx, [&](size_t b, size_t e) {
    out.push_back(String::New(s.substr(b, e - b)));
    return true;
  });
  return out;
}

namespace {

// One piece of a parsed replacement text.
struct Piece {
  enum Type : uint8_t { Literal, Group, Named, Whole, Before, After, LastGroup, Input } type;
  size_t off = 0, len = 0;   // Literal: the bytes of the replacement
  int group = 0;             // Group
  std::vector<int> named;    // Named: the groups of that name (several with duplicate names)
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<Piece> ParseReplacement(std::string_view r, const pcre2_code* code, uint32_t groups) {
  std::vector<Piece> out;
  size_t lit = 0;
  auto flush = [&](size_t end) {
    if (end > lit) out.push_back(Piece{Piece::Literal, lit, end - lit, 0, {}});
  };
  auto add = [&](size_t at, size_t next, Piece p) {
    flush(at);
    out.push_back(std::move(p));
    lit = next;
  };
  for (size_t i = 0; i < r.size(); i++) {
    if (r[i] != '$' || i + 1 >= r.size()) continue;
    char c = r[i + 1];
    if (IsDigit(c)) {
      // The longest prefix of the digit run that names an existing group.
      int64_t num = 0, best = -1;
      size_t j = i + 1, bestEnd = 0;
      while (j < r.size() && IsDigit(r[j])) {
        num = num * 10 + (r[j] - '0');
        if (num > static_cast<int64_t>(groups) + 1000000) break;
        j++;
        if (num <= static_cast<int64_t>(groups)) {
          best = num;
          bestEnd = j;
        }
      }
      if (best >= 0) {
        add(i, bestEnd, Piece{Piece::Group, 0, 0, static_cast<int>(best), {}});
        i = bestEnd - 1;
      }
      continue;
    }
    if (c == '{') {
      size_t close = r.find('}', i + 2);
      if (close == std::string_view::npos) continue;
      std::string name(r.substr(i + 2, close - i - 2));
      if (name.empty()) continue;
      bool digits = true;
      for (char d : name) digits = digits && IsDigit(d);
      if (digits) {
        if (name.size() > 9) continue;
        int64_t num = std::stoll(name);
        if (num > static_cast<int64_t>(groups)) continue;
        add(i, close + 1, Piece{Piece::Group, 0, 0, static_cast<int>(num), {}});
      } else {
        PCRE2_SPTR first = nullptr, last = nullptr;
        int rc = pcre2_substring_nametable_scan(code, reinterpret_cast<PCRE2_SPTR>(name.c_str()), &first, &last);
        if (rc < 0) continue;
        uint32_t entry = 0;
        pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry);
        Piece p{Piece::Named, 0, 0, 0, {}};
        if (!first) {
          p.named.push_back(rc);
        } else {
          for (PCRE2_SPTR e = first; e <= last; e += entry) p.named.push_back((e[0] << 8) | e[1]);
        }
        add(i, close + 1, std::move(p));
      }
      i = close;
      continue;
    }
    Piece::Type t;
    switch (c) {
      case '$':
        // Two dollar signs give one: keep the first as literal, skip the second.
        flush(i + 1);
        lit = i + 2;
        i++;
        continue;
      case '&': t = Piece::Whole; break;
      case '`': t = Piece::Before; break;
      case '\'': t = Piece::After; break;
      case '+': t = Piece::LastGroup; break;
      case '_': t = Piece::Input; break;
      default: continue;
    }
    add(i, i + 2, Piece{t, 0, 0, 0, {}});
    i++;
  }
  flush(r.size());
  return out;
}

void AppendGroup(std::string& out, std::string_view s, const size_t* ov, int g) {
  size_t b = ov[2 * g], e = ov[2 * g + 1];
  if (b == PCRE2_UNSET || e < b) return;
  out.append(s.substr(b, e - b));
}

}  // namespace

std::string RegExp::Replace(std::string_view text, std::string_view replacement, int64_t start,
                            int64_t count, Context* ctx) const {
  std::string_view input = text;
  if (count < -1) ThrowError("Error", "Count too small", ctx);
  if (count == 0) return std::string(input);
  if (start < 0) start = 0;
  size_t from = static_cast<size_t>(start);
  if (from > input.size()) ThrowError("Error", "startAt must be less than the length of the input string", ctx);
  if (from < input.size() && (static_cast<unsigned char>(input[from]) & 0xC0) == 0x80) {
    size_t p = from;
    while (p > 0 && from - p < 3 && (static_cast<unsigned char>(input[p]) & 0xC0) == 0x80) p--;
    // A stray continuation byte is a code point of its own; only a sequence that starts
    // before it and takes it in makes the start fall inside a character.
    if (p < from && p + RuneLengthAt(input, p) > from)
      ThrowError("Error", "startAt must align to the start of a valid rune in the input string", ctx);
  }
  std::string buf;
  input = Decoded(text, buf, &from);
  std::vector<Piece> pieces;
  bool parsed = false;
  std::string out;
  size_t copied = 0;
  int64_t done = 0;
  size_t pos = from;
  while (pos <= input.size()) {
    const size_t* ov = Exec(input, pos, ctx);
    if (!ov) break;
    if (!parsed) {
      pieces = ParseReplacement(replacement, code_, static_cast<uint32_t>(DotnetGroups()));
      parsed = true;
      out.reserve(input.size());
    }
    size_t b = ov[0], e = ov[1];
    out.append(input.substr(copied, b - copied));
    for (const Piece& p : pieces) {
      switch (p.type) {
        case Piece::Literal: out.append(replacement.substr(p.off, p.len)); break;
        case Piece::Group: AppendGroup(out, input, ov, PcreGroup(p.group, ov)); break;
        case Piece::Named:
          for (int g : p.named) {
            if (ov[2 * g] != PCRE2_UNSET) {
              AppendGroup(out, input, ov, g);
              break;
            }
          }
          break;
        case Piece::Whole: out.append(input.substr(b, e - b)); break;
        case Piece::Before: out.append(input.substr(0, b)); break;
        case Piece::After: out.append(input.substr(e)); break;
        case Piece::LastGroup: AppendGroup(out, input, ov, PcreGroup(DotnetGroups(), ov)); break;
        case Piece::Input: out.append(input); break;
      }
    }
    copied = e;
    done++;
    if (count > 0 && done >= count) break;
    if (e > b) {
      pos = e;
    } else {
      if (e >= input.size()) break;
      pos = e + RuneLengthAt(input, e);
    }
  }
  if (!parsed) return std::string(text);
  out.append(input.substr(copied));
  return out;
}

std::string RegExp::Print(Context*) { return "\x1b[31m" + pattern_->str() + "\x1b[0m"; }

void RegExp::MarshalBin(std::string& out) const {
  PutU8(out, ConstRegExp);
  // The text as written, so the flags survive a round trip through compiled code.
  out += source_->view();
}

namespace {
Value ReadRegExpConstant(ByteSource& payload) { return NativeToRegExp(payload.rest()); }
}  // namespace

ZARN_STARTUP(Values, 6) { RegisterConstantReader(ConstRegExp, &ReadRegExpConstant); }

}  // namespace zarn
