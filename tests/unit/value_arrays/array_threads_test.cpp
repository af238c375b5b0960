// One array shared by eight threads: pushes, reads, writes and shape changes never corrupt it.
#include <atomic>
#include <thread>
#include <vector>

#include "helpers.h"

namespace zarn::testing {
namespace {

// Under ThreadSanitizer a thread blocked on the collector's lock never takes the collector's
// stop signal (the sanitizer defers signals there), so collections pause while the threads
// run; the race check is about the array, not the collector.
struct PauseCollectorUnderTsan {
#if defined(__SANITIZE_THREAD__)
  PauseCollectorUnderTsan() { GC_disable(); }
  ~PauseCollectorUnderTsan() { GC_enable(); }
#endif
};

TEST(ArrayThreads, ConcurrentPushesAndReads) {
  constexpr int kWriters = 4, kReaders = 4, kPerWriter = 20000;
  [[maybe_unused]] PauseCollectorUnderTsan pause;
  Array* a = NewArray();
  std::atomic<bool> bad{false};
  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      GcThreadScope scope;
      for (int i = 0; i < kPerWriter; i++) a->Push(Num(w * kPerWriter + i));
      writersDone++;
    });
  }
  for (int r = 0; r < kReaders; r++) {
    threads.emplace_back([&, r] {
      GcThreadScope scope;
      uint64_t x = 88172645463325252ull + r;
      while (writersDone.load() < kWriters) {
        size_t n = a->Length();
        if (n == 0) continue;
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        Value v = a->At(x % n);
        // Every element ever stored is a number in range; nothing else may appear.
        if (!v.IsNumber() || v.AsNumber() < 0 || v.AsNumber() >= kWriters * kPerWriter) bad = true;
        if (r == 0 && (x & 1023) == 0) {
          GcVector<Value> snap = a->Snapshot();
          for (Value s : snap) {
            if (!s.IsNumber()) bad = true;
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad.load());
  ASSERT_EQ(a->Length(), static_cast<size_t>(kWriters * kPerWriter));
  std::vector<int> seen(kWriters * kPerWriter, 0);
  for (size_t i = 0; i < a->Length(); i++) seen[static_cast<size_t>(a->At(i).AsNumber())]++;
  for (int c : seen) ASSERT_EQ(c, 1);
}

TEST(ArrayThreads, MixedChangesStayConsistent) {
  [[maybe_unused]] PauseCollectorUnderTsan pause;
  Array* a = Nums({0, 1, 2, 3});
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      GcThreadScope scope;
      for (int i = 0; i < 3000; i++) {
        switch ((t + i) % 8) {
          case 0: a->Push(Num(i)); break;
          case 1: a->Pop(); break;
          case 2: a->Shift(); break;
          case 3: CallMethod(a, "unshift", {Num(i)}); break;
          case 4: CallMethod(a, "splice", {Num(1), Num(1), Num(i), Num(i)}); break;
          case 5: CallMethod(a, "sort"); break;
          case 6: CallMethod(a, "join"); break;
          default: {
            Array* c = CallMethod(a, "copy").As<Array>();
            c->Push(Num(-1));
            if (a->Length() > 0) a->Set(0, Num(i));
          }
        }
        for (size_t k = 0, n = a->Length(); k < n; k += 7) {
          Value v = a->At(k);
          if (!v.IsEmpty() && !v.IsNumber()) stop = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(stop.load());
  for (Value v : a->Snapshot()) EXPECT_TRUE(v.IsNumber());
}

}  // namespace
}  // namespace zarn::testing
