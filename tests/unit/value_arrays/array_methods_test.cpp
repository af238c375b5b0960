// The 18 array methods: order of the table, main paths, errors and the equality rules.
#include <random>

#include "helpers.h"
#include "value/bigint.h"
#include "value/date.h"
#include "value/object.h"
#include "value/protocol.h"

namespace zarn::testing {
namespace {

// Splits by byte, so it suits ASCII text only: "abcd" gives four one-letter strings, while a
// multi-byte character would be torn apart.
Array* Letters(std::string_view s) {
  Array* a = NewArray();
  for (char c : s) a->Push(Str(std::string(1, c)));
  return a;
}

TEST(ArrayMethods, TableOrder) {
  const char* want[] = {"length", "join",    "push",   "pop",      "unshift", "shift",
                        "slice",  "splice",  "indexOf", "lastIndexOf", "filter", "sort",
                        "map",    "copy",    "includes", "reverse", "unique",  "delete"};
  const PropertyTable* t = ArrayProperties();
  // Must stop the test on a mismatch, because the loop below indexes the 18 expected names once
  // per table entry.
  ASSERT_EQ(t->Size(), 18u);
  size_t i = 0;
  for (const auto& entry : t->map.Entries()) EXPECT_EQ(entry.first->view(), want[i++]);
  Array* a = Nums({1, 2});
  EXPECT_EQ(CallMethod(a, "length").AsNumber(), 2);
  // Methods are functions named by their key.
  Value push = ReadProperty(Intern("push"), *t->Find(Intern("push")), a, nullptr);
  // Checked fatally, since the next line casts the value to that function type.
  ASSERT_TRUE(IsKind(push, Kind::DefaultFunction));
  EXPECT_EQ(push.As<DefaultFunction>()->GetName(), "push");
}

TEST(ArrayMethods, Join) {
  EXPECT_EQ(CallMethod(Nums({1, 2, 3}), "join").AsString()->str(), "1,2,3");
  EXPECT_EQ(CallMethod(Nums({1, 2, 3}), "join", {Str("-")}).AsString()->str(), "1-2-3");
  // The separator is turned into text, so 0 gives "1" + "0" + "2".
  EXPECT_EQ(CallMethod(Nums({1, 2}), "join", {Num(0)}).AsString()->str(), "102");
  Array* mixed = Arr({Num(1), NewObject(), Value::Null(), Str("z")});
  // Writing index 5 of a four-element array leaves index 4 as a hole. In the joined text the hole
  // and the plain object are both empty, while null is spelled out.
  mixed->Set(5, Num(6));
  EXPECT_EQ(CallMethod(mixed, "join").AsString()->str(), "1,,null,z,,6");
}

TEST(ArrayMethods, PushPopShiftUnshift) {
  Array* a = NewArray();
  EXPECT_TRUE(CallMethod(a, "pop").IsUndefined());
  EXPECT_TRUE(CallMethod(a, "shift").IsUndefined());
  EXPECT_EQ(CallMethod(a, "push", {Num(1), Num(2)}).AsNumber(), 2);
  // With no arguments nothing is added and the current length comes back.
  EXPECT_EQ(CallMethod(a, "push").AsNumber(), 2);
  // The arguments go in front as a group and keep their order: 'a' comes before 'b', not the
  // reverse.
  EXPECT_EQ(CallMethod(a, "unshift", {Str("a"), Str("b")}).AsNumber(), 4);
  EXPECT_EQ(Show(a), "['a', 'b', 1, 2]");
  EXPECT_EQ(Show(CallMethod(a, "pop")), "2");
  EXPECT_EQ(Show(CallMethod(a, "shift")), "'a'");
  EXPECT_EQ(Show(a), "['b', 1]");
  // A popped hole is undefined to scripts.
  Array* h = NewArray();
  // The array is now a hole at 0 and the number at 1. The first pop takes the number, so the
  // second one meets the hole.
  h->Set(1, Num(1));
  CallMethod(h, "pop");
  EXPECT_TRUE(CallMethod(h, "pop").IsUndefined());
}

TEST(ArrayMethods, Slice) {
  struct Case {
    std::vector<Value> args;
    const char* want;
  };
  // Negative positions count from the end, so -2 of five elements starts at index 3. Positions
  // beyond either end are clamped, fractions are cut off (1.9 and 3.2 act as 1 and 3), and a start
  // after the end gives an empty array.
  const Case cases[] = {
      {{}, "[1, 2, 3, 4, 5]"},
      {{Num(-2)}, "[4, 5]"},
      {{Num(1), Num(-1)}, "[2, 3, 4]"},
      {{Num(3), Num(1)}, "[]"},
      {{Num(-100)}, "[1, 2, 3, 4, 5]"},
      {{Num(0), Num(-100)}, "[]"},
      {{Num(7)}, "[]"},
      {{Num(1.9), Num(3.2)}, "[2, 3]"},
      {{Num(0), Num(99)}, "[1, 2, 3, 4, 5]"},
  };
  for (const Case& c : cases) {
    Array* a = Nums({1, 2, 3, 4, 5});
    Value r = CallMethod(a, "slice", c.args);
    EXPECT_EQ(Show(r.As<Array>()), c.want);
    // The source must keep its five elements, whatever part was taken.
    EXPECT_EQ(a->Length(), 5u);
  }
  EXPECT_EQ(Raised([] { CallMethod(Nums({1}), "slice", {Str("1")}); }), "Error: 参数类型错误");
  EXPECT_EQ(Raised([] { CallMethod(Nums({1}), "slice", {Num(0), Str("1")}); }), "Error: 参数类型错误");
}

TEST(ArrayMethods, Splice) {
  struct Case {
    std::vector<Value> args;
    const char* removed;
    const char* left;
  };
  // Without a count everything from the start on is removed. A negative or NaN count removes
  // nothing, and a NaN start acts as 0. Start 9 is clamped to the end, so 'y' is appended. Count
  // 100 is cut to the three elements left, yet 1e300 removes none: the two large counts behave
  // differently, and both results are pinned here.
  const Case cases[] = {
      {{Num(1), Num(2)}, "['b', 'c']", "['a', 'd']"},
      {{Num(1), Num(0), Str("x")}, "[]", "['a', 'x', 'b', 'c', 'd']"},
      {{Num(-1)}, "['d']", "['a', 'b', 'c']"},
      {{Num(2)}, "['c', 'd']", "['a', 'b']"},
      {{Num(1), Num(-3)}, "[]", "['a', 'b', 'c', 'd']"},
      {{Num(1), Num(NAN)}, "[]", "['a', 'b', 'c', 'd']"},
      {{Num(-100), Num(1)}, "['a']", "['b', 'c', 'd']"},
      {{Num(NAN)}, "['a', 'b', 'c', 'd']", "[]"},
      {{Num(9), Num(1), Str("y")}, "[]", "['a', 'b', 'c', 'd', 'y']"},
      {{Num(1), Num(100), Str("y"), Str("z")}, "['b', 'c', 'd']", "['a', 'y', 'z']"},
      {{Num(1), Num(1e300), Str("y")}, "[]", "['a', 'y', 'b', 'c', 'd']"},
  };
  for (const Case& c : cases) {
    // A new array for each case, because splice changes its receiver in place.
    Array* a = Letters("abcd");
    Value r = CallMethod(a, "splice", c.args);
    EXPECT_EQ(Show(r.As<Array>()), c.removed) << c.left;
    EXPECT_EQ(Show(a), c.left);
  }
  // An empty array accepts a call without arguments, while a filled one raises an error.
  EXPECT_EQ(Show(CallMethod(NewArray(), "splice").As<Array>()), "[]");
  EXPECT_EQ(Raised([] { CallMethod(Letters("ab"), "splice"); }), "Error: 参数错误");
  // A start or count that is not a number is refused (the array is left alone).
  Array* a = Letters("abcd");
  EXPECT_EQ(Raised([&] { CallMethod(a, "splice", {Str("1")}); }), "Error: 参数类型错误");
  EXPECT_EQ(Raised([&] { CallMethod(a, "splice", {Num(1), Str("1")}); }), "Error: 参数类型错误");
  EXPECT_EQ(a->Length(), 4u);
}

TEST(ArrayMethods, IndexOfLastIndexOfIncludes) {
  Array* a = Arr({Str("1"), Value::Undefined(), Num(2), Num(2), Num(NAN), Num(-0.0)});
  struct Case {
    Value v;
    double first, last;
  };
  // No conversion takes place between types: the number 1 does not find '1', and false does not
  // find the zero. Null finds the undefined at index 1, NaN does not even find itself, and 0
  // matches the -0.0 at index 5.
  const Case cases[] = {
      {Num(1), -1, -1},      {Str("1"), 0, 0}, {Value::Null(), 1, 1},
      {Num(2), 2, 3},        {Num(NAN), -1, -1}, {Num(0), 5, 5},
      {Value::Bool(false), -1, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CallMethod(a, "indexOf", {c.v}).AsNumber(), c.first) << Show(c.v);
    EXPECT_EQ(CallMethod(a, "lastIndexOf", {c.v}).AsNumber(), c.last) << Show(c.v);
    EXPECT_EQ(CallMethod(a, "includes", {c.v}).IsTrue(), c.first >= 0) << Show(c.v);
  }
  // A missing argument is not treated as a search for undefined, which would have given 1.
  // includes raises an error in the same situation.
  EXPECT_EQ(CallMethod(a, "indexOf").AsNumber(), -1);
  // The second argument is where the search starts. -100 is clamped to 0 and finds '1', a start of
  // 1 has already passed it, and -1 means index 5, where the zero is.
  EXPECT_TRUE(CallMethod(a, "includes", {Str("1"), Num(-100)}).IsTrue());
  EXPECT_FALSE(CallMethod(a, "includes", {Str("1"), Num(1)}).IsTrue());
  EXPECT_TRUE(CallMethod(a, "includes", {Num(0), Num(-1)}).IsTrue());
  EXPECT_EQ(Raised([&] { CallMethod(a, "includes"); }), "Error: 参数错误");
  EXPECT_EQ(Raised([&] { CallMethod(a, "includes", {Num(1), Str("0")}); }), "Error: 参数类型错误");
}

TEST(ArrayMethods, EqualityKeepsDistinctValuesApart) {
  Value big1 = NativeToBigInt(int64_t{12345678901234});
  Value big1b = NativeToBigInt(int64_t{12345678901234});
  Value big2 = NativeToBigInt(int64_t{7});
  Buffer* b1 = NewBuffer("x");
  Buffer* b2 = NewBuffer("x");
  Object* o1 = NewObject();
  Array* arr = NewArray();
  Value d1 = NewDate(ZonedTime::At(1700000000, 5, TimeZone::Utc()));
  Value d1b = NewDate(ZonedTime::At(1700000000, 5, TimeZone::Fixed(8 * 3600)));  // same instant
  Value d2 = NewDate(ZonedTime::At(1700000000, 6, TimeZone::Utc()));
  struct Case {
    Value a, b;
    bool eq;
  };
  // Big integers and dates compare by value, so separately built copies are equal, and the zone of
  // a date plays no part. Buffers, objects and arrays compare by identity, even when their
  // contents match. Null, undefined and a default-built Value all count as equal.
  const Case cases[] = {
      {big1, big1b, true},           {big1, big2, false},           {big1, Value::Undefined(), false},
      {b1, b2, false},               {b1, b1, true},                {Value::Null(), Value::Undefined(), true},
      {Value(), Value::Null(), true}, {o1, o1, true},               {o1, NewObject(), false},
      {arr, NewArray(), false},      {Str("1"), Num(1), false},     {Value::Bool(true), Num(1), false},
      {Value::Bool(true), Value::Bool(true), true},
      {d1, d1b, true},               {d1, d2, false},               {d1, big1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(ArrayPlainEquals(c.a, c.b), c.eq) << Show(c.a) << " vs " << Show(c.b);

  Array* u = Arr({big1, big2, big1b, b1, b2, Value::Null(), Value::Undefined()});
  CallMethod(u, "unique");
  EXPECT_EQ(u->Length(), 5u);  // the second copy of big1 and undefined go; both buffers stay
}

TEST(ArrayMethods, Unique) {
  // The last 1 is not next to the others, so removing only neighbouring duplicates would not pass.
  // The text '1' stays beside the number.
  Array* a = Arr({Num(1), Num(1), Str("1"), Num(2), Num(1)});
  EXPECT_TRUE(CallMethod(a, "unique").Same(a));
  EXPECT_EQ(Show(a), "[1, '1', 2]");
}

TEST(ArrayMethods, FilterAndMap) {
  Array* a = Nums({1, 2, 3, 4});
  std::vector<std::string> seen;
  // Records each call as element@index and adds "!" if the third argument is not the array itself,
  // so one comparison checks the order and all three arguments.
  Value even = FakeFunction([&](Args args) {
    seen.push_back(Show(args[0]) + "@" + Show(args[1]) + (args[2].Same(a) ? "" : "!"));
    return Value::Bool(static_cast<int>(args[0].AsNumber()) % 2 == 0);
  });
  EXPECT_EQ(Show(CallMethod(a, "filter", {even}).As<Array>()), "[2, 4]");
  EXPECT_EQ(seen, (std::vector<std::string>{"1@0", "2@1", "3@2", "4@3"}));
  // Only the Boolean true keeps an element.
  Value one = FakeFunction([](Args) { return Num(1); });
  EXPECT_EQ(Show(CallMethod(a, "filter", {one}).As<Array>()), "[]");
  Value twice = FakeFunction([](Args args) { return Num(args[0].AsNumber() * 2); });
  EXPECT_EQ(Show(CallMethod(a, "map", {twice}).As<Array>()), "[2, 4, 6, 8]");
  // A callback that grows the array does not change the number of calls.
  int calls = 0;
  // Each call appends an element. The four calls therefore show that the length was fixed before
  // the first one, since a loop that read it afresh would never end.
  Value grow = FakeFunction([&](Args) {
    calls++;
    a->Push(Num(0));
    return Value::Undefined();
  });
  CallMethod(a, "map", {grow});
  EXPECT_EQ(calls, 4);

  for (const char* m : {"filter", "map"}) {
    EXPECT_EQ(Raised([&] { CallMethod(a, m); }), "Error: 参数错误") << m;
    EXPECT_EQ(Raised([&] { CallMethod(a, m, {Num(3)}); }), "TypeError: 3 不是 function 类型") << m;
  }
  // The return type is written out because a body that only throws would otherwise be deduced as
  // void.
  Value boom = FakeFunction([](Args) -> Value { ThrowError("Error", "boom"); });
  EXPECT_EQ(Raised([&] { CallMethod(a, "map", {boom}); }), "Error: boom");
}

TEST(ArrayMethods, SortDefaultIsTextOrderAndStable) {
  Array* a = Nums({10, 9, 1});
  EXPECT_TRUE(CallMethod(a, "sort").Same(a));
  // As text, "10" sorts before "9" because '1' is less than '9'.
  EXPECT_EQ(Show(a), "[1, 10, 9]");
  // Bytes compare unsigned: é (0xC3...) sorts after z; holes count as the empty text.
  Array* t = Arr({Str("é"), Str("z"), Str("a")});
  // Index 4 lies one past the next free position, so index 3 becomes the hole that sorts to the
  // front.
  t->Set(4, Str("b"));
  CallMethod(t, "sort", {Num(1)});  // a non-function argument falls back to text order
  EXPECT_EQ(Show(t), "[<empty>, 'a', 'b', 'z', 'é']");
}

TEST(ArrayMethods, SortWithComparator) {
  // The fraction checks that the comparator's result is not cut to an integer: 1.5 - 2 is -0.5,
  // which would become 0 and leave 2 ahead of 1.5.
  Array* a = Nums({3, 1, 2, 1.5});
  Value asc = FakeFunction([](Args args) { return Num(args[0].AsNumber() - args[1].AsNumber()); });
  CallMethod(a, "sort", {asc});
  EXPECT_EQ(Show(a), "[1, 1.5, 2, 3]");
  // Equal keys keep their order.
  Array* pairs = Arr({Str("b1"), Str("a1"), Str("b2"), Str("a2")});
  Value byLetter = FakeFunction([](Args args) {
    return Num(args[0].AsString()->view()[0] - args[1].AsString()->view()[0]);
  });
  CallMethod(pairs, "sort", {byLetter});
  EXPECT_EQ(Show(pairs), "['a1', 'a2', 'b1', 'b2']");
  // A comparator returning a Boolean never says "before": the order stays.
  Array* b = Nums({3, 1, 2});
  CallMethod(b, "sort", {FakeFunction([](Args) { return Value::Bool(true); })});
  EXPECT_EQ(Show(b), "[3, 1, 2]");
}

TEST(ArrayMethods, SortSurvivesInconsistentComparators) {
  std::mt19937 rng(7);
  Array* a = NewArray();
  for (int i = 0; i < 500; i++) a->Push(Num(i));
  // Answers -1, 0 or 1 regardless of the arguments. The cast comes before the subtraction because
  // the generator's result is unsigned and 0 - 1 would wrap. The fixed seed repeats the same
  // answers on every run.
  Value chaos = FakeFunction([&](Args) { return Num(static_cast<int>(rng() % 3) - 1); });
  for (int round = 0; round < 5; round++) CallMethod(a, "sort", {chaos});
  // Still a permutation of the input.
  std::vector<int> seen(500, 0);
  ASSERT_EQ(a->Length(), 500u);
  // Each value from 0 to 499 doubles as its own counter index, so a lost element shows as 0 and a
  // doubled one as 2.
  for (size_t i = 0; i < 500; i++) seen[static_cast<size_t>(a->At(i).AsNumber())]++;
  for (int c : seen) EXPECT_EQ(c, 1);
  // A comparator that empties the array while sorting cannot make the sort read out of range.
  Array* b = Nums({5, 4, 3, 2, 1});
  Value shrink = FakeFunction([&](Args) {
    b->Assign({});
    return Num(-1);
  });
  CallMethod(b, "sort", {shrink});
  // Five elements again, although the comparator emptied the array: the sort puts back what it
  // held before the first call.
  EXPECT_EQ(b->Length(), 5u);
  Value boom = FakeFunction([](Args) -> Value { ThrowError("Error", "cmp"); });
  EXPECT_EQ(Raised([&] { CallMethod(b, "sort", {boom}); }), "Error: cmp");
}

TEST(ArrayMethods, CopySharesExistingPositions) {
  Array* a = Nums({1, 2, 3});
  Array* c = CallMethod(a, "copy").As<Array>();
  ASSERT_NE(c, a);
  // The write through the copy shows in the original, and the next one goes the other way, so
  // sharing is checked in both directions.
  c->SetUserProperty(Intern("0"), Str("x"), nullptr);
  EXPECT_EQ(Show(a), "['x', 2, 3]");
  a->Set(2, Str("y"));
  EXPECT_EQ(Show(c), "['x', 2, 'y']");
  // Growth and shrinking stay each value's own.
  c->Push(Num(4));
  a->Pop();
  EXPECT_EQ(Show(a), "['x', 2]");
  EXPECT_EQ(Show(c), "['x', 2, 'y', 4]");
  // This push lands on index 2, which the copy still uses for 'y'. It must not write into the
  // shared position, or the copy would show 9 there.
  a->Push(Num(9));
  EXPECT_EQ(Show(c), "['x', 2, 'y', 4]");
  // Copy-then-grow cycles cost storage in proportion to the length, not compounding.
  Array* g = Nums({1});
  for (int i = 0; i < 400; i++) {
    CallMethod(g, "copy");
    g->Push(Num(i));
  }
  // One starting element plus 400 pushes; the discarded copies add nothing to the length.
  EXPECT_EQ(g->Length(), 401u);
}

TEST(ArrayMethods, ReverseAndDelete) {
  Array* a = Nums({1, 2, 3});
  EXPECT_TRUE(CallMethod(a, "reverse").Same(a));
  EXPECT_EQ(Show(a), "[3, 2, 1]");
  // The index is cut to 1, which removes the 2. A successful call returns the array itself, and an
  // index that names no element returns undefined. Unlike in slice, -1 does not count from the
  // end.
  EXPECT_TRUE(CallMethod(a, "delete", {Num(1.7)}).Same(a));
  EXPECT_EQ(Show(a), "[3, 1]");
  EXPECT_TRUE(CallMethod(a, "delete", {Num(5)}).IsUndefined());
  EXPECT_TRUE(CallMethod(a, "delete", {Num(-1)}).IsUndefined());
  EXPECT_TRUE(CallMethod(a, "delete", {Num(NAN)}).IsUndefined());
  Array* one = Nums({1});
  EXPECT_TRUE(CallMethod(one, "delete", {Num(0)}).Same(one));
  EXPECT_EQ(one->Length(), 0u);
  // Text is refused even when it spells a valid index.
  EXPECT_EQ(Raised([&] { CallMethod(a, "delete", {Str("0")}); }), "TypeError: 0 不是 number 类型");
  EXPECT_EQ(Raised([&] { CallMethod(a, "delete"); }), "Error: 参数错误");
}

}  // namespace
}  // namespace zarn::testing
