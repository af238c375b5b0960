// Huge pages under the collected heap: the memory a growth of the heap maps takes the
// advice, memory that was there before (thread stacks, the older heap) does not.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "util/gc.h"
#include "util/gc_pages.h"

namespace zarn {
namespace {

// The VmFlags line of the mapping holding p, or "" when none holds it.
std::string flagsOf(const void* p) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  auto at = reinterpret_cast<uintptr_t>(p);
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char perms[5];
    // A mapping's first line ("lo-hi perms ..."); its fields follow on lines of their own.
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &lo, &hi, perms) == 3) {
      inside = lo <= at && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) return line + " ";
  }
  return "";
}

bool hugePagesOnRequest() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(f, mode);
  return mode.find("[madvise]") != std::string::npos || mode.find("[always]") != std::string::npos;
}

TEST(GcPages, NewHeapIsAdvisedAndOtherMemoryIsNot) {
  if (!hugePagesOnRequest()) GTEST_SKIP() << "transparent huge pages are off";
  // Memory that exists while the heap grows keeps its pages: a thread's stack (as the
  // collector's marker threads have in the program) and the heap made before.
  void* old = GC_MALLOC(64);
  std::atomic<bool> grown{false};
  std::string stackFlags;
  std::thread t([&] {
    while (!grown.load()) std::this_thread::yield();
    int local = 0;
    stackFlags = flagsOf(&local);
  });
  // And a thread started while the heap grows, as the collector may start its markers (a
  // stack size of its own, so its stack is freshly mapped rather than a cached one).
  static std::atomic<bool>* sGrown = &grown;
  static std::string sLateFlags;
  static pthread_t late;
  GcGrowOnHugePages([] {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, (6u << 20) + (64u << 10));
    pthread_create(
        &late, &attr,
        [](void*) -> void* {
          while (!sGrown->load()) std::this_thread::yield();
          // The stack's first whole huge page, where advice would have taken effect.
          pthread_attr_t own;
          void* base = nullptr;
          size_t size = 0;
          pthread_getattr_np(pthread_self(), &own);
          pthread_attr_getstack(&own, &base, &size);
          pthread_attr_destroy(&own);
          uintptr_t huge = uintptr_t{2} << 20;
          sLateFlags = flagsOf(reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(base) + huge - 1) & ~(huge - 1)));
          return nullptr;
        },
        nullptr);
    pthread_attr_destroy(&attr);
    GC_expand_hp(32u << 20);
  });
  grown = true;
  t.join();
  pthread_join(late, nullptr);
  ASSERT_NE(sLateFlags, "");
  EXPECT_EQ(sLateFlags.find(" hg "), std::string::npos) << sLateFlags;
  // Larger than any free run the heap had before: it comes from the new memory.
  void* big = GC_MALLOC(24u << 20);
  ASSERT_NE(big, nullptr);
  EXPECT_NE(flagsOf(static_cast<char*>(big) + (12u << 20)).find(" hg "), std::string::npos)
      << flagsOf(static_cast<char*>(big) + (12u << 20));
  ASSERT_NE(stackFlags, "");
  EXPECT_EQ(stackFlags.find(" hg "), std::string::npos) << stackFlags;
  EXPECT_EQ(flagsOf(old).find(" hg "), std::string::npos) << flagsOf(old);
}

}  // namespace
}  // namespace zarn
