// The array value: index names, holes, element reads/writes/deletes, forms and iteration.
#include <cmath>

#include "helpers.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn::testing {
namespace {

// An index name is an optional sign and decimal digits covering the whole text, so "01" gives 1
// but "1e3" and "1 " are refused. One step past either int64 limit fails instead of wrapping.
TEST(ArrayIndex, IndexNames) {
  struct Case {
    const char* name;
    bool ok;
    int64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},          {"01", true, 1},   {"-0", true, 0},   {"+5", true, 5},
      {"-1", true, -1},        {"1.5", false, 0}, {"abc", false, 0}, {"", false, 0},
      {"-", false, 0},         {" 1", false, 0},  {"1e3", false, 0}, {"1 ", false, 0},
      {"9223372036854775807", true, INT64_MAX},   {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, INT64_MIN},  {"-9223372036854775809", false, 0},
  };
  for (const Case& c : cases) {
    // No case expects 12345, so a parse that reports success without storing a value fails the
    // check below.
    int64_t v = 12345;
    EXPECT_EQ(ParseArrayIndex(c.name, v), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.name;
    }
  }
}

TEST(ArrayValue, WriteBeyondEndLeavesHoles) {
  Array* a = NewArray();
  a->SetUserProperty(Intern("5"), Str("x"), nullptr);
  ASSERT_EQ(a->Length(), 6u);
  for (size_t i = 0; i < 5; i++) EXPECT_TRUE(a->At(i).IsEmpty()) << i;
  // A hole adds no text, so the five holes leave just their commas before x. An undefined element
  // would print as a word.
  EXPECT_EQ(a->ToString(nullptr)->str(), ",,,,,x");
  std::string json;
  a->MarshalJSON(json);
  EXPECT_EQ(json, "[null,null,null,null,null,\"x\"]");
  // Holes read as undefined through the property protocol and come out of the iterator empty.
  EXPECT_TRUE(jsGetUserProperty(a, Intern("2"), nullptr).IsUndefined());
  Iterator* it = a->GetIterator();
  EXPECT_EQ(it->GetName(), "array.iterator");
  Value items[Iterator::kMaxItems];
  int count = 0;
  // Each step yields a pair, the index and then the element, and holes are visited rather than
  // skipped.
  for (size_t i = 0; i < 6; i++) {
    ASSERT_TRUE(it->Next(items, count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(items[0].AsNumber(), static_cast<double>(i));
    EXPECT_EQ(items[1].IsEmpty(), i < 5);
  }
  // The call that reports the end also overwrites both items with undefined, so the last pair does
  // not linger.
  EXPECT_FALSE(it->Next(items, count));
  EXPECT_TRUE(items[0].IsUndefined() && items[1].IsUndefined());
}

TEST(ArrayValue, IteratorSeesElementsAppendedDuringTheLoop) {
  Array* a = Nums({1});
  Iterator* it = a->GetIterator();
  Value items[Iterator::kMaxItems];
  int count;
  ASSERT_TRUE(it->Next(items, count));
  // The array grows after the iterator was made and has given its only element. The next step must
  // still find index 1, so the end has to be judged by the current length.
  a->Push(Num(2));
  ASSERT_TRUE(it->Next(items, count));
  EXPECT_EQ(items[1].AsNumber(), 2);
  EXPECT_FALSE(it->Next(items, count));
}

TEST(ArrayValue, ReadsByName) {
  Array* a = Arr({Str("a"), Str("b"), Str("c")});
  struct Case {
    const char* name;
    const char* want;  // Show() of the answer
  };
  // Empty and undefined are different answers: push and length give empty, while toString, unknown
  // names and indexes outside the array give undefined. "01" and "+2" are parsed as indexes 1 and
  // 2.
  const Case cases[] = {
      {"-1", "undefined"}, {"1.5", "undefined"}, {"abc", "undefined"}, {"toString", "undefined"},
      {"3", "undefined"},  {"01", "'b'"},        {"+2", "'c'"},         {"push", "<empty>"},
      {"length", "<empty>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Show(a->GetUserProperty(Intern(c.name), nullptr)), c.want) << c.name;
}

TEST(ArrayValue, WriteAndDeleteErrors) {
  Array* a = Nums({1, 2, 3});
  EXPECT_EQ(Raised([&] { a->SetUserProperty(Intern("x"), Num(1), nullptr); }), "TypeError: 'x' 不是 number 类型'");
  EXPECT_EQ(Raised([&] { a->SetUserProperty(Intern("length"), Num(0), nullptr); }),
            "TypeError: 'length' 不是 number 类型'");
  // The same bad name raises a TypeError on write but a SyntaxError on delete.
  EXPECT_EQ(Raised([&] { a->DeleteUserProperty(Intern("x"), nullptr); }), "SyntaxError: 'x' 不是 number 类型'");
  // Deleting neither shifts elements nor leaves a hole: the slot holds undefined and the length
  // stays 3.
  EXPECT_TRUE(a->DeleteUserProperty(Intern("1"), nullptr).IsTrue());
  EXPECT_EQ(a->Length(), 3u);
  EXPECT_TRUE(a->At(1).IsUndefined());
  // Index 3 is one past the end. Deleting there, or at a negative index, answers false and raises
  // nothing.
  EXPECT_TRUE(a->DeleteUserProperty(Intern("3"), nullptr).IsFalse());
  EXPECT_TRUE(a->DeleteUserProperty(Intern("-1"), nullptr).IsFalse());
}

TEST(ArrayValue, FarWritesRaiseRangeErrorInsteadOfAllocating) {
  Array* a = Nums({1});
  for (const char* name : {"1000000000000000", "4294967295", "16777218", "-1"}) {
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the message is left open.
    EXPECT_EQ(Raised([&] { a->SetUserProperty(Intern(name), Num(1), nullptr); }).rfind("RangeError: ", 0), 0u)
        << name;
    EXPECT_EQ(a->Length(), 1u);
  }
  // Up to the hole limit a write grows the array.
  a->SetUserProperty(Intern("1000"), Num(7), nullptr);
  // Writing index 1000 makes the length 1000 + 1, with holes between the old end and the new
  // element.
  EXPECT_EQ(a->Length(), 1001u);
  EXPECT_EQ(a->At(1000).AsNumber(), 7);
}

TEST(ArrayValue, NumberForm) {
  struct Case {
    Array* a;
    double want;  // NaN compares through isnan
  };
  // No elements give 0, and a single number or numeric string gives its value. Two elements give
  // NaN, and so does a lone boolean, which is not converted to 1.
  const Case cases[] = {
      {NewArray(), 0},       {Nums({5}), 5},          {Arr({Str("42")}), 42},
      {Arr({Str("")}), 0},   {Nums({1, 2}), NAN},     {Arr({Value::Bool(true)}), NAN},
      {Arr({Str("4x")}), NAN},
  };
  for (const Case& c : cases) {
    double got = c.a->ToNumber();
    // NaN never compares equal, even to itself, so it cannot go through EXPECT_EQ.
    if (std::isnan(c.want)) {
      EXPECT_TRUE(std::isnan(got)) << Show(c.a);
    } else {
      EXPECT_EQ(got, c.want) << Show(c.a);
    }
  }
}

TEST(ArrayValue, TextBinaryAndJsonForms) {
  Array* inner = Nums({2, 3});
  Array* a = Arr({Num(1), Str("x"), Value::Null(), Value::Undefined(), inner, NewObject()});
  // The nested array adds its own text without brackets, so its comma looks like one of the outer
  // commas. Null and undefined appear as words here, but both become null in the JSON below.
  EXPECT_EQ(a->ToString(nullptr)->str(), "1,x,null,undefined,2,3,[object object]");
  std::string json;
  a->MarshalJSON(json);
  EXPECT_EQ(json, "[1,\"x\",null,null,[2,3],{}]");
  // The binary form joins the elements with no separator, and null adds nothing.
  EXPECT_EQ(Arr({Str("ab"), Value::Null(), Str("c")})->Binary(), "abc");
}

TEST(ArrayValue, SelfContainingArrayHasFiniteText) {
  Array* a = Nums({1});
  a->Push(a);
  // The array met again inside itself adds empty text, which leaves "1" and a comma. JSON has no
  // such fallback and raises.
  EXPECT_EQ(a->ToString(nullptr)->str(), "1,");
  EXPECT_EQ(CallMethod(a, "join").AsString()->str(), "1,");
  std::string json;
  EXPECT_EQ(Raised([&] { a->MarshalJSON(json); }).rfind("SyntaxError", 0), 0u);
}

TEST(ArrayValue, UnmarshalJson) {
  Array* a = Nums({1, 2});
  std::string err;
  EXPECT_FALSE(a->UnmarshalJSON("{\"a\":1}", err));
  EXPECT_FALSE(err.empty());
  // The text breaks off after a valid first element, yet the array still shows its old contents,
  // so a failed parse must not store a partial result.
  EXPECT_FALSE(a->UnmarshalJSON("[1,", err));
  EXPECT_EQ(Show(a), "[1, 2]");
  EXPECT_TRUE(a->UnmarshalJSON("[\"x\",3,[true]]", err));
  EXPECT_EQ(Show(a), "['x', 3, true]");
  // JSON null counts as success and empties the array.
  EXPECT_TRUE(a->UnmarshalJSON("null", err));
  EXPECT_EQ(a->Length(), 0u);
}

TEST(ArrayValue, SnapshotAndAssign) {
  // The 4 does not count as elements: the length is 0 until the write to index 2 makes it 3.
  Array* a = NewArray(4);
  EXPECT_EQ(a->Length(), 0u);
  a->Set(2, Num(3));
  GcVector<Value> s = a->Snapshot();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_TRUE(s[0].IsEmpty() && s[1].IsEmpty());
  EXPECT_EQ(s[2].AsNumber(), 3);
  a->Assign({Num(9)});
  EXPECT_EQ(Show(a), "[9]");
  // Shrinking keeps the slots past the end empty, so a later growth shows holes, not old values.
  a->Assign({Num(1), Num(2), Num(3)});
  a->Pop();
  a->Pop();
  // The two pops leave length 1. Growing to 3 again must show slot 1 as a hole, not the popped 2.
  a->Set(2, Num(5));
  EXPECT_EQ(Show(a), "[1, <empty>, 5]");
}

}  // namespace
}  // namespace zarn::testing
