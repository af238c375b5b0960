// A bounded mutation loop: scripts with tokens and bytes deleted, doubled and
// swapped must parse or fail with a well-formed error, never crash or hang.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "syntax/lexer.h"
#include "syntax/parser.h"
#include "tree_shape.h"

namespace zarn::syntax {
namespace {

const char* const kCorpus[] = {
#include "data/fuzz_corpus.inc"
};

std::string Mutate(const std::string& src, std::mt19937& rng) {
  std::string s = src;
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits && !s.empty(); ++e) {
    bool byTokens = rng() % 2 == 0;
    if (byTokens) {
      Lexer lexer(s);
      std::vector<Token> toks = lexer.Tokenize();
      s = std::string(lexer.Source());  // offsets count bytes of the lexer's (repaired) text
      if (toks.size() < 2) continue;
      size_t i = rng() % (toks.size() - 1), j = rng() % (toks.size() - 1);
      std::string ti(toks[i].text()), tj(toks[j].text());
      auto begin = static_cast<size_t>(toks[i].start), len = static_cast<size_t>(toks[i].stop() - toks[i].start);
      switch (rng() % 3) {
        case 0: s.erase(begin, len); break;                          // delete a token
        case 1: s.insert(begin, ti + " "); break;                    // duplicate it
        default: if (i != j && toks[j].start >= toks[i].stop()) {      // swap two tokens
            s.replace(static_cast<size_t>(toks[j].start), static_cast<size_t>(toks[j].stop() - toks[j].start), ti);
            s.replace(begin, len, tj);
          }
      }
    } else {
      size_t i = rng() % s.size();
      switch (rng() % 4) {
        case 0: s.erase(i, 1); break;
        case 1: s.insert(i, 1, s[i]); break;
        case 2: std::swap(s[i], s[rng() % s.size()]); break;
        default: s[i] = "(){}[];,`'\"\n /*+=>?.:"[rng() % 22];
      }
    }
  }
  return s;
}

TEST(ParserFuzz, MutatedScriptsNeverCrash) {
  for (const char* seed : kCorpus) ASSERT_TRUE(Parse(seed, "seed.zjs").ok()) << seed << Parse(seed, "s").error()->report;
  std::mt19937 rng(20240611);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  long runs = 0, failures = 0;
  std::vector<std::string> pool(std::begin(kCorpus), std::end(kCorpus));
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string& base = pool[rng() % pool.size()];
    std::string src = Mutate(base, rng);
    ParseResult r = Parse(src, "fuzz.zjs");
    ++runs;
    if (r.ok()) {
      ASSERT_NE(r.program(), nullptr);
      if (pool.size() < 64) pool.push_back(src);  // grow the corpus with valid variants
    } else {
      ++failures;
      const SyntaxError& e = *r.error();
      ASSERT_GE(e.line, 1);
      ASSERT_GE(e.column, 0);
      ASSERT_FALSE(e.tokenText.empty());
      ASSERT_NE(e.report.find("语法错误: "), std::string::npos);
    }
  }
  EXPECT_GT(runs, 100);
  RecordProperty("runs", std::to_string(runs));
  RecordProperty("syntax_errors", std::to_string(failures));
}


// Parsing `src` statement by statement sees exactly the top-level statements of the whole
// tree, in order and of the same shape, and stops at the same first syntax error.
void ExpectEachMatchesWhole(const std::string& src, const std::string& label) {
  ParseResult whole = Parse(src, "f.zjs");
  std::vector<std::string> want;
  if (whole.ok()) {
    if (auto* els = whole.program()->SourceElements())
      for (uint32_t i = 0; i < els->childCount; ++i) want.push_back(testing::Compact(els->children[i]));
  }
  std::vector<std::string> seen;
  ParseResult each = ParseEach(src, "f.zjs", [&](const TokenStream&, SourceElementContext* e) {
    seen.push_back(testing::Compact(e));
    return true;
  });
  // Read ahead on a thread of its own (large sources only), the same statements and errors.
  std::vector<std::string> seenAhead;
  ParseResult ahead = ParseEach(
      src, "f.zjs",
      [&](const TokenStream&, SourceElementContext* e) {
        seenAhead.push_back(testing::Compact(e));
        return true;
      },
      true);
  ASSERT_EQ(whole.ok(), each.ok()) << label;
  ASSERT_EQ(whole.ok(), ahead.ok()) << label;
  if (!whole.ok()) {
    ASSERT_EQ(whole.error()->report, each.error()->report) << label;
    ASSERT_EQ(whole.error()->report, ahead.error()->report) << label;
    return;
  }
  ASSERT_EQ(seen, want) << label;
  ASSERT_EQ(seenAhead, want) << label;
  auto* rest = each.program()->SourceElements();
  EXPECT_TRUE(!rest || rest->childCount == 0) << label;
}

TEST(ParserFuzz, StatementByStatementMatchesTheWholeTree) {
  std::mt19937 rng(20251227);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::vector<std::string> pool(std::begin(kCorpus), std::end(kCorpus));
  long runs = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string src = runs < static_cast<long>(pool.size()) ? pool[static_cast<size_t>(runs)]
                                                             : Mutate(pool[rng() % pool.size()], rng);
    ++runs;
    ASSERT_NO_FATAL_FAILURE(ExpectEachMatchesWhole(src, src));
  }
  // A visitor that asks to stop sees no more statements, and the parse still finds the error.
  int calls = 0;
  ParseResult stopped = ParseEach("a()\nb()\nc(\n", "f.zjs", [&](const TokenStream&, SourceElementContext*) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(stopped.ok());
}

// A file of many runs of tokens read statement by statement, its tokens let go of behind
// the statement at hand, sees the statements of the whole tree and fails with its first
// error: a syntax error deep in the file, one in a statement that crosses runs, and a
// stray character after an earlier syntax error (the stray character is reported).
TEST(ParserFuzz, LargeFilesStatementByStatement) {
  std::string body;
  for (int i = 0; i < 4000; ++i) body += "a" + std::to_string(i) + " = f(x, [1, 2], { k: 'v' })\n";
  std::string longCall = "g(";
  for (int i = 0; i < 3000; ++i) longCall += "x" + std::to_string(i) + ", ";
  // Longer than a reading thread's window.
  std::string longerCall = "h(";
  for (int i = 0; i < 20000; ++i) longerCall += "[x" + std::to_string(i) + "], ";
  const std::string cases[] = {
      body + longCall + "y)\n" + body,
      body + "let = 3\n" + body,
      body + longCall + "y\n" + body,
      body + "let a = = 1\n" + body + "b = \"open\n",
      body + "c = `t ${ d }`",
      body + longerCall + "y)\n" + body,
      body + longerCall + "y\n" + body,
  };
  for (size_t i = 0; i < std::size(cases); ++i) ExpectEachMatchesWhole(cases[i], "case " + std::to_string(i));
  ParseResult late = ParseEach(cases[3], "f.zjs", [](const TokenStream&, SourceElementContext*) { return true; });
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error()->line, 8002);
  EXPECT_EQ(late.error()->tokenText, "\"open");
  ParseResult deep = ParseEach(cases[1], "f.zjs", [](const TokenStream&, SourceElementContext*) { return true; });
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error()->line, 4001);
}

}  // namespace
}  // namespace zarn::syntax
