// The static-roots filter: what the binary's own data refers to stays alive.
#include <gtest/gtest.h>

#include <atomic>

#include "util/gc.h"

namespace zarn {
namespace {

std::atomic<bool> gFreed{false};
// Only this static slot refers to the object (volatile: never read, it would be optimised
// away).
void* volatile gHeld = nullptr;

// Allocated out of line so no register or stack slot of the test keeps the object.
__attribute__((noinline)) void HoldOne() {
  void* p = GC_MALLOC(64);
  GC_register_finalizer_no_order(p, [](void*, void*) { gFreed = true; }, nullptr, nullptr, nullptr);
  gHeld = p;
}

__attribute__((noinline)) void HoldNone() { gHeld = nullptr; }

TEST(GcRoots, TheBinarysStaticDataKeepsValues) {
  HoldOne();
  for (int i = 0; i < 3; i++) {
    GC_gcollect();
    GC_invoke_finalizers();
  }
  EXPECT_FALSE(gFreed);
  // And the check itself can see a collection: once the slot lets go, the object goes.
  HoldNone();
  for (int i = 0; i < 5 && !gFreed; i++) {
    GC_gcollect();
    GC_invoke_finalizers();
  }
  EXPECT_TRUE(gFreed);
}

}  // namespace
}  // namespace zarn
