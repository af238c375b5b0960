#include "util/gc_pages.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "util/gc.h"

namespace zarn {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

using Ranges = std::vector<std::pair<uintptr_t, uintptr_t>>;

// The address ranges of every mapping, in address order.
Ranges mappings() {
  Ranges out;
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return out;
  char line[512];
  while (std::fgets(line, sizeof line, maps)) {
    // "lo-hi ...": two hexadecimal addresses (read by hand: the scanf family costs a
    // tenth of a start-up over the few hundred lines).
    char* end = nullptr;
    uintptr_t lo = std::strtoull(line, &end, 16);
    if (*end == '-') {
      uintptr_t hi = std::strtoull(end + 1, &end, 16);
      if (*end == ' ' && lo < hi) out.emplace_back(lo, hi);
    }
    // A line longer than the buffer: skip its rest.
    while (!std::strchr(line, '\n') && std::fgets(line, sizeof line, maps)) {
    }
  }
  std::fclose(maps);
  return out;
}

// Advises the whole huge pages of [lo, hi) that no range of before covers.
void adviseNew(uintptr_t lo, uintptr_t hi, const Ranges& before) {
  for (const auto& [blo, bhi] : before) {
    if (bhi <= lo || blo >= hi) continue;
    // Only the parts on either side of an old mapping are new.
    if (blo > lo) adviseNew(lo, blo, before);
    if (bhi < hi) adviseNew(bhi, hi, before);
    return;
  }
  // New memory that is not the heap's, such as the stack of a thread started meanwhile (the
  // collector starts its markers lazily), keeps its pages. A new heap section starts where
  // the collector put its first block, so its first page is the heap's.
  if (!GC_is_heap_ptr(reinterpret_cast<const void*>(lo))) return;
  uintptr_t start = (lo + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t end = hi & ~(kHugePage - 1);
  if (start < end) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

void GcGrowOnHugePages(void (*grow)()) {
  Ranges before = mappings();
  grow();
  for (const auto& [lo, hi] : mappings()) adviseNew(lo, hi, before);
}

}  // namespace zarn
