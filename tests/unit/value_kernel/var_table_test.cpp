// The variable table: tables with no block yet, first rooms that were never cleared, growth
// past the indexed size, and readers racing a writer that declares.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "value/src_record.h"

namespace zarn {
namespace {

std::vector<String*> names(const char* prefix, int n) {
  std::vector<String*> out;
  for (int i = 0; i < n; i++) out.push_back(Intern(prefix + std::to_string(i)));
  return out;
}

// Every name of the table, by both reads: FindUnindexed answers for a small table and for a
// table's first name, and leaves *out alone when it hands over to Find.
void expectAll(const VarTable& t, const std::vector<String*>& ns, size_t count) {
  for (size_t i = 0; i < ns.size(); i++) {
    Variable* v = t.Find(ns[i]);
    Variable* u = reinterpret_cast<Variable*>(1);
    bool answered = t.FindUnindexed(ns[i], &u);
    if (i < count) {
      ASSERT_NE(v, nullptr) << ns[i]->view();
      EXPECT_EQ(v->value.AsNumber(), static_cast<double>(i));
      if (answered) {
        EXPECT_EQ(u, v);
      }
      EXPECT_TRUE(answered || (count >= 16 && i > 0));
    } else {
      EXPECT_EQ(v, nullptr) << ns[i]->view();
      if (answered) {
        EXPECT_EQ(u, nullptr);
      } else {
        EXPECT_EQ(u, reinterpret_cast<Variable*>(1));
      }
    }
  }
  EXPECT_EQ(t.Size(), count);
}

TEST(VarTable, TablesWithoutABlockGrowFromNothing) {
  auto ns = names("t", 40);
  VarTable a;
  expectAll(a, ns, 0);
  int seen = 0;
  a.ForEach([&](String*, Variable*) { seen++; });
  EXPECT_EQ(seen, 0);
  for (int i = 0; i < 40; i++) {
    ASSERT_NE(a.DeclareNew(ns[i], Value::Number(i), 0), nullptr);
    if (i == 0 || i == 3 || i == 4 || i == 15 || i == 16 || i == 39) expectAll(a, ns, i + 1);
  }
  EXPECT_EQ(a.DeclareNew(ns[0], Value::Number(7), 0), nullptr);  // already there
  Variable* again = a.Declare(ns[20], Value::Number(20), 0);      // replaced, same place
  EXPECT_EQ(a.Find(ns[20]), again);
  expectAll(a, ns, 40);

  // The other ways into an empty table: reserving, the unshared forms, a parameter list
  // of nothing.
  VarTable b;
  b.Reserve(20);
  expectAll(b, ns, 0);
  for (int i = 0; i < 20; i++) b.DeclareUnshared(ns[i], Value::Number(i), 0);
  expectAll(b, ns, 20);
  VarTable c;
  c.DeclareFreshUnshared(nullptr, 0, {}, 0);
  expectAll(c, ns, 0);
  Value vals[3] = {Value::Number(0), Value::Number(1), Value::Number(2)};
  c.DeclareFreshUnshared(ns.data(), 3, vals, 0);
  expectAll(c, ns, 3);
  VarTable d;
  d.DeclareNewPrivate(ns[0], Value::Number(0), 0);
  d.Set(ns[1], GcNew<Variable>(Variable{Value::Number(1), Modifier::Let}));
  expectAll(d, ns, 2);
}

TEST(VarTable, AFirstRoomThatWasNeverClearedHoldsNothing) {
  // A context's first room comes from a stack frame: whatever lies there (here the very
  // names and records looked up) is not an entry.
  auto ns = names("r", 8);
  Variable junk{Value::Number(99), Modifier::None};
  for (uint32_t cap : {1u, 2u, 4u, 8u}) {
    std::vector<char> room(VarTable::BlockBytes(cap) + 64);
    for (size_t at = 0; at + 2 * sizeof(void*) <= room.size(); at += 2 * sizeof(void*)) {
      void* words[2] = {ns[0], &junk};
      std::memcpy(room.data() + at, words, sizeof words);
    }
    VarTable t;
    t.AdoptInitialBlock(room.data(), cap);
    expectAll(t, ns, 0);
    for (uint32_t i = 0; i < cap; i++) t.DeclareNewPrivate(ns[i], Value::Number(i), 0);
    expectAll(t, ns, cap);
    t.DeclareNewPrivate(ns[cap < 8 ? cap : 7], Value::Number(cap), 0);  // grows out of the room
    expectAll(t, ns, cap < 8 ? cap + 1 : 8);
  }
  // Parameters written with the room: the same for no parameters at all.
  std::vector<char> room(VarTable::BlockBytes(4));
  std::memset(room.data(), 0xff, room.size());
  VarTable p;
  p.AdoptInitialBlockWith(room.data(), 4, ns.data(), 0, {}, 0);
  expectAll(p, ns, 0);
}

TEST(VarTable, ReadersSeeEveryDeclaredNameWithItsOwnValue) {
#if defined(__SANITIZE_THREAD__)
  GC_disable();
#endif
  auto ns = names("c", 48);
  for (int round = 0; round < 20; round++) {
    auto* t = GcNew<VarTable>();
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; r++) {
      readers.emplace_back([&, r] {
        GcThreadScope g;
        while (!done.load(std::memory_order_acquire)) {
          // A name found once stays found: later names are declared after it.
          uint32_t before = t->Size();
          for (uint32_t i = 0; i < ns.size(); i++) {
            Variable* v = t->Find(ns[(i + r) % ns.size()]);
            uint32_t k = (i + r) % ns.size();
            if (v && v->value.AsNumber() != k) bad++;
            if (!v && k < before) bad++;
          }
        }
      });
    }
    for (uint32_t i = 0; i < ns.size(); i++) t->DeclareNew(ns[i], Value::Number(i), 0);
    done.store(true, std::memory_order_release);
    for (auto& th : readers) th.join();
    EXPECT_EQ(bad.load(), 0) << "round " << round;
    expectAll(*t, ns, ns.size());
  }
}

}  // namespace
}  // namespace zarn
