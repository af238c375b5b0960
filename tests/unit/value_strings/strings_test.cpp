// The text value: forms, iterator, and the method families of its table.
#include <gtest/gtest.h>

#include <vector>

#include "helpers.h"
#include "value/buffer.h"
#include "value/constant.h"
#include "value/hooks.h"
#include "value/regexp.h"
#include "value/string_internal.h"

namespace zarn::testing {
namespace {

// One row of a method table: the call recv.method(args) and the result it must describe.
struct Case {
  std::string recv;
  std::string method;
  std::vector<Value> args;
  std::string want;  // Describe() of the result, or "raise:" + "name: message"
};

// Looks each method up in the shared string table and compares the described result, or the raised
// error, with the row. Unlike Call, it reads a getter entry such as length without invoking what
// comes back.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Value got;
    std::string err = Raised([&] {
      const PropertyTable* t = StringProperties();
      const Property* p = t->Find(Intern(c.method));
      // ASSERT_NE returns from the lambda only, so after a missing method the loop still goes on
      // to the remaining rows.
      ASSERT_NE(p, nullptr) << c.method;
      Value self = S(c.recv);
      got = p->method ? p->method(self, Args(c.args.data(), c.args.size()), nullptr) : p->get(self, nullptr);
    });
    std::string desc = err.empty() ? Describe(got) : "raise:" + err;
    EXPECT_EQ(desc, c.want) << "'" << c.recv << "'." << c.method << " with " << c.args.size() << " args";
  }
}

// Position is part of the contract: KeyAt(i) must give these names in this order, so a new method
// changes both the count and this list.
TEST(StringTable, FiftyFiveKeysInOrder) {
  const PropertyTable* t = StringProperties();
  ASSERT_EQ(t->Size(), 55u);
  const char* keys[] = {"length", "after", "afterLast", "before", "beforeLast", "camelCase", "kebabCase",
                        "snakeCase", "compare", "count", "startsWith", "endsWith", "endsWithAny",
                        "startsWithAny", "equalFold", "fields", "fieldsFunc", "includes", "includesAny",
                        "indexFunc", "indexAny", "indexOf", "indexOffset", "lastIndexFunc", "lastIndexAny",
                        "lastIndexOf", "repeat", "parseNumber", "removeNonPrintable", "reverse", "lowerFirst",
                        "toLower", "upperFirst", "toUpper", "isBlank", "isNotBlank", "substring",
                        "subInBetween", "pad", "padEnd", "padStart", "charAt", "charCodeAt", "replace", "split",
                        "splitAfter", "splitEx", "trim", "trimStart", "trimEnd", "decodeURI", "encodeURI",
                        "match", "slice", "toBuffer"};
  for (size_t i = 0; i < 55; i++) EXPECT_EQ(t->map.KeyAt(i)->view(), keys[i]) << i;
  EXPECT_NE(t->Find(Intern("length"))->get, nullptr);
  // Pointer equality: a text hands out the shared table itself, not a copy of it.
  EXPECT_EQ(S("x").AsCell()->GetLocalProperties(), t);
}

TEST(StringForms, NumberPrintJsonConstant) {
  // The empty text converts to 0, although the parseNumber method gives NaN for it. Surrounding
  // blanks and a value too large for a double also give NaN, not a trimmed number or infinity.
  EXPECT_EQ(String::New("")->ToNumber(), 0);
  EXPECT_EQ(String::New("12")->ToNumber(), 12);
  EXPECT_TRUE(std::isnan(String::New(" 12")->ToNumber()));
  EXPECT_TRUE(std::isnan(String::New("1e400")->ToNumber()));
  EXPECT_EQ(S("ab").AsCell()->Print(nullptr), "\x1b[32m'ab'\x1b[0m");
  std::string json;
  S("<a&b>").AsCell()->MarshalJSON(json);
  EXPECT_EQ(json, "\"\\u003ca\\u0026b\\u003e\"");
  std::string bin;
  MarshalConstant(S("ab"), bin);
  // The literal is split after \x07 because a and b are hexadecimal digits and would otherwise be
  // read as part of the escape.
  EXPECT_EQ(bin, std::string("\x07" "ab", 3));
  std::string own;
  S("ab").AsCell()->MarshalBin(own);
  EXPECT_EQ(own, bin);
  ByteSource src(bin);
  EXPECT_EQ(Describe(UnmarshalConstant(src)), "s:ab");
  // Truth depends on emptiness alone, so "0" is true.
  EXPECT_FALSE(S("").AsCell()->ToBool());
  EXPECT_TRUE(S("0").AsCell()->ToBool());
}

// The iterator yields a key and a character. The key is the byte offset where the character
// starts: é takes two bytes, so 中 comes at 3, not 2.
TEST(StringForms, IteratorYieldsWholeCharacters) {
  Iterator* it = String::New("aé中")->GetIterator();
  EXPECT_EQ(it->GetName(), "array.iterator");
  std::vector<std::string> seen;
  Value items[Iterator::kMaxItems];
  int n = 0;
  while (it->Next(items, n)) seen.push_back(Describe(items[0]) + "=" + Describe(items[1]));
  EXPECT_EQ(seen, (std::vector<std::string>{"n:0=s:a", "n:1=s:é", "n:3=s:中"}));
  EXPECT_FALSE(it->Next(items, n));  // stays at the end
  // A call past the end also resets the key to undefined, so no old item is left behind.
  EXPECT_TRUE(items[0].IsUndefined());
}

// Positions come in two units. In "héllo" the bytes are h 0, é 1-2, l 3, l 4, o 5, so indexOf
// finds l at 3, while charAt counts characters and has it at 2. Feeding an index from one family
// to the other is wrong for non-ASCII text. The slice method counts bytes too and can cut é in
// half, leaving \xc3.
TEST(StringMethods, BytesVersusCodePoints) {
  // Results and arguments are not uniform: count and indexOffset return texts, not numbers. A text
  // argument counts as 0 for charAt, is ignored by slice, and raises for repeat. Counting the
  // empty text gives one more than the number of characters, 6 for "héllo". In reverse, an invalid
  // byte becomes the replacement character U+FFFD.
  RunCases({
      {"", "length", {}, "n:0"},
      {"héllo", "length", {}, "n:5"},
      {"héllo", "indexOf", {S("l")}, "n:3"},
      {"héllo", "charAt", {N(2)}, "s:l"},
      {"héllo", "charCodeAt", {N(1)}, "n:233"},
      {"héllo", "charAt", {N(-1)}, "s:"},
      {"héllo", "charCodeAt", {N(99)}, "n:NaN"},
      {"héllo", "charAt", {S("1")}, "s:h"},
      {"héllo", "lastIndexOf", {S("l")}, "n:4"},
      {"héllo", "lastIndexOf", {S("")}, "n:6"},
      {"héllo", "indexOf", {S("")}, "n:0"},
      {"héllo", "indexOf", {S("z")}, "n:-1"},
      {"aé中b", "indexAny", {S("中b")}, "n:3"},
      {"aé中b", "lastIndexAny", {S("éa")}, "n:1"},
      {"aé中b", "indexAny", {S("")}, "n:-1"},
      {"aé中b", "includesAny", {S("x中")}, "b:true"},
      {"abc", "includesAny", {S("")}, "b:false"},
      {"abcdef", "slice", {N(-3)}, "s:def"},
      {"abcdef", "slice", {N(2), N(-1)}, "s:cde"},
      {"abcdef", "slice", {N(4), N(2)}, "s:"},
      {"abcdef", "slice", {N(10)}, "s:"},
      {"abcdef", "slice", {S("1")}, "s:abcdef"},
      {"abcdef", "slice", {}, "s:abcdef"},
      {"é", "slice", {N(0), N(1)}, "s:\xc3"},
      {"banana", "count", {S("a")}, "s:3"},
      {"abc", "count", {S("")}, "s:4"},
      {"héllo", "count", {S("")}, "s:6"},
      {"banana", "indexOffset", {S("a"), N(2)}, "s:3"},
      {"banana", "indexOffset", {S("a"), N(6)}, "s:-1"},
      {"banana", "indexOffset", {S("z"), N(1)}, "s:-1"},
      {"banana", "indexOffset", {S("a"), S("2")}, "s:3"},
      {"", "indexOffset", {S(""), N(0)}, "s:-1"},
      {"héllo", "reverse", {}, "s:olléh"},
      {"a\xff", "reverse", {}, "s:\xef\xbf\xbd" "a"},
      {"ab", "repeat", {N(3)}, "s:ababab"},
      {"ab", "repeat", {N(0)}, "s:"},
      {"ab", "repeat", {S("2")}, "raise:Error: 参数类型错误"},
      {"ab", "repeat", {N(-1)}, "raise:Error: 参数错误"},
  });
}

TEST(StringMethods, ComparisonAndTests) {
  Array* onlyEmpty = NewArray(0);
  // An array holding just the empty text separates two rules: "x" starts with it, yet an empty
  // receiver gives false.
  onlyEmpty->Push(S(""));
  Array* suffixes = NewArray(0);
  suffixes->Push(S("zz"));
  suffixes->Push(S("lo"));
  // Comparison goes by bytes, so é (first byte c3) sorts after z (7a). Folding maps one character
  // to one character: the Kelvin sign equals K, but ß does not equal SS.
  RunCases({
      {"a", "compare", {S("b")}, "n:-1"},
      {"b", "compare", {S("a")}, "n:1"},
      {"ab", "compare", {S("ab")}, "n:0"},
      {"a", "compare", {S("ab")}, "n:-1"},
      {"\xc3\xa9", "compare", {S("z")}, "n:1"},
      {"Kelvin", "equalFold", {S("\xe2\x84\xaa" "ELVIN")}, "b:true"},
      {"Straße", "equalFold", {S("STRASSE")}, "b:false"},
      {"ÉTÉ", "equalFold", {S("été")}, "b:true"},
      {"abc", "equalFold", {S("ABD")}, "b:false"},
      {"hello", "startsWith", {S("")}, "b:true"},
      {"hello", "endsWith", {S("lo")}, "b:true"},
      {"hello", "includes", {S("ell")}, "b:true"},
      {"x", "startsWithAny", {onlyEmpty}, "b:true"},
      {"", "startsWithAny", {onlyEmpty}, "b:false"},
      {"x", "startsWithAny", {S("x")}, "b:false"},
      {"hello", "endsWithAny", {suffixes}, "b:true"},
      {"abc", "compare", {}, "raise:Error: 参数错误"},
  });
}

TEST(StringMethods, WordSplitter) {
  using strings::SplitWords;
  // In a run of capitals followed by a small letter, the last capital starts the next word: the P
  // of "HTMLParser" goes with "arser", and "ABc" splits into a and bc. Digits form words of their
  // own, and other signs just separate.
  EXPECT_EQ(SplitWords("HTMLParser"), (std::vector<std::string>{"html", "parser"}));
  EXPECT_EQ(SplitWords("fooBarBaz"), (std::vector<std::string>{"foo", "bar", "baz"}));
  EXPECT_EQ(SplitWords("abc123def"), (std::vector<std::string>{"abc", "123", "def"}));
  EXPECT_EQ(SplitWords("  __x--Y"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(SplitWords("ABc"), (std::vector<std::string>{"a", "bc"}));
  // The two families treat é differently: kebabCase drops it, while camelCase keeps it and
  // capitalises it as if a word began there.
  RunCases({
      {"FooBar", "kebabCase", {}, "s:foo-bar"},
      {"hello world", "snakeCase", {}, "s:hello_world"},
      {"hello_world", "camelCase", {}, "s:helloWorld"},
      {"abc123", "kebabCase", {}, "s:abc-123"},
      {"a_é", "kebabCase", {}, "s:a"},
      {"fooé", "camelCase", {}, "s:fooÉ"},
      {"HTMLParser", "camelCase", {}, "s:htmlParser"},
      {"", "camelCase", {}, "s:"},
  });
}

TEST(StringMethods, CaseAndBlank) {
  // Upper-casing is one character to one, so ß stays. The wide space U+3000 counts as blank, and
  // fields splits on it as well. Removing non-printable characters takes out the tab, \x01 and the
  // zero-width space but keeps the plain space.
  RunCases({
      {"ß", "toUpper", {}, "s:ß"},
      {"héLLo", "toUpper", {}, "s:HÉLLO"},
      {"HÉLLO", "toLower", {}, "s:héllo"},
      {"ABC", "toLower", {}, "s:abc"},
      {"éa", "upperFirst", {}, "s:Éa"},
      {"ABC", "lowerFirst", {}, "s:aBC"},
      {"", "upperFirst", {}, "s:"},
      {"", "isBlank", {}, "b:true"},
      {" \t\u3000", "isBlank", {}, "b:true"},
      {" x ", "isNotBlank", {}, "b:true"},
      {"a\tb\x01" "c\u200b d", "removeNonPrintable", {}, "s:abc d"},
      {"   ", "fields", {}, "[]"},
      {" a  b\u3000c ", "fields", {}, "[a|b|c]"},
      {"12.5", "parseNumber", {}, "n:12.5"},
      {"", "parseNumber", {}, "n:NaN"},
  });
}

// The second argument of substring is a length, not an end: (1, 3) on "héllo" gives "éll". A
// negative start counts from the end, and a negative length runs to the end. Zero bytes are
// dropped after the cut: (1, 3) on "ab\0cd" takes b, the zero and c, and returns "bc". For the
// four cutting methods, a separator that is absent or empty leaves the receiver whole.
TEST(StringMethods, CuttingAndSubstring) {
  RunCases({
      {"a-b-c", "after", {S("-")}, "s:b-c"},
      {"a-b-c", "afterLast", {S("-")}, "s:c"},
      {"a-b-c", "before", {S("-")}, "s:a"},
      {"a-b-c", "beforeLast", {S("-")}, "s:a-b"},
      {"abc", "after", {S("x")}, "s:abc"},
      {"abc", "after", {S("")}, "s:abc"},
      {"a[b]c", "subInBetween", {S("["), S("]")}, "s:b"},
      {"a[bc", "subInBetween", {S("["), S("]")}, "s:"},
      {"a[b]c", "subInBetween", {S(""), S("]")}, "s:a[b"},
      {"a[b]c", "subInBetween", {S("["), S("")}, "s:"},
      {"héllo", "substring", {N(1), N(3)}, "s:éll"},
      {"héllo", "substring", {N(-2), N(5)}, "s:lo"},
      {"héllo", "substring", {N(1), N(-1)}, "s:éllo"},
      {"héllo", "substring", {N(9), N(1)}, "s:"},
      {std::string("a\0b", 3), "substring", {N(0), N(3)}, "s:ab"},
      // One byte per character: the same cuts without decoding.
      {"hello", "substring", {N(1), N(3)}, "s:ell"},
      {"hello", "substring", {N(-2), N(5)}, "s:lo"},
      {"hello", "substring", {N(1), N(-1)}, "s:ello"},
      {"hello", "substring", {N(5), N(1)}, "s:"},
      {std::string("ab\0cd", 5), "substring", {N(1), N(3)}, "s:bc"},
      {"héllo", "substring", {S("1"), N(1)}, "raise:Error: 参数类型错误"},
      {"héllo", "substring", {N(1)}, "raise:Error: 参数错误"},
  });
}

TEST(StringScan, OneHighByteAnywhereIsNotAscii) {
  // A high byte in a full eight-byte word or in the tail, at every position.
  for (size_t n : {1u, 7u, 8u, 9u, 17u, 23u}) {
    // The lengths cover a tail alone (1, 7), exactly one word (8), and words followed by a tail
    // (9, 17, 23).
    EXPECT_TRUE(String::New(std::string(n, 'q'))->IsAscii()) << n;
    for (size_t at = 0; at < n; at++) {
      std::string t(n, 'q');
      t[at] = '\xC3';
      EXPECT_FALSE(String::New(t)->IsAscii()) << n << " at " << at;
    }
  }
  // A piece cut from a one-byte text is one-byte; its length counts bytes.
  String* s = String::New("abcdefghijklmnopqrstuvwxyz");
  ASSERT_TRUE(s->IsAscii());
  // Ten characters from index 3, so d through m. Calling the function directly keeps the resulting
  // String at hand for the IsAscii check.
  Value piece = strings::strSubstring(s, std::vector<Value>{Value::Number(3), Value::Number(10)}, nullptr);
  EXPECT_EQ(piece.AsString()->view(), "defghijklm");
  EXPECT_TRUE(piece.AsString()->IsAscii());
}

TEST(StringScan, OneByteNeedle) {
  using strings::Find;
  constexpr size_t npos = std::string_view::npos;
  // The explicit length of 5 keeps the zero byte inside the view; built from the bare literal, the
  // view would end after the first a. The offsets are a 0, zero 1, b 2, a 3 and \xC3 4.
  std::string_view hay("a\0ba\xC3", 5);
  EXPECT_EQ(Find(hay, "a"), 0u);
  EXPECT_EQ(Find(hay, "a", 1), 3u);
  EXPECT_EQ(Find(hay, std::string_view("\0", 1)), 1u);
  EXPECT_EQ(Find(hay, "\xC3"), 4u);
  EXPECT_EQ(Find(hay, "a", 4), npos);
  EXPECT_EQ(Find(hay, "a", 5), npos);
  // A start beyond the end must give npos without reading memory. At exactly the end, an empty
  // needle is still found there.
  EXPECT_EQ(Find(hay, "a", 6), npos);
  EXPECT_EQ(Find(hay, "", 5), 5u);
  EXPECT_EQ(Find("", "a"), npos);
}

// The missing width is shared out with the smaller half on the left: "ab" to 5 needs 3, so one
// goes left and two right, and each side starts the pad text afresh, giving "x", "ab", "xy". An
// empty pad text means spaces. Only pad among the three accepts its width as text, and an enormous
// width raises instead of being allocated.
TEST(StringMethods, PaddingCountsCharacters) {
  RunCases({
      {"ab", "pad", {N(5), S("xy")}, "s:xabxy"},
      {"ab", "padStart", {N(5), S("xy")}, "s:xyxab"},
      {"ab", "padEnd", {N(5), S("xy")}, "s:abxyx"},
      {"ab", "pad", {S("5"), S("xy")}, "s:xabxy"},
      {"ab", "padStart", {S("5"), S("xy")}, "raise:Error: 参数类型错误"},
      {"ab", "padEnd", {N(4), S("")}, "s:ab  "},
      {"abc", "pad", {N(2), S("x")}, "s:abc"},
      // The receiver and the pad text are counted and repeated by characters.
      {"é", "padStart", {N(3), S("0")}, "s:00é"},
      {"ab", "padEnd", {N(5), S("中文")}, "s:ab中文中"},
      {"ab", "pad", {N(1e12), S("x")}, "raise:Error: 参数错误"},
  });
}

// The argument is a set of characters, not a prefix or suffix: "éa" strips é and a in whatever
// order they come. An empty set strips nothing and does not fall back to white space.
TEST(StringMethods, Trimming) {
  RunCases({
      {"\t\u3000hi \u3000\t", "trim", {}, "s:hi"},
      {"\t hi ", "trimStart", {}, "s:hi "},
      {"\t hi ", "trimEnd", {}, "s:\t hi"},
      {"xxhixx", "trim", {S("x")}, "s:hi"},
      {"xxhixx", "trim", {S("")}, "s:xxhixx"},
      {"éaéhié", "trim", {S("éa")}, "s:hi"},
      {"xxhixx", "trimEnd", {S("x")}, "s:xxhi"},
  });
}

// The count in split is the largest number of pieces, and the last piece keeps the rest uncut; 0
// gives no pieces. In replace it limits the replacements, with -1 for all. Text as a count raises
// in split but is converted in replace. Replacing the empty text inserts before each character and
// at the end, and splitEx leaves out empty pieces.
TEST(StringMethods, SplitAndReplaceCounts) {
  RunCases({
      {"a,b,,c", "split", {S(",")}, "[a|b||c]"},
      {"a,b,,c", "splitEx", {S(",")}, "[a|b|c]"},
      {"a,b,c", "split", {S(","), N(2)}, "[a|b,c]"},
      {"a,b,c", "splitAfter", {S(",")}, "[a,|b,|c]"},
      {"a,b,c", "splitAfter", {S(","), N(2)}, "[a,|b,c]"},
      {"a,b,c", "split", {S(","), N(0)}, "[]"},
      {"", "split", {S(",")}, "[]"},
      {"aé中", "split", {S("")}, "[a|é|中]"},
      {"aé中", "split", {S(""), N(2)}, "[a|é中]"},
      {"", "split", {S("")}, "[]"},
      {"abc", "splitEx", {S("")}, "[]"},
      {"a,b", "split", {S(","), S("1")}, "raise:Error: 参数类型错误"},
      {"aaa", "replace", {S("a"), S("b")}, "s:bbb"},
      {"aaa", "replace", {S("a"), S("b"), N(2)}, "s:bba"},
      {"aaa", "replace", {S("a"), S("b"), N(0)}, "s:aaa"},
      {"aaa", "replace", {S("a"), S("b"), N(-1)}, "s:bbb"},
      {"aaa", "replace", {S("a"), S("b"), S("1")}, "s:baa"},
      {"ab", "replace", {S(""), S("-")}, "s:-a-b-"},
      {"é", "replace", {S(""), S("-"), N(1)}, "s:-é"},
      {"aaaa", "replace", {S("aa"), S("b")}, "s:bb"},
      {"abc", "replace", {S("a")}, "raise:Error: 参数错误"},
  });
  // A count that has no number form counts as 0.
  Value obj = NewDefaultObject("o");
  RunCases({{"aaa", "replace", {S("a"), S("b"), obj}, "s:aaa"}});
  // The empty text gives one empty piece.
  Value pieces = Call(S(""), "split", {S(",")});
  // Describe prints "[]" both for no pieces and for a single empty one, so the size has to be
  // checked to tell them apart.
  EXPECT_EQ(pieces.As<Array>()->Snapshot().size(), 1u);
}

// The encoding is the form style: a space becomes +, and UTF-8 bytes become %XX in capitals.
// Decoding accepts small hex digits too, and its error quotes the broken escape, cut short if the
// text ends there.
TEST(StringMethods, UriAndBuffer) {
  RunCases({
      {"a b&c", "encodeURI", {}, "s:a+b%26c"},
      {"é~", "encodeURI", {}, "s:%C3%A9~"},
      {"a+b%26c", "decodeURI", {}, "s:a b&c"},
      {"%c3%A9", "decodeURI", {}, "s:é"},
      {"a%zz", "decodeURI", {}, "raise:Error: invalid URL escape \"%zz\""},
      {"a%2", "decodeURI", {}, "raise:Error: invalid URL escape \"%2\""},
  });
  auto bytes = [](Value b) { return std::string(b.As<Buffer>()->Bytes()); };
  EXPECT_EQ(bytes(Call(S("aGk="), "toBuffer", {S("base64")})), "hi");
  // Line breaks inside Base64 text are skipped, whereas missing fill and foreign characters below
  // still raise.
  EXPECT_EQ(bytes(Call(S("aGVs\r\nbG8="), "toBuffer", {S("base64")})), "hello");
  EXPECT_EQ(bytes(Call(S("6869"), "toBuffer", {S("hex")})), "hi");
  EXPECT_EQ(bytes(Call(S("6A6b"), "toBuffer", {S("hex")})), "jk");
  EXPECT_EQ(bytes(Call(S("é"), "toBuffer", {S("utf8")})), "é");
  // Without an argument the bytes are the text's own UTF-8, the same as asking for utf8.
  EXPECT_EQ(bytes(Call(S("é"), "toBuffer")), "é");
  EXPECT_NE(Raised([] { Call(S("686"), "toBuffer", {S("hex")}); }), "");
  EXPECT_NE(Raised([] { Call(S("aGk"), "toBuffer", {S("base64")}); }), "");
  EXPECT_NE(Raised([] { Call(S("a*k="), "toBuffer", {S("base64")}); }), "");
}

// A stand-in for a script function: the fake engine hook calls `body`.
class FakeFunction final : public Cell {
 public:
  // Kind::Function makes the string methods take this cell for a callable script function. The
  // hook casts it back to FakeFunction, so no other kind of function may reach it while the
  // fixture is active.
  explicit FakeFunction(Value (*body)(String*)) : Cell(Kind::Function, 0), body_(body) {}
  std::string_view GetName() const override { return "fake"; }
  // A plain function pointer, so the lambdas given to Fn cannot capture anything.
  Value (*body_)(String*);
};

// Global because the hook is a captureless lambda stored as a function pointer and has no other
// place to count.
int g_calls = 0;

// Swaps the engine's runFunction for one that counts and calls the fake body. The old hook must be
// put back in TearDown, or later tests in this process would run through the fake.
class Predicates : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Engine().runFunction;
    Engine().runFunction = [](Context*, Value fn, Args args) -> Value {
      g_calls++;
      return fn.As<FakeFunction>()->body_(args[0].AsString());
    };
    g_calls = 0;
  }
  void TearDown() override { Engine().runFunction = saved_; }
  Value Fn(Value (*body)(String*)) { return GcNew<FakeFunction>(body); }
  Value (*saved_)(Context*, Value, Args) = nullptr;
};

// A predicate matches only when it returns true itself: the number 1 is not taken as true, so
// indexFunc gives -1. Without a function, indexFunc finds nothing and fieldsFunc returns the text
// as one field, or no fields for the empty text. Adjacent separators leave no empty fields.
TEST_F(Predicates, IndexFuncAndFieldsFunc) {
  Value isL = Fn([](String* c) { return Value::Bool(c->view() == "l"); });
  Value one = Fn([](String*) { return Value::Number(1); });
  Value comma = Fn([](String* c) { return Value::Bool(c->view() == "," || c->view() == "、"); });
  RunCases({
      {"héllo", "indexFunc", {isL}, "n:3"},
      {"héllo", "lastIndexFunc", {isL}, "n:4"},
      {"héllo", "indexFunc", {one}, "n:-1"},
      {"héllo", "indexFunc", {N(1)}, "n:-1"},
      {"a,b、、c,", "fieldsFunc", {comma}, "[a|b|c]"},
      {"abc", "fieldsFunc", {N(1)}, "[abc]"},
      {"", "fieldsFunc", {N(1)}, "[]"},
  });
  g_calls = 0;
  Call(S("héllo"), "indexFunc", {isL});
  EXPECT_EQ(g_calls, 3);  // stops at the first match
  g_calls = 0;
  Call(S("中文ab"), "fieldsFunc", {comma});
  EXPECT_EQ(g_calls, 4);  // once per code point
  // The return type is spelled out because the body never returns a value to deduce it from. The
  // error must pass through indexFunc unchanged.
  Value boom = Fn([](String*) -> Value { ThrowError("Error", "boom"); });
  EXPECT_EQ(Raised([&] { Call(S("x"), "indexFunc", {boom}); }), "Error: boom");
}

// Without any match the result is null, not an empty array, and an argument that is not a regular
// expression gives undefined rather than an error.
TEST(StringMethods, MatchWithRegExp) {
  Value digits = NativeToRegExp("/\\d+/");
  Value never = NativeToRegExp("/zzz/");
  RunCases({
      {"a1b22c333", "match", {digits}, "[1|22|333]"},
      {"abc", "match", {never}, "null"},
      {"abc", "match", {S("b")}, "undefined"},
  });
}

}  // namespace
}  // namespace zarn::testing
