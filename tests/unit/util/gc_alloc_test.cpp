// Scanned allocation through the per-thread lists: sizes at the edges of the cached range,
// zeroed objects, and objects that survive collections forced while several threads (some
// short-lived) allocate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "util/gc.h"

namespace zarn {
namespace {

bool AllZero(const void* p, size_t n) {
  auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; i++) {
    if (b[i] != 0) return false;
  }
  return true;
}

TEST(GcAlloc, SizesAroundTheCachedRange) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{160}, kGcCachedBytes - 1,
                   kGcCachedBytes, kGcCachedBytes + 1, size_t{5000}}) {
    for (int round = 0; round < 300; round++) {
      auto* p = static_cast<unsigned char*>(GC_MALLOC(n));
      ASSERT_NE(p, nullptr) << n;
      // The byte past the end belongs to the object, so a pointer to the end keeps it.
      ASSERT_GE(GC_size(p), n + 1) << n;
      ASSERT_EQ(GC_base(p), p) << n;
      ASSERT_TRUE(AllZero(p, GC_size(p))) << n << " round " << round;
      std::memset(p, 0xA5, GC_size(p));  // dirty it: a reused object must come back zeroed
    }
  }
}

// A chain of objects of varied sizes, reachable only from the thread's own stack.
struct Node {
  Node* next;
  uint64_t check;
};

Node* Build(int n, uint64_t seed) {
  Node* head = nullptr;
  for (int i = 0; i < n; i++) {
    size_t bytes = sizeof(Node) + static_cast<size_t>((seed + i) % 70) * 16;
    auto* node = static_cast<Node*>(GC_MALLOC(bytes));
    if (!node) return nullptr;
    EXPECT_TRUE(AllZero(node, bytes));
    node->next = head;
    node->check = seed * 1000003 + i;
    head = node;
  }
  return head;
}

bool Intact(Node* head, int n, uint64_t seed) {
  for (int i = n - 1; i >= 0; i--, head = head->next) {
    if (!head || head->check != seed * 1000003 + i) return false;
  }
  return head == nullptr;
}

TEST(GcAlloc, ObjectsSurviveCollectionsAcrossThreads) {
  std::atomic<bool> stop{false};
  std::atomic<int> broken{0};
  std::thread collector([&] {
    GcThreadScope scope;
    while (!stop.load()) {
      GC_gcollect();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto work = [&](uint64_t seed, int rounds) {
    GcThreadScope scope;
    Node* kept = Build(400, seed);
    for (int r = 0; r < rounds; r++) {
      Node* tmp = Build(300, seed + 7 + r);  // garbage by the next round
      if (!Intact(tmp, 300, seed + 7 + r) || !Intact(kept, 400, seed)) broken++;
    }
  };
  std::vector<std::thread> workers;
  for (uint64_t t = 0; t < 6; t++) workers.emplace_back(work, t * 100000, 60);
  // Threads that end early leave their lists behind for the next ones.
  for (uint64_t t = 0; t < 40; t++) std::thread(work, 900000 + t * 1000, 3).join();
  for (auto& w : workers) w.join();
  stop = true;
  collector.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace zarn
