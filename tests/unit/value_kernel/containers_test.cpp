// Ordered maps and the stack: order, deletion, NaN keys, copies, PopMany, and a threaded
// stress of the locked map.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "util/array_map.h"
#include "util/default_stack.h"
#include "value/string.h"

namespace zarn {
namespace {

// Checks the insertion-ordered ArrayMap, the DefaultStack that works at both ends, and the
// ConcurrentArrayMap shared by threads. The map tests build a table and, beside it, the list of
// keys it should hold, then compare the two through Keys() after sets and deletes. Lookups are
// checked by key as well, since the order can be right while a lookup fails. NumEq compares with
// ==, under which NaN does not equal itself, and the NaN test rests on that. In the stress test
// the threads only count mismatches; the count is asserted once they are joined.
struct NumEq {
  bool operator()(double a, double b) const { return a == b; }
};

template <class M>
std::vector<std::string> Keys(const M& m) {
  std::vector<std::string> out;
  for (auto& k : m.Keys()) out.push_back(k);
  return out;
}

using TextMap = ArrayMap<std::string, int>;

// Small tables scan, larger ones use the hash index: run every order rule at both sizes.
class ArrayMapSizes : public testing::TestWithParam<int> {};

TEST_P(ArrayMapSizes, OrderRules) {
  TextMap m;
  std::vector<std::string> expect;
  for (int i = 0; i < GetParam(); i++) {
    m.Set("k" + std::to_string(i), i);
    expect.push_back("k" + std::to_string(i));
  }
  m.Set("b", 1);
  m.Set("a", 2);
  // Overwriting keeps the place: with a parameter of 3 the order stays k0, k1, k2, b, a while the
  // value of b goes from 1 to 3.
  m.Set("b", 3);
  expect.push_back("b");
  expect.push_back("a");
  EXPECT_EQ(Keys(m), expect);
  EXPECT_EQ(m.Get("b").first, 3);

  // Delete then set moves the key to the end; later keys keep their order.
  EXPECT_TRUE(m.Delete("b"));
  m.Set("b", 4);
  // The list ends in b, a, so end() - 2 is the old b; after the push it ends in a, b.
  expect.erase(expect.end() - 2);
  expect.push_back("b");
  EXPECT_EQ(Keys(m), expect);
  for (size_t i = 0; i < expect.size(); i++) EXPECT_TRUE(m.Has(expect[i])) << expect[i];

  size_t n = m.Size();
  EXPECT_FALSE(m.Delete("absent"));
  EXPECT_EQ(m.Size(), n);
  EXPECT_EQ(Keys(m), expect);
  auto [v, found] = m.Get("absent");
  EXPECT_FALSE(found);
  // A miss yields 0, which is also the value stored under k0, so only the flag tells the two
  // apart.
  EXPECT_EQ(v, 0);

  // Deleting from the front keeps every remaining key findable with its value.
  if (GetParam() > 0) {
    EXPECT_TRUE(m.Delete("k0"));
    for (int i = 1; i < GetParam(); i++) EXPECT_EQ(m.Get("k" + std::to_string(i)).first, i);
    EXPECT_EQ(m.Get("a").first, 2);
  }
}

// With b and a added the tables hold 2, 5, 22 and 202 entries.
INSTANTIATE_TEST_SUITE_P(Sizes, ArrayMapSizes, testing::Values(0, 3, 20, 200));

TEST(ArrayMap, NaNKeysAreNeverFound) {
  for (int prefill : {0, 20}) {
    ArrayMap<double, int, std::hash<double>, NumEq> m;
    for (int i = 0; i < prefill; i++) m.Set(i, i);
    m.Set(NAN, 1);
    m.Set(NAN, 2);
    // The second NaN does not match the first, so both are appended: 2 entries without prefill, 22
    // with it.
    EXPECT_EQ(m.Size(), static_cast<size_t>(prefill + 2));
    EXPECT_FALSE(m.Has(NAN));
    EXPECT_FALSE(m.Get(NAN).second);
    EXPECT_FALSE(m.Delete(NAN));
    // With prefill 20 the key 1.0 is already there and its value 1 is replaced; with 0 it is a new
    // entry behind the two NaN keys.
    m.Set(1.0, 9);
    EXPECT_EQ(m.Get(1.0).first, 9);
  }
}

TEST(ArrayMap, DeletingDownToNothingKeepsLookupsRight) {
  TextMap m;
  for (int i = 0; i < 100; i++) m.Set("k" + std::to_string(i), i);
  for (int i = 0; i < 100; i += 2) ASSERT_TRUE(m.Delete("k" + std::to_string(i)));
  std::vector<std::string> expect;
  for (int i = 1; i < 100; i += 2) expect.push_back("k" + std::to_string(i));
  EXPECT_EQ(Keys(m), expect);
  for (int i = 0; i < 100; i++) EXPECT_EQ(m.Has("k" + std::to_string(i)), i % 2 == 1) << i;
  // Removes k1 to k95, 48 of the 50 odd keys, so that the table shrinks to two entries before it
  // grows again.
  for (int i = 1; i < 97; i += 2) ASSERT_TRUE(m.Delete("k" + std::to_string(i)));
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"k97", "k99"}));
  EXPECT_EQ(m.Get("k99").first, 99);
  for (int i = 0; i < 50; i++) m.Set("n" + std::to_string(i), i);
  EXPECT_EQ(m.Get("n49").first, 49);
  EXPECT_EQ(m.Get("k97").first, 97);
  EXPECT_EQ(m.Size(), 52u);
}

TEST(ArrayMap, CopiesAreIndependent) {
  TextMap a;
  for (int i = 0; i < 30; i++) a.Set("k" + std::to_string(i), i);
  TextMap b = a;
  b.Delete("k0");
  b.Set("new", 1);
  // Both sides are changed after the copy, so storage shared in either direction would show up in
  // the checks below.
  a.Set("other", 2);
  EXPECT_TRUE(a.Has("k0"));
  EXPECT_FALSE(a.Has("new"));
  EXPECT_FALSE(b.Has("other"));
  EXPECT_EQ(a.Get("k29").first, 29);
  EXPECT_EQ(b.Get("k29").first, 29);
  TextMap c;
  c = b;
  c.Delete("k5");
  EXPECT_TRUE(b.Has("k5"));
  EXPECT_EQ(c.Get("k6").first, 6);
}

TEST(DefaultStack, Operations) {
  DefaultStack<std::string> s;
  EXPECT_FALSE(s.Pop().second);
  EXPECT_FALSE(s.Peek().second);
  EXPECT_FALSE(s.PopLeft().second);
  EXPECT_FALSE(s.PopMany(3).second);
  for (auto x : {"a", "b", "c", "d"}) s.Push(x);
  // A count of zero or less reports false and takes nothing, even though four items are waiting.
  auto [none, ok0] = s.PopMany(0);
  EXPECT_FALSE(ok0);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(s.PopMany(-1).second);
  EXPECT_EQ(s.Size(), 4u);
  // The items come back in push order, not in the order single pops would give: b, c, d, with a
  // left behind.
  auto [three, ok] = s.PopMany(3);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::vector<std::string>(three.begin(), three.end()), (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(s.Size(), 1u);
  s.PushAll(std::vector<std::string>{"x", "y"});
  EXPECT_EQ(s.Peek().first, "y");
  EXPECT_TRUE(s.PushLeft("z"));
  EXPECT_EQ(s.PeekLeft().first, "z");
  EXPECT_EQ(s.PopLeft().first, "z");
  // Asking for more than the stack holds is not a failure: 10 requested, the 3 present returned.
  auto [all, ok2] = s.PopMany(10);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.end()), (std::vector<std::string>{"a", "x", "y"}));
  EXPECT_EQ(s.Size(), 0u);
}

// Eight threads set, read, delete and snapshot one table: every snapshot is a consistent
// table (no torn entries, each key once) and every read finds either nothing or a value
// some writer stored under that key.
TEST(ConcurrentArrayMap, EightThreadStress) {
  ConcurrentArrayMap<String*, Value, StringHash, StringEq> m;
  constexpr int kThreads = 8, kKeys = 64, kRounds = 4000;
  std::vector<String*> names;
  for (int i = 0; i < kKeys; i++) names.push_back(Intern("key" + std::to_string(i)));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      GcThreadScope g;
      for (int r = 0; r < kRounds; r++) {
        // 7 and 64 share no factor, so each thread walks through all 64 keys, and t * 13 starts
        // the threads at different ones. For t = 1 and r = 2 the key is 27.
        int k = (r * 7 + t * 13) % kKeys;
        switch (r % 5) {
          case 0:
          // The value names its key and its writer: key 27 from thread 1 gives 27001, and dividing
          // by 1000 gives 27 back. This works because t stays below 1000.
          case 1: m.Set(names[k], Value::Number(k * 1000 + t)); break;
          case 2: {
            auto [v, found] = m.Get(names[k]);
            if (found && (!v.IsNumber() || static_cast<int>(v.AsNumber()) / 1000 != k)) bad++;
            break;
          }
          case 3: m.Delete(names[k]); break;
          case 4: {
            auto snap = m.Snapshot();
            std::vector<bool> seen(kKeys, false);
            for (auto& [name, v] : snap) {
              // Skips the three letters of "key", so "key27" gives index 27.
              int idx = std::stoi(std::string(name->view().substr(3)));
              if (seen[idx] || static_cast<int>(v.AsNumber()) / 1000 != idx) bad++;
              seen[idx] = true;
            }
            if (m.Keys().size() > static_cast<size_t>(kKeys)) bad++;
            break;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
  EXPECT_LE(m.Size(), static_cast<size_t>(kKeys));
  for (auto& [name, v] : m.Snapshot()) EXPECT_TRUE(m.Has(name));
}

}  // namespace
}  // namespace zarn
