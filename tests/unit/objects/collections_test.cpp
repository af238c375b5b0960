// Map and Set from native code: the key rule, the JSON forms and their failures, the
// native entry points other modules use, and concurrent use of one instance.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "objects/map/map.h"
#include "objects/set/set.h"
#include "value/array.h"
#include "value/bigint.h"
#include "value/error.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"
#include "value/string.h"

namespace zarn {
namespace {

Value N(double d) { return Value::Number(d); }
Value S(const char* s) { return String::New(s); }
// prefix followed by the digits of i (appended, not concatenated: GCC 12 misreports the
// latter under -Wrestrict).
Value Numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return String::New(prefix);
}

// The SyntaxError message JsToJson raises for v, or "" when it does not raise.
std::string jsonFailure(Value v) {
  try {
    JsToJson(v);
  } catch (const ScriptException& e) {
    Value err = e.value();
    if (!IsKind(err, Kind::Error)) return "not an Error";
    EXPECT_EQ(err.As<Error>()->Name()->view(), "SyntaxError");
    return err.As<Error>()->Message()->str();
  }
  return "";
}

TEST(MapKeys, EqualityFollowsTheKeyRule) {
  Object* obj = NewObject();
  Array* arr = NewArray();
  struct Case {
    Value a, b;
    bool equal;
    const char* what;
  } cases[] = {
      {N(1), N(1), true, "same number"},
      {N(0), N(-0.0), true, "0 and -0"},
      {N(NAN), N(NAN), false, "NaN never equal"},
      {S("abc"), S("abc"), true, "texts by bytes, separate cells"},
      {S("abc"), S("abd"), false, "different texts"},
      {N(1), S("1"), false, "number and text"},
      {N(1), Value::Bool(true), false, "number and boolean"},
      {S("true"), Value::Bool(true), false, "text and boolean"},
      {Value::Undefined(), Value::Null(), false, "undefined and null"},
      {Value::Undefined(), Value::Undefined(), true, "undefined"},
      {Value::Bool(false), Value::Bool(false), true, "false"},
      {obj, obj, true, "same object"},
      {obj, NewObject(), false, "equal contents, two objects"},
      {arr, NewArray(), false, "two arrays"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapKeyEq{}(c.a, c.b), c.equal) << c.what;
    if (c.equal) {
      EXPECT_EQ(MapKeyHash{}(c.a), MapKeyHash{}(c.b)) << c.what;
    }
  }
}

TEST(MapKeys, LargeTablesFindTheSameKeys) {
  // Past a few entries the table hashes its keys: texts built apart and -0 still meet.
  Map* m = NewMap();
  for (int i = 0; i < 100; i++) m->Set(Numbered("k", i), N(i));
  m->Set(N(0), S("zero"));
  m->Set(N(NAN), S("nan"));
  m->Set(N(NAN), S("nan again"));
  EXPECT_EQ(m->Size(), 103u);
  EXPECT_EQ(m->Get(S("k57")).AsNumber(), 57);
  EXPECT_EQ(m->Get(N(-0.0)).AsString()->view(), "zero");
  EXPECT_TRUE(m->Get(N(NAN)).IsEmpty());
  EXPECT_FALSE(m->Delete(N(NAN)));
  EXPECT_TRUE(m->Delete(S("k3")));
  EXPECT_EQ(m->Get(S("k4")).AsNumber(), 4);
  EXPECT_EQ(m->Size(), 102u);
}

TEST(MapApi, NativeEntryPoints) {
  Map* m = NewMap();
  EXPECT_EQ(AsMap(m), m);
  EXPECT_EQ(AsMap(NewSet()), nullptr);
  EXPECT_EQ(AsMap(NewObject()), nullptr);
  EXPECT_EQ(AsMap(N(1)), nullptr);
  Set* s = NewSet();
  EXPECT_EQ(AsSet(s), s);
  EXPECT_EQ(AsSet(m), nullptr);

  m->Set(S("b"), N(1));
  m->Set(S("a"), N(2));
  m->Set(S("b"), N(3));
  auto entries = m->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first.AsString()->view(), "b");
  EXPECT_EQ(entries[0].second.AsNumber(), 3);
  EXPECT_EQ(entries[1].first.AsString()->view(), "a");

  // The globals are native classes that make fresh, empty instances whatever they are given.
  for (const char* name : {"Map", "Set"}) {
    Value cls = LookupGlobal(std::string_view(name));
    ASSERT_TRUE(cls.IsCell()) << name;
    EXPECT_EQ(JsToType(cls).Type, DataType::Class) << name;
    Value arg = NewArray(Args(std::vector<Value>{N(1), N(2)}));
    Value made = cls.AsCell()->Constructor(Args(&arg, 1), nullptr);
    EXPECT_EQ(JsToJson(made), name == std::string("Map") ? "{}" : "[]");
    EXPECT_FALSE(made.Same(cls.AsCell()->Constructor({}, nullptr)));
  }
}

TEST(MapJson, FormsAndFailures) {
  Map* m = NewMap();
  m->Set(S("a"), N(1));
  m->Set(S("b"), S("<x>"));
  EXPECT_EQ(JsToJson(m), "{\"a\":1,\"b\":\"\\u003cx\\u003e\"}");

  // Entries under NaN or an infinity have no JSON form and are left out.
  m->Set(N(NAN), N(5));
  m->Set(N(INFINITY), N(6));
  EXPECT_EQ(JsToJson(m), "{\"a\":1,\"b\":\"\\u003cx\\u003e\"}");

  // A key that is not a text gives text that is not JSON.
  Map* numeric = NewMap();
  numeric->Set(N(1), N(2));
  EXPECT_NE(jsonFailure(numeric), "");
  Map* objectKey = NewMap();
  objectKey->Set(NewObject(), N(2));
  EXPECT_NE(jsonFailure(objectKey), "");

  // Nested collections write their own forms; a collection inside itself is a cycle.
  Set* s = NewSet();
  s->Add(N(1));
  s->Add(S("a"));
  s->Add(Value::Bool(true));
  s->Add(N(1));
  Map* outer = NewMap();
  outer->Set(S("s"), s);
  outer->Set(S("m"), NewMap());
  EXPECT_EQ(JsToJson(outer), "{\"s\":[1,\"a\",true],\"m\":{}}");
  outer->Set(S("self"), outer);
  EXPECT_NE(jsonFailure(outer).find("cycle"), std::string::npos);
  Set* selfSet = NewSet();
  selfSet->Add(selfSet);
  EXPECT_NE(jsonFailure(selfSet).find("cycle"), std::string::npos);
}

TEST(SetJson, NonFiniteMembersFail) {
  struct Case {
    double d;
    const char* message;
  } cases[] = {{NAN, "json: unsupported value: NaN"},
               {INFINITY, "json: unsupported value: +Inf"},
               {-INFINITY, "json: unsupported value: -Inf"}};
  for (const auto& c : cases) {
    Set* s = NewSet();
    s->Add(S("a"));
    s->Add(N(c.d));
    EXPECT_EQ(jsonFailure(s), c.message);
  }
  Set* empty = NewSet();
  EXPECT_EQ(JsToJson(empty), "[]");
}

TEST(MapIteration, WalksTheEntriesAsTheyStoodAtTheStart) {
  Map* m = NewMap();
  m->Set(S("a"), N(1));
  m->Set(S("b"), N(2));
  Iterator* it = m->GetIterator();
  m->Delete(S("a"));
  m->Set(S("c"), N(3));
  m->Clear();
  Value items[Iterator::kMaxItems];
  int count = 0;
  std::vector<std::string> seen;
  while (it->Next(items, count)) {
    ASSERT_EQ(count, 2);
    seen.push_back(items[0].AsString()->str() + "=" + std::to_string(static_cast<int>(items[1].AsNumber())));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(items[0].IsUndefined());
  EXPECT_TRUE(items[1].IsUndefined());
  EXPECT_EQ(it->GetName(), "map.iterator");

  Set* s = NewSet();
  Iterator* empty = s->GetIterator();
  EXPECT_FALSE(empty->Next(items, count));
  EXPECT_EQ(count, 1);
  EXPECT_TRUE(items[0].IsUndefined());
  EXPECT_EQ(empty->GetName(), "set.iterator");
}

// One Map and one Set changed and read from many threads at once: every operation must
// see a whole table (no crash, no torn entry), and keys no two threads share all land.
TEST(CollectionsConcurrency, SharedInstancesStayWhole) {
  Map* m = NewMap();
  Set* s = NewSet();
  constexpr int kThreads = 8;
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 500;  // the whole-table reads are slow under the sanitizer
#else
  constexpr int kRounds = 2000;
#endif
  std::atomic<int> bad{0};
#if defined(__SANITIZE_THREAD__)
  // A thread blocked on the collector's lock under ThreadSanitizer never takes the stop
  // signal, so a collection would hang the stress; the race check is about the tables.
  GC_disable();
#endif
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      GcThreadScope scope;
      for (int i = 0; i < kRounds; i++) {
        std::string prefix = "t";
        prefix += std::to_string(t);
        prefix += '-';
        Value own = Numbered(prefix, i);
        Value shared = N(i % 64);
        m->Set(own, N(i));
        m->Set(shared, own);
        s->Add(own);
        s->Add(shared);
        Value got = m->Get(own);
        if (!got.IsNumber() || got.AsNumber() != i) bad++;
        if (i % 3 == 0) {
          m->Delete(shared);
          s->Delete(shared);
        }
        if (i % 97 == 0) {
          for (const auto& [k, v] : m->Entries()) {
            if (k.IsEmpty() || v.IsEmpty()) bad++;
          }
          Iterator* it = s->GetIterator();
          Value items[Iterator::kMaxItems];
          int count;
          while (it->Next(items, count)) {
            if (items[0].IsEmpty()) bad++;
          }
          try {
            JsToJson(s);
          } catch (const ScriptException&) {
            bad++;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
#if defined(__SANITIZE_THREAD__)
  GC_enable();
#endif
  EXPECT_EQ(bad.load(), 0);
  size_t own = 0;
  for (const auto& [k, v] : m->Entries()) {
    if (k.IsString()) own++;
  }
  EXPECT_EQ(own, static_cast<size_t>(kThreads * kRounds));
  EXPECT_GE(s->Size(), static_cast<size_t>(kThreads * kRounds));
}

}  // namespace
}  // namespace zarn
