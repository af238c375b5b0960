#pragma once
// The regular-expression value ("regexp"): one compiled backtracking pattern (PCRE2 with
// JIT) in the .NET-like dialect scripts write. A RegExp never changes once made and is
// shared freely between threads: every match gets its own working state.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "value/cell.h"
#include "value/string.h"

typedef struct pcre2_real_code_8 pcre2_code_8;
namespace re2 {
class RE2;
}

namespace zarn {

struct PropertyTable;

class RegExp final : public Cell {
 public:
  // Compiles a pattern text as NativeToRegExp reads it (slashes and flags included);
  // nullptr and the engine's description of the fault in *error when it does not compile.
  static RegExp* Compile(std::string_view text, std::string* error);
  // Compiles a plain pattern (no slashes or flags are read from it) with extra PCRE2
  // options, for native callers that hold a pattern rather than a literal.
  static RegExp* CompilePattern(std::string_view pattern, uint32_t options, std::string* error);

  // The pattern text (without the literal's slashes and flags) and the text as given.
  String* Pattern() const { return pattern_; }
  String* Source() const { return source_; }
  uint32_t Options() const { return options_; }

  // True when the pattern matches anywhere in s. Engine failures (an exceeded match or
  // depth limit) raise "Error" with the engine's message and ctx.
  bool Match(std::string_view s, Context* ctx) const;
  // Calls f(start, end) for each match as the find-all search walks s (each search starts
  // where the previous match ended, one code point further after an empty match, and an
  // empty match at the very end ends it), beginning at byte `from`; stops after `limit`
  // matches when limit > 0, or when f returns false.
  template <class F>
  void ForEachMatch(std::string_view s, size_t from, int64_t limit, Context* ctx, F&& f) const;
  // The texts FindAllString finds.
  GcVector<String*> FindAll(std::string_view s, int64_t limit, Context* ctx) const;
  // The input with matches replaced by the expanded replacement ($1, ${name}, $$, $&, $`,
  // $', $+, $_), starting at byte `start` (negative: 0), at most `count` matches (-1: all).
  // Raises "Error" for a count below -1, a start past the end or inside a character.
  std::string Replace(std::string_view input, std::string_view replacement, int64_t start,
                      int64_t count, Context* ctx) const;

  std::string_view GetName() const override { return "regexp"; }
  String* ToString(Context*) override { return pattern_; }
  std::string Print(Context* ctx) override;
  const PropertyTable* GetLocalProperties() const override;
  void MarshalJSON(std::string& out) override { out += "{}"; }
  void MarshalBin(std::string& out) const override;

  static constexpr uint32_t kCaps = CapBasic | CapLocalProps | CapPrint | CapString | CapConstant | CapJSON;

  // Use Compile or NativeToRegExp; public only for the collector's allocation helper.
  RegExp(String* source, String* pattern, pcre2_code_8* code, uint32_t options);
  ~RegExp() override;

 private:
  // The machine-code form is made on the first search, not when the pattern compiles: a
  // program holds many literals that never run, and making it costs several times what
  // compiling the pattern does.
  void EnsureJit() const;

  // One search from byte `from`: the group offsets (two per group, the whole match first;
  // unset groups hold ~0) in this thread's match data, valid until the thread's next
  // search, or nullptr when nothing matches.
  const size_t* Exec(std::string_view s, size_t from, Context* ctx) const;

  // The .NET number of a group as the PCRE2 group to read: the first set one of the
  // groups it stands for (a name used twice stands for several).
  int PcreGroup(int dotnet, const size_t* ov) const;
  int DotnetGroups() const { return groupStart_.empty() ? static_cast<int>(groups_) : static_cast<int>(groupStart_.size()) - 2; }

  String* source_;
  String* pattern_;
  // .NET group n stands for the PCRE2 groups groupNums_[groupStart_[n] .. groupStart_[n+1]);
  // both empty when the two numberings agree.
  GcVector<int32_t> groupStart_;
  GcVector<int32_t> groupNums_;
  pcre2_code_8* code_;  // owned; freed by the registered destructor
  mutable std::atomic<bool> jitDone_{false};
  uint32_t options_;
  uint32_t groups_;  // capture groups, the whole match excluded
};

// Bytes of the code point at s[i] (1 for a byte that is not valid UTF-8).
size_t RuneLengthAt(std::string_view s, size_t i);

// Compiles a pattern text: "/body/flags" (flags among i, m, s, x, which become options, and
// g, which changes nothing) or any other text used whole. A pattern that does not compile
// prints the red line "正则表达式错误: " + the fault and ends the process with status 1.
RegExp* NativeToRegExp(std::string_view text);
// The red line's text for a pattern that does not compile: "正则表达式错误: " + the fault.
std::string PatternErrorLine(std::string_view error);

// The method table of regular expressions: match, find, replace.
const PropertyTable* RegExpProperties();

// Fixed internal patterns on the linear-time engine: a block comment that opens with two
// stars (group 1 is its text) and a line comment of two or more slashes (group 1 is the
// rest of the line), for the documentation-comment extractor. Built at start-up.
const re2::RE2& DocBlockCommentPattern();
const re2::RE2& DocLineCommentPattern();

// ---------------------------------------------------------------------------------------
template <class F>
void RegExp::ForEachMatch(std::string_view s, size_t from, int64_t limit, Context* ctx, F&& f) const {
  int64_t found = 0;
  size_t pos = from;
  while (pos <= s.size()) {
    const size_t* ov = Exec(s, pos, ctx);
    if (!ov) return;
    size_t b = ov[0], e = ov[1];
    found++;
    if (!f(b, e)) return;
    if (limit > 0 && found >= limit) return;
    if (e > b) {
      pos = e;
    } else {
      if (e >= s.size()) return;
      pos = e + RuneLengthAt(s, e);  // one code point further after an empty match
    }
  }
}

}  // namespace zarn
