// The regular-expression value: literal texts and flags, the dialect, find-all, replace
// with substitutions, forms, and the exit on a bad pattern.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "helpers.h"
#include "value/constant.h"
#include "value/regexp.h"

#include <re2/re2.h>

namespace zarn::testing {
namespace {

// NativeToRegExp reads its text as a literal such as /a.c/i, and a bad one ends the whole process
// (see the death test below), so the patterns in these tables must compile.
Value Re(std::string_view text) { return NativeToRegExp(text); }

// A closing slash is what makes a text a literal: "/" and "a/b" have no such pair and are matched
// as they stand. The flag g is accepted but does not change a match, as "/abc/g" on "ABC" shows
// next to "/abc/gi".
TEST(RegExpValue, LiteralTextsAndFlags) {
  struct C {
    std::string literal, input;
    bool want;
  } cases[] = {
      {"/a.c/", "abc", true},
      {"/a.c/", "ABC", false},
      {"/abc/i", "xABCx", true},
      {"/abc/gi", "ABC", true},
      {"/abc/g", "ABC", false},
      {"/^b$/m", "a\nb\nc", true},
      {"/^b$/", "a\nb\nc", false},
      {"/a.c/s", "a\nc", true},
      {"/a.c/", "a\nc", false},
      {"/a b c/x", "abc", true},
      {"/", "/", true},
      {"a/b", "a/b", true},
      {"/x$/", "x\n", true},  // $ also before a final line feed
  };
  for (const C& c : cases)
    EXPECT_EQ(Describe(Call(Re(c.literal), "match", {S(c.input)})), c.want ? "b:true" : "b:false")
        << c.literal << " on " << c.input;
  // Both the pattern and the text form drop the slashes and the flag. The flag still has to be
  // stored elsewhere, since the constant form in FormsAndConstant writes it back.
  RegExp* r = NativeToRegExp("/a.c/i");
  EXPECT_EQ(r->Pattern()->view(), "a.c");
  EXPECT_EQ(r->ToString(nullptr)->view(), "a.c");
  // Compile reports a bad pattern by returning null and filling err, where NativeToRegExp exits.
  std::string err;
  EXPECT_EQ(RegExp::Compile("/abc/q", &err), nullptr);
  EXPECT_NE(err.find("q"), std::string::npos);
  EXPECT_EQ(RegExp::Compile("(a", &err), nullptr);
  EXPECT_FALSE(err.empty());
}

// The near misses mark where a construct ends. In "a(?i:b)c" the flag stops with its group, so
// "aBC" fails on the C. For "$42" the lookbehind refuses the 4, and no word boundary lies between
// 4 and 2, so the search finds nothing.
TEST(RegExpValue, Dialect) {
  struct C {
    std::string pattern, input;
    bool want;
  } cases[] = {
      {"/(?<y>\\d{4})-\\k<y>/", "2024-2024", true},
      {"/(?<y>\\d{4})-\\k<y>/", "2024-2025", false},
      {"/(a)\\1/", "aa", true},
      {"/foo(?=bar)/", "foobar", true},
      {"/foo(?!bar)/", "foobar", false},
      {"/(?<=\\$)\\d+/", "$42", true},
      {"/(?<!\\$)\\b\\d+/", "$42", false},
      {"/(?>a+)b/", "aaab", true},
      {"/(?i)hello/", "HeLLo", true},
      {"/a(?i:b)c/", "aBc", true},
      {"/a(?i:b)c/", "aBC", false},
      {"/^\\w+$/", "héllo", true},
      {"/^\\d+$/", "١٢٣", true},
      {"/\\p{L}+/", "中文", true},
      {"/\\u00e9/", "é", true},
      {"/\\x41/", "A", true},
      {"/\\Aab\\z/", "ab", true},
      {"/^(?<x>a)(b)\\1$/", "abb", true},  // \1 is the unnamed group
      {"/^(?<x>a)(b)\\1$/", "aba", false},
      {"/^(?<x>a)(b)\\2$/", "aba", true},
      {"/^[a-z-[aeiou]]+$/", "rhythm", true},
      {"/^[a-z-[aeiou]]+$/", "rhyme", false},
  };
  for (const C& c : cases)
    EXPECT_EQ(Re(c.pattern).As<RegExp>()->Match(c.input, nullptr), c.want) << c.pattern << " on " << c.input;
}

// Empty matches count as results. With x* on "ab" there is one before a, one before b and one at
// the end, which Describe prints as "[||]". A limit of 0 means no limit.
TEST(RegExpValue, FindAll) {
  Value digits = Re("/\\d+/");
  EXPECT_EQ(Describe(Call(digits, "find", {S("a1b22c333")})), "[1|22|333]");
  EXPECT_EQ(Describe(Call(digits, "find", {S("a1b22c333"), N(2)})), "[1|22]");
  EXPECT_EQ(Describe(Call(digits, "find", {S("a1b22c333"), N(0)})), "[1|22|333]");
  EXPECT_EQ(Describe(Call(Re("/x*/"), "find", {S("ab")})), "[||]");
  EXPECT_EQ(Describe(Call(Re("/x*/"), "find", {S("中文")})), "[||]");  // steps by characters
  // An empty match before b, then the run of a's, then one more empty match at the end of the
  // text.
  EXPECT_EQ(Describe(Call(Re("/a*/"), "find", {S("baaa")})), "[|aaa|]");
  EXPECT_EQ(Describe(Call(Re("/./"), "find", {S("é中")})), "[é|中]");
  EXPECT_EQ(Raised([&] { Call(digits, "find"); }), "Error: 参数错误");
  EXPECT_EQ(Raised([&] { Call(digits, "find", {S("1"), S("2")}); }), "Error: 参数类型错误");
  // The function read for find is named findAll.
  const Property* p = RegExpProperties()->Find(Intern("find"));
  // The entry for find is a getter: reading it yields a function value that already knows its
  // receiver, which is why Call goes on to invoke what it gets back.
  Value fn = p->get(digits, nullptr);
  EXPECT_EQ(fn.AsCell()->GetName(), "findAll");
}

// The third argument is a start in bytes, the fourth a count, and -1 as start means the beginning.
// In "é1" the letter takes bytes 0 and 1, so a start of 1 falls inside it and raises, while 2 is
// the digit. A start equal to the length, 4 for "a1b2", is accepted and replaces nothing.
TEST(RegExpValue, ReplaceStartAndCount) {
  Value digits = Re("/\\d/");
  struct C {
    std::vector<Value> args;
    std::string want;
  } cases[] = {
      {{S("a1b2"), S("#")}, "s:a#b#"},
      {{S("a1b2"), S("#"), N(2)}, "s:a1b#"},
      {{S("a1b2"), S("#"), N(-1), N(1)}, "s:a#b2"},
      {{S("a1b2"), S("#"), N(-1), N(0)}, "s:a1b2"},  // a count of 0 changes nothing
      {{S("a1b2"), S("#"), N(4)}, "s:a1b2"},
      {{S("ab"), S("#")}, "s:ab"},
      {{S("a1b2"), S("#"), N(-1), N(-2)}, "raise:Error: Count too small"},
      {{S("a1b2"), S("#"), N(10)}, "raise:Error: startAt must be less than the length of the input string"},
      {{S("é1"), S("#"), N(1)}, "raise:Error: startAt must align to the start of a valid rune in the input string"},
      {{S("é1"), S("#"), N(2)}, "s:é#"},
      {{S("a1b2")}, "raise:Error: 参数错误"},
  };
  for (const C& c : cases) {
    Value got;
    // The method is looked up by hand because Call takes an initializer list and the arguments
    // here sit in a vector. When it raises, got stays empty and err decides the comparison.
    std::string err = Raised([&] { got = digits.As<RegExp>()->GetLocalProperties()->Find(Intern("replace"))->method(
                                        digits, Args(c.args.data(), c.args.size()), nullptr); });
    EXPECT_EQ(err.empty() ? Describe(got) : "raise:" + err, c.want);
  }
}

// Group numbers follow the dialect: in "(?<x>a)(b)" the unnamed b is 1 and x is 2, so "$+", the
// last group, gives a. Two groups with one name share a number: with "(?:(?<n>x)|(?<n>y))(z)" on
// "yz", z is 1 and n is 2, so "$2$1" gives "yz". A group that took no part, as in "(x)?b", is
// replaced by nothing.
TEST(RegExpValue, Substitutions) {
  struct C {
    std::string pattern, input, repl, want;
  } cases[] = {
      {"/([a-z])(\\d)/", "a1", "$2$1", "1a"},
      {"/([a-z])(\\d)/", "a1", "${2}${1}", "1a"},
      {"/([a-z])(\\d)/", "a1", "$0|$&", "a1|a1"},
      {"/([a-z])(\\d)/", "a1", "$$1", "$1"},
      {"/([a-z])(\\d)/", "a1", "$3", "$3"},         // no such group: as written
      {"/([a-z])(\\d)/", "a1", "$12", "a2"},        // the longest run naming a group
      {"/([a-z])(\\d)/", "a1", "$+", "1"},
      {"/([a-z])(\\d)/", "a1", "cost $", "cost $"},  // a lone dollar sign is copied
      {"/(?<l>[a-z])(?<d>\\d)/", "a1", "${d}${l}", "1a"},
      {"/(?<l>[a-z])/", "a1", "${nope}", "${nope}1"},
      {"/b/", "abc", "[$`|$'|$_]", "a[a|c|abc]c"},
      {"/(x)?b/", "ab", "<$1>", "a<>"},
      {"/(?:(?<n>x)|(?<n>y))/", "y", "${n}!", "y!"},
      // Unnamed groups are numbered first, named ones after them.
      {"/(?<x>a)(b)/", "ab", "$1-$2", "b-a"},
      {"/(?<x>a)(b)/", "ab", "$+", "a"},
      {"/(?:(?<n>x)|(?<n>y))(z)/", "yz", "$2$1", "yz"},
      {"/[a-z-[aeiou]]+/", "hello", "#", "#e#o"},
      {"/[\\w-[\\d_]]+/", "ab12_c", "#", "#12_#"},
  };
  for (const C& c : cases)
    EXPECT_EQ(Re(c.pattern).As<RegExp>()->Replace(c.input, c.repl, -1, -1, nullptr), c.want)
        << c.pattern << " " << c.repl;
}

TEST(RegExpValue, FormsAndConstant) {
  Value r = Re("/a.c/i");
  // Printing wraps the bare pattern in the terminal codes for red; the flag is not shown.
  EXPECT_EQ(r.AsCell()->Print(nullptr), "\x1b[31ma.c\x1b[0m");
  std::string json;
  r.AsCell()->MarshalJSON(json);
  EXPECT_EQ(json, "{}");
  EXPECT_EQ(r.AsCell()->GetName(), "regexp");
  std::string bin;
  MarshalConstant(r, bin);
  // The constant is a tag byte followed by the full literal. Writing Pattern() instead would lose
  // the i, and the match against "ABC" after reading it back would fail.
  EXPECT_EQ(bin, "\x06/a.c/i");
  ByteSource src(bin);
  Value back = UnmarshalConstant(src);
  ASSERT_TRUE(IsKind(back, Kind::RegExp));
  EXPECT_TRUE(back.As<RegExp>()->Match("ABC", nullptr));  // the flag survives
  EXPECT_EQ(RegExpProperties()->Size(), 3u);
  EXPECT_EQ(RegExpProperties()->map.KeyAt(0)->view(), "match");
  EXPECT_EQ(RegExpProperties()->map.KeyAt(2)->view(), "replace");
}

// Nested repeats can divide 64 a's in exponentially many ways, and the final "!" makes them all
// fail. The matcher has to give up with a script error naming a limit.
TEST(RegExpValue, LimitRaisesInsteadOfHanging) {
  Value bad = Re("/(a+)+$/");
  std::string input(64, 'a');
  input += "!";
  std::string err = Raised([&] { Call(bad, "match", {S(input)}); });
  EXPECT_EQ(err.rfind("Error: ", 0), 0u) << err;
  EXPECT_NE(err.find("limit"), std::string::npos) << err;
}

// One compiled pattern serves four threads. If captures were kept in the shared object, one thread
// could read another's groups and the replaced text would differ. Failures are counted in an
// atomic and checked after the joins.
TEST(RegExpValue, SharedBetweenThreads) {
  RegExp* r = NativeToRegExp("/(\\w+)@(\\w+)/");
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      GcThreadScope scope;
      for (int i = 0; i < 2000; i++) {
        if (r->Replace("x ann@host y", "$2.$1", -1, -1, nullptr) != "x host.ann y") bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// Patterns are made ready to run on their first search: threads that search fresh
// patterns at the same moment all see complete code and the same results.
TEST(RegExpValue, FirstSearchFromManyThreadsAtOnce) {
  // The patterns differ by number and are not searched here, so the first search of each happens
  // inside the threads.
  std::vector<RegExp*> rs;
  for (int i = 0; i < 40; i++) rs.push_back(NativeToRegExp("/p" + std::to_string(i) + "(\\d+)q/"));
  std::atomic<int> ready{0}, bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++) {
    ts.emplace_back([&] {
      GcThreadScope scope;
      ready++;
      // Spinning until all eight have arrived makes their first searches overlap; without it an
      // early thread could finish before the next one starts.
      while (ready.load() < 8) {
      }
      for (size_t i = 0; i < rs.size(); i++) {
        std::string in = "xp" + std::to_string(i) + "42q";
        if (!rs[i]->Match(in, nullptr) || rs[i]->Replace(in, "$1", -1, -1, nullptr) != "x42") bad++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
}

// The loop drops its patterns one by one, so the forced collection and the finalizer run have
// plenty to release. The kept pattern is still referenced and must still work afterwards.
TEST(RegExpValue, CollectedPatternsAreFreed) {
  RegExp* kept = NativeToRegExp("/k(e)pt/");
  for (int i = 0; i < 2000; i++) {
    RegExp* r = NativeToRegExp("/x" + std::to_string(i) + "(y)/");
    ASSERT_TRUE(r->Match("x" + std::to_string(i) + "y", nullptr));
  }
  GC_gcollect();
  GC_invoke_finalizers();
  EXPECT_EQ(kept->Replace("kept", "$1", -1, -1, nullptr), "e");
}

TEST(RegExpValue, PlainPatternsAndFixedPatterns) {
  std::string err;
  // CompilePattern takes the text as a pattern, slashes included. Read as a literal, "/api/users"
  // would have api as its pattern and users as its flags.
  RegExp* r = RegExp::CompilePattern("/api/users", 0, &err);
  ASSERT_NE(r, nullptr) << err;
  EXPECT_TRUE(r->Match("GET /api/users", nullptr));
  EXPECT_EQ(r->Source()->view(), "/api/users");
  std::string text;
  EXPECT_TRUE(re2::RE2::PartialMatch("x /** hello\n world */ y", DocBlockCommentPattern(), &text));
  EXPECT_EQ(text, "hello\n world");
  EXPECT_TRUE(re2::RE2::PartialMatch("int a; ///  note here", DocLineCommentPattern(), &text));
  EXPECT_EQ(text, "note here");
}

TEST(RegExpDeathTest, BadPatternPrintsAndExits) {
  // The threadsafe style runs the child from a fresh start of the test program instead of
  // continuing after a bare fork, which matters where other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The red line goes to standard output; send it where the death test looks.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        NativeToRegExp("/a(b/");
      },
      ::testing::ExitedWithCode(1), "正则表达式错误: ");
  // The same exit is reached from a stored constant: tag 6 followed by an unclosed group.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        std::string bin = "\x06(x";
        ByteSource src(bin);
        UnmarshalConstant(src);
      },
      ::testing::ExitedWithCode(1), "正则表达式错误: ");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        NativeToRegExp("/abc/q");
      },
      ::testing::ExitedWithCode(1), "正则表达式错误: ");
}

}  // namespace
}  // namespace zarn::testing
