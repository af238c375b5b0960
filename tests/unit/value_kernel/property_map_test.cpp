// The object property table: order rules, and readers racing writers that add and delete.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "value/property_map.h"

namespace zarn {
namespace {

TEST(PropertyMap, OrderAndContentKeys) {
  PropertyMap m;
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
  PropertyMap m;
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

}  // namespace
}  // namespace zarn
