// The `global` store: key rules, method table and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "value/global.h"
#include "value/native.h"
#include "value/registry.h"
#include "value/string.h"

namespace zarn {
namespace {

Value Invoke(Global* g, const char* name, std::initializer_list<Value> args) {
  const Property* p = g->GetLocalProperties()->Find(Intern(name));
  EXPECT_NE(p, nullptr) << name;
  std::vector<Value> a(args);
  return p->method(Value(g), Args(a.data(), a.size()), nullptr);
}

Value S(const char* s) { return String::New(s); }
Value N(double d) { return Value::Number(d); }

TEST(GlobalStore, MethodTableOrder) {
  Global g;
  const PropertyTable* t = g.GetLocalProperties();
  ASSERT_EQ(t->Size(), 3u);
  EXPECT_EQ(t->map.KeyAt(0)->view(), "set");
  EXPECT_EQ(t->map.KeyAt(1)->view(), "get");
  EXPECT_EQ(t->map.KeyAt(2)->view(), "delete");
  EXPECT_EQ(g.GetName(), "global");
}

TEST(GlobalStore, SetGetDelete) {
  Global* g = GcNew<Global>();
  Value v = S("value");
  Value r = Invoke(g, "set", {S("a"), v});
  EXPECT_TRUE(r.Same(Value(g)));  // chainable
  Invoke(r.As<Global>(), "set", {S("b"), N(2)});
  EXPECT_TRUE(Invoke(g, "get", {S("a")}).Same(v));  // by reference, equal text finds it
  EXPECT_EQ(Invoke(g, "get", {S("b")}).AsNumber(), 2);
  Invoke(g, "set", {S("a"), N(3)});  // replace keeps one entry
  EXPECT_EQ(g->Size(), 2u);
  EXPECT_EQ(Invoke(g, "get", {S("a")}).AsNumber(), 3);

  EXPECT_TRUE(Invoke(g, "get", {S("missing")}).IsUndefined());
  EXPECT_TRUE(Invoke(g, "get", {}).IsUndefined());
  EXPECT_TRUE(Invoke(g, "set", {S("only")}).IsUndefined());
  EXPECT_TRUE(Invoke(g, "get", {S("only")}).IsUndefined());
  EXPECT_EQ(g->Size(), 2u);

  EXPECT_TRUE(Invoke(g, "delete", {S("a")}).IsTrue());
  EXPECT_TRUE(Invoke(g, "delete", {S("a")}).IsFalse());
  EXPECT_TRUE(Invoke(g, "delete", {}).IsUndefined());
  EXPECT_EQ(g->Size(), 1u);
}

TEST(GlobalStore, KeyRules) {
  Global* g = GcNew<Global>();
  Invoke(g, "set", {N(1), S("number")});
  EXPECT_TRUE(Invoke(g, "get", {S("1")}).IsUndefined());  // kinds never meet
  EXPECT_TRUE(Invoke(g, "get", {Value::Bool(true)}).IsUndefined());
  Invoke(g, "set", {S("1"), S("text")});
  Invoke(g, "set", {Value::Bool(true), S("bool")});
  Invoke(g, "set", {Value::Null(), S("null")});
  Invoke(g, "set", {Value::Undefined(), S("undefined")});
  EXPECT_EQ(g->Size(), 5u);
  EXPECT_EQ(Invoke(g, "get", {N(1)}).AsString()->str(), "number");
  EXPECT_EQ(Invoke(g, "get", {S("1")}).AsString()->str(), "text");
  EXPECT_EQ(Invoke(g, "get", {Value::Bool(true)}).AsString()->str(), "bool");
  EXPECT_EQ(Invoke(g, "get", {Value::Null()}).AsString()->str(), "null");
  EXPECT_EQ(Invoke(g, "get", {Value::Undefined()}).AsString()->str(), "undefined");
  EXPECT_TRUE(Invoke(g, "get", {Value::Bool(false)}).IsUndefined());

  Invoke(g, "set", {N(0), S("zero")});
  EXPECT_EQ(Invoke(g, "get", {N(-0.0)}).AsString()->str(), "zero");  // numeric equality

  Invoke(g, "set", {N(NAN), S("nan")});
  EXPECT_EQ(g->Size(), 7u);  // stored ...
  EXPECT_TRUE(Invoke(g, "get", {N(NAN)}).IsUndefined());  // ... but never found again
  EXPECT_TRUE(Invoke(g, "delete", {N(NAN)}).IsFalse());

  // Other values by identity.
  DefaultObject* o1 = NewDefaultObject("o");
  DefaultObject* o2 = NewDefaultObject("o");
  Invoke(g, "set", {o1, S("first")});
  EXPECT_TRUE(Invoke(g, "get", {o2}).IsUndefined());
  EXPECT_EQ(Invoke(g, "get", {o1}).AsString()->str(), "first");
}

TEST(GlobalStore, ManyKeysUseTheIndex) {
  Global* g = GcNew<Global>();
  for (int i = 0; i < 200; i++) Invoke(g, "set", {S(("k" + std::to_string(i)).c_str()), N(i)});
  for (int i = 0; i < 200; i += 7) {
    EXPECT_EQ(Invoke(g, "get", {S(("k" + std::to_string(i)).c_str())}).AsNumber(), i);
  }
  for (int i = 0; i < 200; i += 2) EXPECT_TRUE(Invoke(g, "delete", {N(i)}).IsFalse());
  for (int i = 0; i < 190; i++) Invoke(g, "delete", {S(("k" + std::to_string(i)).c_str())});
  EXPECT_EQ(g->Size(), 10u);
  EXPECT_EQ(Invoke(g, "get", {S("k195")}).AsNumber(), 195);
}

TEST(GlobalStore, RegisteredOnce) {
  if (LookupGlobal(Intern("global")).IsEmpty()) GTEST_SKIP() << "global registry not in place yet";
  Value v = LookupGlobal(Intern("global"));
  ASSERT_TRUE(IsKind(v, Kind::Global));
  EXPECT_EQ(v.AsCell(), TheGlobal());
}

// Eight threads set, get and delete overlapping keys; each read must see a value that some
// thread stored under that key (never a torn or foreign value), and nothing may crash.
TEST(GlobalStore, ConcurrentSetGetDelete) {
  Global* g = GcNew<Global>();
  constexpr int kThreads = 8, kKeys = 64, kRounds = 20000;
  std::vector<Value> keys;
  for (int k = 0; k < kKeys; k++) {
    keys.push_back(k % 2 ? S(("key" + std::to_string(k)).c_str()) : N(k));
  }
  Root<Value> keep[kKeys];
  for (int k = 0; k < kKeys; k++) keep[k].set(keys[k]);
  std::atomic<int> bad{0};
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer a thread blocked on the collector's lock never takes the
  // collector's stop signal (the sanitizer defers signals there), so a collection during
  // the stress would hang; the race check is about the store, so collections pause.
  constexpr bool kCollect = false;
  GC_disable();
#else
  constexpr bool kCollect = true;
#endif
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      GcThreadScope scope;
      uint32_t seed = 12345u + t;
      for (int r = 0; r < kRounds; r++) {
        seed = seed * 1103515245u + 12345u;
        int k = (seed >> 8) % kKeys;
        // Fresh key objects with the same content must find the same entry.
        Value key = k % 2 ? String::New("key" + std::to_string(k)) : N(k);
        switch ((seed >> 20) % 3) {
          case 0: Invoke(g, "set", {key, N(k * 1000 + t)}); break;
          case 1: {
            Value v = Invoke(g, "get", {key});
            if (!v.IsUndefined() && !(v.IsNumber() && static_cast<int>(v.AsNumber()) / 1000 == k)) bad++;
            break;
          }
          default: Invoke(g, "delete", {key}); break;
        }
        if (kCollect && r % 5000 == 0) GC_gcollect();
      }
    });
  }
  for (auto& th : threads) th.join();
#if defined(__SANITIZE_THREAD__)
  GC_enable();
#endif
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(g->Size(), static_cast<size_t>(kKeys));
}

}  // namespace
}  // namespace zarn
