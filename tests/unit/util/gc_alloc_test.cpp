// Allocation through the per-thread lists: sizes at the edges of the cached range, zeroed
// objects, and objects (scanned and pointer-free) that survive collections forced while
// several threads (some short-lived) allocate.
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
                   kGcCachedBytes, kGcCachedBytes + 1, kGcKeptBytes, kGcKeptBytes + 1, size_t{5000}}) {
    for (int round = 0; round < 600; round++) {
      // Every other object from the lists of memory never given back.
      bool kept = round % 2;
      auto* p = static_cast<unsigned char*>(kept ? GcMallocKept(n) : GC_MALLOC(n));
      ASSERT_NE(p, nullptr) << n;
      // The byte past the end belongs to the object, so a pointer to the end keeps it.
      ASSERT_GE(GC_size(p), n + 1) << n;
      ASSERT_EQ(GC_base(p), p) << n;
      ASSERT_TRUE(AllZero(p, GC_size(p))) << n << " round " << round;
      std::memset(p, 0xA5, GC_size(p));  // dirty it: a reused object must come back zeroed
    }
  }
  // Whole granules, without the extra byte, from the same lists.
  for (size_t n : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{64}, size_t{72}, size_t{80},
                   kGcCachedBytes, kGcCachedBytes + 1, size_t{5000}}) {
    for (int round = 0; round < 600; round++) {
      auto* p = static_cast<unsigned char*>(round % 2 ? GcMallocWhole(n) : GC_MALLOC(n));
      ASSERT_NE(p, nullptr) << n;
      if (round % 2 && n <= kGcCachedBytes + 1) {
        ASSERT_EQ(GC_size(p), (n + 15) / 16 * 16) << n;
      } else {
        ASSERT_GE(GC_size(p), n) << n;
      }
      ASSERT_EQ(GC_base(p), p) << n;
      ASSERT_TRUE(AllZero(p, GC_size(p))) << n << " round " << round;
      std::memset(p, 0xA5, GC_size(p));
    }
  }
}

// A chain of objects of varied sizes, reachable only from the thread's own stack.
struct Node {
  Node* next;
  uint64_t check;
};

// kept: from GcMallocKept, sizes up to its larger cached range.
Node* Build(int n, uint64_t seed, bool kept = false) {
  Node* head = nullptr;
  for (int i = 0; i < n; i++) {
    size_t bytes = sizeof(Node) + static_cast<size_t>((seed + i) % (kept ? 140 : 70)) * 16;
    auto* node = static_cast<Node*>(kept ? GcMallocKept(bytes) : GC_MALLOC(bytes));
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

// Collects every 2 ms on a thread of its own while it lives.
class BackgroundCollector {
 public:
  BackgroundCollector()
      : thread_([this] {
          GcThreadScope scope;
          while (!stop_.load()) {
            GC_gcollect();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~BackgroundCollector() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(GcAlloc, ObjectsSurviveCollectionsAcrossThreads) {
  std::atomic<int> broken{0};
  BackgroundCollector collector;
  auto work = [&](uint64_t seed, int rounds) {
    GcThreadScope scope;
    Node* kept = Build(400, seed);
    Node* keptLarge = Build(200, seed + 3, true);
    for (int r = 0; r < rounds; r++) {
      Node* tmp = Build(300, seed + 7 + r, r % 2);  // garbage by the next round
      if (!Intact(tmp, 300, seed + 7 + r) || !Intact(kept, 400, seed) || !Intact(keptLarge, 200, seed + 3)) broken++;
    }
  };
  std::vector<std::thread> workers;
  for (uint64_t t = 0; t < 6; t++) workers.emplace_back(work, t * 100000, 60);
  // Threads that end early leave their lists behind for the next ones.
  for (uint64_t t = 0; t < 40; t++) std::thread(work, 900000 + t * 1000, 3).join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(broken.load(), 0);
}

// Objects of every cached scanned size, each word filled with a value of its own and the
// first linking the chain, kept or dropped in turns while collections run. An object handed
// out twice, a word written by the lists after the object was handed out, a list the
// collector did not see, or a whole-granule object (GcMallocWhole, its last word written
// too) smaller than asked shows as a changed word.
struct Filled {
  Filled* next;
  uint64_t words[1];  // as many as the size holds
};

uint64_t WordValue(uint64_t seed, size_t obj, size_t word) {
  return (seed * 0x9E3779B97F4A7C15u) ^ (obj << 20) ^ (word * 2 + 1);
}

Filled* BuildFilled(size_t count, uint64_t seed, Filled* head, std::vector<size_t>& sizes) {
  for (size_t i = 0; i < count; i++) {
    size_t granules = (seed + i) % gc_detail::kKeptGranules + 1;
    size_t bytes = granules * 16 - 1;
    bool kept = granules > gc_detail::kCachedGranules || i % 3 == 1;
    bool whole = !kept && i % 3 == 2;
    if (whole) bytes++;
    auto* f = static_cast<Filled*>(kept ? GcMallocKept(bytes) : whole ? GcMallocWhole(bytes) : GC_MALLOC(bytes));
    if (!f || !AllZero(f, bytes)) return nullptr;
    size_t n = (bytes - sizeof(Filled*)) / sizeof(uint64_t);
    for (size_t k = 0; k < n; k++) f->words[k] = WordValue(seed, sizes.size(), k);
    f->next = head;
    head = f;
    sizes.push_back(n);
  }
  return head;
}

bool FilledIntact(const Filled* head, uint64_t seed, const std::vector<size_t>& sizes) {
  for (size_t i = sizes.size(); i-- > 0; head = head->next) {
    if (!head) return false;
    for (size_t k = 0; k < sizes[i]; k++) {
      if (head->words[k] != WordValue(seed, i, k)) return false;
    }
  }
  return head == nullptr;
}

TEST(GcAlloc, EveryScannedSizeSurvivesCollectionsAcrossThreads) {
  std::atomic<int> broken{0};
  BackgroundCollector collector;
  auto work = [&](uint64_t seed, int rounds) {
    GcThreadScope scope;
    std::vector<size_t> keptSizes;
    Filled* kept = nullptr;
    for (int r = 0; r < rounds; r++) {
      // Each size several times per round, so the busy sizes refill in batches.
      std::vector<size_t> tmpSizes;
      Filled* tmp = BuildFilled(gc_detail::kKeptGranules * 6, seed + 17 + r, nullptr, tmpSizes);
      kept = BuildFilled(gc_detail::kKeptGranules / 2, seed, kept, keptSizes);
      if (!tmp || !kept || !FilledIntact(tmp, seed + 17 + r, tmpSizes) || !FilledIntact(kept, seed, keptSizes)) {
        broken++;
        return;
      }
    }
  };
  std::vector<std::thread> workers;
  for (uint64_t t = 0; t < 8; t++) workers.emplace_back(work, t * 7919, 25);
  // Threads that end with objects left on their lists, for the next ones to take over.
  for (uint64_t t = 0; t < 16; t++) std::thread(work, 500000 + t, 2).join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(broken.load(), 0);
}

// Pointer-free blobs, each filled with its own byte pattern and reachable only through a
// scanned list. An object handed out twice (left on a list the collector did not see and
// then given out again) shows as a clobbered pattern.
struct Blobs {
  GcVector<unsigned char*> items;
  std::vector<size_t> sizes;

  bool Add(size_t n, bool viaCollector) {
    void* p = viaCollector ? GC_malloc_atomic(n) : GC_MALLOC_ATOMIC(n);
    if (!p) return false;
    std::memset(p, Fill(items.size()), n);
    items.push_back(static_cast<unsigned char*>(p));
    sizes.push_back(n);
    return true;
  }
  static unsigned char Fill(size_t i) { return static_cast<unsigned char>(i * 131 + 7); }
  bool Intact() const {
    for (size_t i = 0; i < items.size(); i++) {
      for (size_t k = 0; k < sizes[i]; k++) {
        if (items[i][k] != Fill(i)) return false;
      }
    }
    return true;
  }
};

TEST(GcAlloc, PointerFreeObjectsAreNeverHandedOutTwice) {
  for (size_t n : {size_t{1}, size_t{24}, size_t{100}, size_t{500}, kGcCachedBytes, kGcCachedBytes + 1}) {
    Blobs kept;
    for (int i = 0; i < 3000; i++) {
      // Our lists and the collector's own lists take from the same blocks.
      ASSERT_TRUE(kept.Add(n, i % 3 == 2)) << n;
      if (i % 700 == 0) GC_gcollect();
    }
    EXPECT_TRUE(kept.Intact()) << n;
  }
}

TEST(GcAlloc, PointerFreeObjectsSurviveCollectionsAcrossThreads) {
  std::atomic<int> broken{0};
  BackgroundCollector collector;
  auto work = [&](size_t seed, int rounds) {
    GcThreadScope scope;
    Blobs kept;
    for (int r = 0; r < rounds; r++) {
      Blobs tmp;  // garbage by the next round
      for (size_t i = 0; i < 300; i++) {
        if (!tmp.Add((seed + i) % 200 + 1, i % 4 == 0) || !kept.Add((seed + r + i) % 90 + 1, false)) broken++;
      }
      if (!tmp.Intact() || !kept.Intact()) broken++;
    }
  };
  std::vector<std::thread> workers;
  for (size_t t = 0; t < 6; t++) workers.emplace_back(work, t * 37, 12);
  for (size_t t = 0; t < 20; t++) std::thread(work, 500 + t, 2).join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(broken.load(), 0);
}

// Threads that keep allocating meet on the refill thread's ready chains: every cached size of
// both kinds, collections forced all along, and half the sizes left unused for a while (their
// chains are dropped at a collection) before they are used again. A chain handed to two
// threads, or freed while on a list, shows as a clobbered pattern or a broken chain.
TEST(GcAlloc, ReadyChainsOfEverySizeStayIntactAcrossThreads) {
  std::atomic<int> broken{0};
  BackgroundCollector collector;
  auto work = [&](uint64_t seed) {
    GcThreadScope scope;
    for (int r = 0; r < 30; r++) {
      bool all = r < 10 || r >= 20;  // in the middle rounds, only the lower sizes
      Blobs blobs;
      for (size_t n = 1; n <= kGcCachedBytes; n += all ? 13 : 29) {
        if (!all && n > kGcCachedBytes / 2) break;
        for (int k = 0; k < 3; k++) {
          if (!blobs.Add(n, false)) broken++;
        }
      }
      std::vector<size_t> sizes;
      Filled* filled = BuildFilled(all ? gc_detail::kKeptGranules * 2 : gc_detail::kKeptGranules / 2,
                                   seed + r, nullptr, sizes);
      if (!blobs.Intact() || !filled || !FilledIntact(filled, seed + r, sizes)) broken++;
    }
  };
  std::vector<std::thread> workers;
  for (uint64_t t = 0; t < 8; t++) workers.emplace_back(work, t * 104729);
  for (auto& w : workers) w.join();
  EXPECT_EQ(broken.load(), 0);
}

}  // namespace
}  // namespace zarn
