// The object property table: order rules, readers racing writers that add and delete, and
// writers of one object (its lock is a byte of the object's header) that never lose an entry.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "value/object.h"
#include "value/property_map.h"

namespace zarn {
namespace {

TEST(PropertyMap, OrderAndContentKeys) {
  Object* o = NewObject();
  PropertyMap& m = o->Props();
  m.Set(Intern("b"), Value::Number(1));
  m.Set(Intern("a"), Value::Number(2));
  m.Set(String::New("b"), Value::Number(3));  // same text, another String: same key
  auto snap = m.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].first->view(), "b");
  EXPECT_EQ(snap[0].second.AsNumber(), 3);
  EXPECT_TRUE(m.Delete(Intern("b")));
  EXPECT_FALSE(m.Delete(Intern("b")));
  m.Set(Intern("b"), Value::Number(4));  // back at the end
  EXPECT_EQ(m.Keys()[1]->view(), "b");
  for (int i = 0; i < 100; i++) m.Set(Intern("k" + std::to_string(i)), Value::Number(i));
  EXPECT_EQ(m.Get(String::New("k77")).first.AsNumber(), 77);
  EXPECT_TRUE(m.Delete(Intern("k50")));
  EXPECT_FALSE(m.Has(Intern("k50")));
  EXPECT_EQ(m.Get(Intern("k99")).first.AsNumber(), 99);
  EXPECT_EQ(m.Size(), 101u);
}

TEST(PropertyMap, ReadersNeverSeeTornOrForeignValues) {
#if defined(__SANITIZE_THREAD__)
  GC_disable();
#endif
  Object* o = NewObject();
  PropertyMap& m = o->Props();
  std::vector<String*> names;
  for (int i = 0; i < 64; i++) names.push_back(Intern("p" + std::to_string(i)));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&, t] {
      GcThreadScope g;
      for (int i = 0; i < 20000; i++) {
        int k = (i * 7 + t) % 64;
        if (i % 5 == 0) {
          m.Delete(names[k]);
        } else {
          m.Set(names[k], Value::Number(k));  // a key only ever holds its own number
        }
      }
    });
  }
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&] {
      GcThreadScope g;
      while (!stop.load()) {
        for (int k = 0; k < 64; k++) {
          auto [v, found] = m.Get(names[k]);
          if (found && (!v.IsNumber() || v.AsNumber() != k)) bad++;
        }
        for (auto& [key, v] : m.Snapshot()) {
          if (!v.IsNumber() || key->view() != "p" + std::to_string(static_cast<int>(v.AsNumber()))) bad++;
        }
      }
    });
  }
  for (int t = 0; t < 4; t++) ts[t].join();
  stop = true;
  for (size_t t = 4; t < ts.size(); t++) ts[t].join();
#if defined(__SANITIZE_THREAD__)
  GC_enable();
#endif
  EXPECT_EQ(bad.load(), 0);
}

// Threads adding keys of their own to one object, through every way an object is made (its
// first block inside it or not, hooks after it), while others read: each key ends present
// with its value, and the header bytes beside the lock (kind, hook flags) are untouched.
TEST(PropertyMap, WritersOfOneObjectLoseNoEntry) {
#if defined(__SANITIZE_THREAD__)
  GC_disable();
#endif
  static std::atomic<int> hookCalls{0};
  ObjectSetHook count = [](Object*, String* name, Value v, Context*) {
    hookCalls++;
    return std::pair<String*, Value>(name, v);
  };
  static int payload = 0;
  constexpr int kThreads = 4, kKeys = 1500;
  std::vector<std::vector<String*>> names(kThreads);
  for (int t = 0; t < kThreads; t++) {
    for (int i = 0; i < kKeys; i++) names[t].push_back(Intern("w" + std::to_string(t) + "_" + std::to_string(i)));
  }
  struct Case {
    const char* what;
    Object* o;
  };
  for (Case c : {Case{"empty", NewObject()}, Case{"inline block of 2", NewSmallObject(2)},
                 Case{"inline block of 8", NewSmallObject(8)}, Case{"hooked", NewHookedObject(count, nullptr, &payload)}}) {
    hookCalls = 0;
    Object* o = c.o;
    o->Set(Intern("first"), Value::Number(-1));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++) {
      ts.emplace_back([&, t] {
        GcThreadScope g;
        for (int i = 0; i < kKeys; i++) o->SetUserProperty(names[t][i], Value::Number(t * kKeys + i), nullptr);
      });
    }
    for (int r = 0; r < 2; r++) {
      ts.emplace_back([&] {
        GcThreadScope g;
        while (!stop.load()) {
          for (int t = 0; t < kThreads; t++) {
            for (int i = 0; i < kKeys; i += 97) {
              Value v = o->Find(names[t][i]);
              if (!v.IsEmpty() && (!v.IsNumber() || v.AsNumber() != t * kKeys + i)) bad++;
            }
          }
          if (o->Get(Intern("first")).AsNumber() != -1) bad++;
        }
      });
    }
    for (int t = 0; t < kThreads; t++) ts[t].join();
    stop = true;
    for (size_t t = kThreads; t < ts.size(); t++) ts[t].join();
    EXPECT_EQ(bad.load(), 0) << c.what;
    ASSERT_EQ(o->Size(), 1u + kThreads * kKeys) << c.what;
    int missing = 0;
    for (int t = 0; t < kThreads; t++) {
      for (int i = 0; i < kKeys; i++) {
        Value v = o->Find(names[t][i]);
        if (v.IsEmpty() || v.AsNumber() != t * kKeys + i) missing++;
      }
    }
    EXPECT_EQ(missing, 0) << c.what;
    EXPECT_EQ(o->kind(), Kind::Object) << c.what;
    bool hooked = c.o->HookData() != nullptr;
    EXPECT_EQ(o->HasSetHook(), hooked) << c.what;
    EXPECT_EQ(hookCalls.load(), hooked ? kThreads * kKeys : 0) << c.what;
  }
#if defined(__SANITIZE_THREAD__)
  GC_enable();
#endif
}

}  // namespace
}  // namespace zarn
