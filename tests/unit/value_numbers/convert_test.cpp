// Argument checkers, native trees and JSON text to values.
#include <nlohmann/json.hpp>

#include <cmath>

#include "helpers.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/json.h"
#include "value/native.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn::testing {
namespace {

// Raised joins the error's name and message with a colon, so this expects an Error whose name is
// plainly "Error", and the whole text must match, not just a prefix.
constexpr const char* kArg = "Error: 参数类型错误";

// Pins what each checker accepts first, then what it refuses. The checkers do not coerce between
// kinds: the text "5" is no int and the number 1 is no bool, although ToString does accept
// numbers, null and big integers.
TEST(Checkers, AcceptRules) {
  Object* o = NewObject();
  Value fn = NewNativeFunction("f", [](Args, Context*) { return Value::Undefined(); });
  EXPECT_EQ(ToInt(Num(3.9), nullptr), 3);
  // Fractions are cut toward zero, so -3.9 gives -3, where rounding down would give -4.
  EXPECT_EQ(ToInt(Num(-3.9), nullptr), -3);
  // NaN and numbers too large for the integer type give that type's minimum instead of raising.
  // ToInt32 does the same for 2^32, where keeping the low 32 bits would have given 0.
  EXPECT_EQ(ToInt(Num(std::nan("")), nullptr), INT64_MIN);
  EXPECT_EQ(ToInt64(Num(1e300), nullptr), INT64_MIN);
  EXPECT_EQ(ToInt32(Num(4294967296.0), nullptr), INT32_MIN);
  EXPECT_EQ(ToFloat64(Num(2.5), nullptr), 2.5);
  // A text of one character is taken as its byte, 65 for "A"; two characters are refused in the
  // table below.
  EXPECT_EQ(ToByte(Str("A"), nullptr), 65);
  // Unlike the wider integers, a byte keeps only its low eight bits: 256 gives 0, 300 gives 300 -
  // 256 = 44, and -1 gives 255.
  EXPECT_EQ(ToByte(Num(256), nullptr), 0);
  EXPECT_EQ(ToByte(Num(300), nullptr), 44);
  EXPECT_EQ(ToByte(Num(-1), nullptr), 255);
  EXPECT_EQ(ToByte(Num(std::nan("")), nullptr), 0);
  EXPECT_TRUE(ToBool(Value::Bool(true), nullptr));
  EXPECT_EQ(ToString(Num(5), nullptr)->str(), "5");
  EXPECT_EQ(ToString(Value::Null(), nullptr)->str(), "null");
  EXPECT_EQ(ToString(Big("7"), nullptr)->str(), "7");
  EXPECT_EQ(ToBytes(Value::Bool(false), nullptr), "false");
  EXPECT_EQ(ToObject(o, nullptr), o);

  // Each row wraps its call in a lambda, so nothing raises while the table is being built; the
  // rows that need o or fn capture them by reference and must run inside this test.
  struct Bad {
    const char* what;
    std::function<void()> call;
  } bad[] = {
      {"ToByte AB", [] { ToByte(Str("AB"), nullptr); }},
      {"ToByte bool", [] { ToByte(Value::Bool(true), nullptr); }},
      {"ToBool 1", [] { ToBool(Num(1), nullptr); }},
      {"ToInt text", [] { ToInt(Str("5"), nullptr); }},
      {"ToInt32 null", [] { ToInt32(Value::Null(), nullptr); }},
      {"ToFloat64 big", [] { ToFloat64(Big("1"), nullptr); }},
      {"ToString object", [&] { ToString(o, nullptr); }},
      {"ToString native fn", [&] { ToString(fn, nullptr); }},
      {"ToString empty", [] { ToString(Value(), nullptr); }},
      {"ToBytes object", [&] { ToBytes(o, nullptr); }},
      {"ToObject number", [] { ToObject(Num(1), nullptr); }},
      {"ToArray object", [&] { ToArray(o, nullptr); }},
      {"ToFunction native", [&] { ToFunction(fn, nullptr); }},
      {"ToSpliceString text", [] { ToSpliceString(Str("a"), nullptr); }},
  };
  // Since the expected text is the same for every row, the label is what tells which one failed.
  for (auto& b : bad) EXPECT_EQ(Raised(b.call), kArg) << b.what;
}

// Elements that ToString would refuse, here an object and an empty value, become "" instead of
// raising, and they keep their position, so four elements give four texts.
TEST(Checkers, SpliceString) {
  if (!ArraysReady()) GTEST_SKIP() << "arrays not linked yet";
  Value arr = NativeListToJs({Num(1), NewObject(), Str("x"), Value()});
  auto texts = ToSpliceString(arr, nullptr);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0]->str(), "1");
  EXPECT_EQ(texts[1]->str(), "");
  EXPECT_EQ(texts[2]->str(), "x");
  EXPECT_EQ(texts[3]->str(), "");
}

TEST(NativeTrees, NativeToJs) {
  // An unsigned native integer becomes decimal text while a signed one becomes a number. The byte
  // 104 gives the text "104", not the letter with that code.
  EXPECT_EQ(Describe(NativeToJs(uint64_t{7})), "s:7");
  EXPECT_EQ(Describe(NativeToJs(uint8_t{104})), "s:104");
  EXPECT_EQ(Describe(NativeToJs(int32_t{7})), "n:7");
  EXPECT_EQ(Describe(NativeToJs(int16_t{-5})), "n:-5");
  EXPECT_EQ(Describe(NativeToJs(nullptr)), "null");
  EXPECT_EQ(Describe(NativeToJs(NativeValue())), "null");
  EXPECT_EQ(Describe(NativeToJs(true)), "b:true");
  EXPECT_EQ(Describe(NativeToJs(std::string("hi"))), "s:hi");
  // The time is one day after the epoch; only the resulting kind is checked, not the date it
  // holds.
  Value when = NativeToJs(std::chrono::system_clock::time_point(std::chrono::seconds(86400)));
  EXPECT_TRUE(IsKind(when, Kind::Date));
  Value same = Str("keep");
  EXPECT_TRUE(NativeToJs(same).Same(same));

  NativeValue row = NativeValue::Map{{"id", 7.0}, {"name", "ann"}, {"tags", NativeValue::List{"a", "b"}}, {"none", nullptr}};
  Value v = NativeToJs(row);
  ASSERT_TRUE(IsKind(v, Kind::Object));
  Object* o = v.As<Object>();
  EXPECT_EQ(Describe(o->Get(Intern("id"))), "n:7");
  EXPECT_EQ(Describe(o->Get(Intern("name"))), "s:ann");
  EXPECT_EQ(Describe(o->Get(Intern("none"))), "null");
  // The map's written order must carry over to the object, so "id" is the first member.
  EXPECT_EQ(o->Snapshot()[0].first->view(), "id");
  // A native value that is not a map gives an empty object here, not null and not an error.
  EXPECT_EQ(NativeToObject(NativeValue(1.0))->Size(), 0u);

  std::map<std::string, std::string> headers{{"a", "1"}, {"b", "2"}};
  Value h = NativeToJs(headers);
  EXPECT_EQ(Describe(h.As<Object>()->Get(Intern("b"))), "s:2");

  // The value of "u" is 2^64 - 1, which a double cannot hold, so the nearest one, 2^64, is
  // expected. An unsigned number inside a JSON document thus becomes a number, whereas a bare
  // uint64_t becomes text.
  nlohmann::json doc = nlohmann::json::parse(R"({"n":1,"u":18446744073709551615,"f":1.5,"s":"x","l":[true,null]})");
  Value d = NativeToJs(doc);
  ASSERT_TRUE(IsKind(d, Kind::Object));
  EXPECT_EQ(Describe(d.As<Object>()->Get(Intern("n"))), "n:1");
  EXPECT_EQ(Describe(d.As<Object>()->Get(Intern("s"))), "s:x");
  EXPECT_EQ(Describe(d.As<Object>()->Get(Intern("u"))), "n:18446744073709551616");
  if (ArraysReady()) {
    EXPECT_TRUE(IsKind(o->Get(Intern("tags")), Kind::Array));
    std::vector<std::string> list{"x", "y"};
    Value a = NativeToJs(list);
    ASSERT_TRUE(IsKind(a, Kind::Array));
    EXPECT_EQ(Describe(a.As<Array>()->At(1)), "s:y");
    // A list of bytes is a list of values, each byte its decimal text.
    std::vector<uint8_t> bytes{104, 105};
    EXPECT_EQ(Describe(NativeToJs(bytes).As<Array>()->At(0)), "s:104");
  }
}

TEST(NativeTrees, JsToNativeRoundTrip) {
  Object* inner = NewObject();
  inner->Set(Intern("k"), Str("v"));
  inner->Set(Intern("u"), Value::Undefined());
  Object* o = NewObject();
  o->Set(Intern("num"), Num(1.5));
  o->Set(Intern("flag"), Value::Bool(false));
  o->Set(Intern("big"), Big("5"));
  o->Set(Intern("inner"), inner);
  NativeValue n = JsToNative(o);
  ASSERT_TRUE(n.IsMap());
  EXPECT_EQ(n.Find("num")->AsNumber(), 1.5);
  EXPECT_FALSE(n.Find("flag")->AsBool());
  // The native tree has no form for a big integer or for undefined, so both turn into null while
  // their keys stay present.
  EXPECT_TRUE(n.Find("big")->IsNull());
  EXPECT_EQ(n.Find("inner")->Find("k")->AsString(), "v");
  EXPECT_TRUE(n.Find("inner")->Find("u")->IsNull());
  // A missing key gives a null pointer, which differs from a present key whose value is null, as
  // with "big" above.
  EXPECT_EQ(n.Find("missing"), nullptr);
  EXPECT_EQ(NativeToJsonDoc(n).dump(), R"({"num":1.5,"flag":false,"big":null,"inner":{"k":"v","u":null}})");
  // The losses happened when the script object was converted, so the tree now holds only what JSON
  // can express and both trips back must be exact.
  EXPECT_EQ(JsonDocToNative(NativeToJsonDoc(n)), n);
  // Back to script values and again: the same tree.
  EXPECT_EQ(JsToNative(NativeToJs(n)), n);
  EXPECT_TRUE(JsToNative(Value::Undefined()).IsNull());
  EXPECT_TRUE(NativeToJsValue(Value::Null()).IsNull());
  if (ArraysReady()) {
    Value arr = NativeListToJs({Value::Null(), Num(1), Str("a")});
    NativeValue l = JsToNative(arr);
    ASSERT_TRUE(l.IsList());
    EXPECT_EQ(l, NativeValue(NativeValue::List{nullptr, 1.0, "a"}));
  }
}

// Converting a goes into b, whose member "a" leads back to an object still being converted. That
// inner reference becomes null and the conversion goes on, so the sibling "x" still arrives.
TEST(NativeTrees, CyclesEnd) {
  Object* a = NewObject();
  Object* b = NewObject();
  a->Set(Intern("b"), b);
  b->Set(Intern("a"), a);
  b->Set(Intern("x"), Num(1));
  NativeValue n = JsToNative(a);
  EXPECT_TRUE(n.Find("b")->Find("a")->IsNull());
  EXPECT_EQ(n.Find("b")->Find("x")->AsNumber(), 1);
  // A shared (non-cyclic) member appears at each place.
  Object* shared = NewObject();
  shared->Set(Intern("v"), Num(2));
  Object* c = NewObject();
  c->Set(Intern("p"), shared);
  c->Set(Intern("q"), shared);
  NativeValue m = JsToNative(c);
  // The second mention is converted in full as well, so the cycle check must forget an object once
  // its conversion has finished, not remember every object seen.
  EXPECT_EQ(m.Find("q")->Find("v")->AsNumber(), 2);
}

TEST(JsonParse, Values) {
  EXPECT_EQ(Describe(JsonToJs("1")), "n:1");
  EXPECT_EQ(Describe(JsonToJs(" -0.5e1 ")), "n:-5");
  // A number too small for a double becomes 0, while one too large, such as 1e400, is a syntax
  // error in the test below.
  EXPECT_EQ(Describe(JsonToJs("1e-400")), "n:0");
  // The two surrogate escapes form one code point, written as four UTF-8 bytes. A lone surrogate,
  // or a raw byte that is not valid UTF-8, is replaced by U+FFFD (EF BF BD) without raising.
  EXPECT_EQ(Describe(JsonToJs("\"a\\u00e9\\n\\ud83d\\ude00\"")), "s:a\xc3\xa9\n\xf0\x9f\x98\x80");
  EXPECT_EQ(Describe(JsonToJs("\"\\ud800x\"")), "s:\xef\xbf\xbdx");
  EXPECT_EQ(Describe(JsonToJs("\"a\xff\"")), "s:a\xef\xbf\xbd");
  EXPECT_EQ(Describe(JsonToJs("null")), "null");
  EXPECT_EQ(Describe(JsonToJs("true")), "b:true");
  // With a repeated key the last value wins but the first position is kept, so "b" stays ahead of
  // "a" and holds 2.
  Value o = JsonToJs(R"({"b":1,"a":{"c":"x"},"b":2})");
  ASSERT_TRUE(IsKind(o, Kind::Object));
  auto snap = o.As<Object>()->Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first->view(), "b");
  EXPECT_EQ(Describe(snap[0].second), "n:2");
  EXPECT_EQ(Describe(snap[1].second.As<Object>()->Get(Intern("c"))), "s:x");
}

TEST(JsonParse, Errors) {
  const char* bad[] = {"{", "", "   ", "[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "nul", "\"abc", "\"\\x\"",
                       "\"a\nb\"", "{\"a\":1,}", "[1 2]", "1 2", "1e400", "{a:1}", "'x'", "\"\\u12\"", "+1", "NaN"};
  for (const char* b : bad) {
    std::string err = Raised([&] { JsonToJs(b); });
    // Searching backwards from position 0 can match only at the very start, so this tests the
    // prefix and leaves the rest of the message free.
    EXPECT_EQ(err.rfind("SyntaxError: ", 0), 0u) << "[" << b << "] gave " << err;
  }
  // The text is also unfinished, so the depth message shows that the limit is reached before the
  // parser gets to the end.
  std::string deep(20000, '[');
  EXPECT_EQ(Raised([&] { JsonToJs(deep); }), "SyntaxError: exceeded max depth");
}

TEST(JsonParse, RoundTripsNested) {
  if (!ArraysReady()) GTEST_SKIP() << "arrays not linked yet";
  // Each text must already be in the exact form JsToJson writes, such as escaped angle brackets,
  // 1e+21 with its plus sign and no added spaces, because the result is compared byte for byte.
  const char* texts[] = {
      R"([1,"a",null,true])",
      R"({"list":[{"x":1.5,"y":[]},{}],"s":"\u003ca\u003e \"q\" \\","n":-0,"e":1e+21,"t":1e-7})",
      R"([[[[["deep"]]]]])",
      R"({"k":"\u2028\u2029\u0001"})",
  };
  for (const char* t : texts) {
    Value v = JsonToJs(t);
    EXPECT_EQ(JsToJson(v), t);
  }
  // The elements are also checked one by one, as a parsing mistake that the writer mirrors would
  // pass the text comparison.
  Value v = JsonToJs(R"([1,"a",null,true])");
  Array* a = v.As<Array>();
  ASSERT_EQ(a->Length(), 4u);
  EXPECT_EQ(Describe(a->At(0)), "n:1");
  EXPECT_EQ(Describe(a->At(1)), "s:a");
  EXPECT_EQ(Describe(a->At(2)), "null");
  EXPECT_EQ(Describe(a->At(3)), "b:true");
}

TEST(JsonForm, CycleThroughArrayRaises) {
  if (!ArraysReady()) GTEST_SKIP() << "arrays not linked yet";
  Object* o = NewObject();
  Value arr = NativeListToJs({Value(o)});
  // Storing the array in the object it already contains closes the loop. The JSON writer must
  // raise on it, while the native conversion puts null at the repeated object.
  o->Set(Intern("list"), arr);
  std::string err = Raised([&] { JsToJson(o); });
  EXPECT_EQ(err.rfind("SyntaxError: json: unsupported value: encountered a cycle", 0), 0u) << err;
  NativeValue n = JsToNative(o);
  EXPECT_TRUE(n.Find("list")->AsList()[0].IsNull());
}

TEST(Printing, ErrorLines) {
  ::testing::internal::CaptureStdout();
  // Both functions must write to stdout for the capture to see them. The message is wrapped in the
  // red colour escape and its reset, and the stack line ends in a space and CR LF.
  PrintError("bad");
  printErrorStack("/a/b.zjs", 3, 7, "x + 1");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\x1b[31mbad\x1b[0m\n\t/a/b.zjs:3:7 x + 1 \r\n");
}

}  // namespace
}  // namespace zarn::testing
