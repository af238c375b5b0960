#include "util/gc.h"

#include <gc/gc_inline.h>
#include <gc/gc_mark.h>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace zarn {

namespace gc_detail {

namespace {

// A size that ran out twice within one collection cycle takes this many heap blocks at a
// time; a size used now and then takes one.
constexpr int kBatchBlocks = 8;
// Sizes above 1 KiB fit two or three to a block: twice the blocks, so a batch still holds
// a few dozen objects.
constexpr size_t kLargeGranules = 64;
constexpr int kLargeBatchBlocks = 16;
// A size that ran out more than three times in one cycle (a thread that keeps allocating it, like a
// server route building objects) takes this many: each refill waits for a refill lane, and
// with many such threads those waits were a sixth of a busy server's context switches.
// At most 128 KiB per size and thread stay on the lists.
constexpr int kHotRefills = 3;
constexpr int kHotBatchBlocks = 32;
// Bytes allocated between collections for each thread that allocated in the last cycle,
// when more than one did, up to kMaxSpacing.
constexpr size_t kSpacingPerThread = size_t{4} << 20;
// Each collection stops every thread for a few milliseconds and then frees the emptied
// blocks with the collector's lock held (a server with 32 busy connections spends a sixth of
// its time there), but twice this cap bought 8 % for 70 MB more resident.
constexpr size_t kMaxSpacing = size_t{64} << 20;

// Caches of ended threads, kept for the next threads (servers start one per connection).
std::mutex gSpareLock;
ThreadCache* gSpare = nullptr;
pthread_key_t gCacheKey;
std::once_flag gKeyOnce;

// Refills take turns, two threads at a time: the collector takes its lock only to hand
// out a block and builds the block's free list outside it, so a second refiller builds
// while the first takes its block; more than two queue on the collector's lock for each
// block. Two plain mutexes rather than a counting semaphore: the library's semaphore can
// miss a wake-up and leave a thread asleep with a lane free (seen as a hung array test).
std::mutex gRefillLanes[2];
std::atomic<unsigned> gNextLane{0};

class RefillLane {
 public:
  RefillLane() {
    if (gRefillLanes[0].try_lock()) {
      held_ = &gRefillLanes[0];
    } else if (gRefillLanes[1].try_lock()) {
      held_ = &gRefillLanes[1];
    } else {
      held_ = &gRefillLanes[gNextLane.fetch_add(1, std::memory_order_relaxed) & 1];
      held_->lock();
    }
  }
  ~RefillLane() { held_->unlock(); }
  RefillLane(const RefillLane&) = delete;
  RefillLane& operator=(const RefillLane&) = delete;

 private:
  std::mutex* held_;
};

// Every cache ever made (they are reused, never freed), for markAtomicLists.
std::atomic<ThreadCache*> gAllCaches{nullptr};
GC_push_other_roots_proc gPrevPushOtherRoots = nullptr;

std::atomic<unsigned> gCycle{0};
std::atomic<unsigned> gRefillers{0};  // threads that refilled since the last collection

// At thread exit the objects left on the lists become garbage; the cache is kept.
void detachCache(void* p) {
  auto* c = static_cast<ThreadCache*>(p);
  tCache = nullptr;
  for (void*& l : c->lists) l = nullptr;
  for (void*& l : c->atomicLists) l = nullptr;
  std::lock_guard<std::mutex> g(gSpareLock);
  c->next = gSpare;
  gSpare = c;
}

ThreadCache* attachCache() {
  std::call_once(gKeyOnce, [] { pthread_key_create(&gCacheKey, detachCache); });
  ThreadCache* c = nullptr;
  {
    std::lock_guard<std::mutex> g(gSpareLock);
    if (gSpare) {
      c = gSpare;
      gSpare = c->next;
    }
  }
  if (!c) {
    // Uncollectable memory is scanned: the lists hanging from it stay allocated.
    c = static_cast<ThreadCache*>(GC_MALLOC_UNCOLLECTABLE(sizeof(ThreadCache)));
    if (!c) return nullptr;
    c->nextMade = gAllCaches.load(std::memory_order_relaxed);
    while (!gAllCaches.compare_exchange_weak(c->nextMade, c, std::memory_order_release)) {
    }
  }
  c->next = nullptr;
  c->cycle = gCycle.load(std::memory_order_relaxed) - 1;
  pthread_setspecific(gCacheKey, c);
  tCache = c;
  return c;
}

// One heap block's worth of objects of one size, as one list (GC_malloc_many), taken
// from a small free run when one is left. The collector hands out a block by searching
// its free lists of runs from one block upward and takes the first run that fits, so a
// block cut from a heap that is one large free run (a fresh heap, or one whose garbage
// was all freed and merged) searches every list, and that search was most of a refill's
// cost (about 2,700 of 4,700 instructions). A run of kRunBlocks, freed between live
// blocks, is found a few lists up and stays found as it is used up.
constexpr int kRunBlocks = 14;
constexpr size_t kHeapBlockBytes = 4096;  // the collector's heap block on this platform
std::atomic<int> gRunLeft{0};  // blocks thought left in the last such run
// One block's list of scanned objects of `granules`, straight from the collector's entry
// (GC_malloc_many only rounds the size to the same granules).
inline void* mallocMany(size_t granules) {
  void* list = nullptr;
  GC_generic_malloc_many(granules * 16, GC_I_NORMAL, &list);
  return list;
}

void* mallocBlock(size_t granules) {
  if (gRunLeft.load(std::memory_order_relaxed) > 0) {
    gRunLeft.fetch_sub(1, std::memory_order_relaxed);
    return mallocMany(granules);
  }
  // The run as one large pointer-free object (not cleared), then this refill's block,
  // which the collector cuts right after it, so the freed run lies between live blocks
  // and does not merge back into the large free run. Another thread's block between
  // them only makes the run end elsewhere.
  void* run = GC_malloc_atomic_ignore_off_page(kRunBlocks * kHeapBlockBytes - 1);
  void* list = mallocMany(granules);
  if (run) {
    GC_free(run);
    gRunLeft.store(kRunBlocks, std::memory_order_relaxed);
  }
  return list;
}

// Up to `blocks` heap blocks' worth of objects of one size, as one list.
void* takeBlocks(size_t granules, int blocks) {
  void* head = mallocBlock(granules);
  for (int i = 1; head && i < blocks; i++) {
    void* more = mallocBlock(granules);
    if (!more) break;
    void* tail = more;
    while (void* n = *static_cast<void**>(tail)) tail = n;
    *static_cast<void**>(tail) = head;
    head = more;
  }
  return head;
}

// The same, taking turns with other threads on a refill lane.
void* refill(size_t granules, int blocks) {
  RefillLane lane;
  return takeBlocks(granules, blocks);
}

// Gathers up to `blocks` heap blocks of pointer-free objects of `granules` into `*list`, empty
// on entry, with `*gather` as the slot of the block being added. Nothing scans these objects'
// links, so both slots must be ones markAtomicLists walks: each block goes from the collector
// straight into a walked slot and joins the list in steps that leave every object reachable
// from one at each instruction (a collection may stop this thread between any two).
void gatherAtomic(void** list, void** gather, size_t granules, int blocks) {
  GC_generic_malloc_many(granules * 16, GC_I_PTRFREE, list);
  for (int i = 1; *list && i < blocks; i++) {
    GC_generic_malloc_many(granules * 16, GC_I_PTRFREE, gather);
    void* more = *gather;
    if (!more) break;
    void* tail = more;
    while (void* n = *static_cast<void**>(tail)) tail = n;
    // The gathered chain takes the list in, then becomes the list, then leaves its slot;
    // the fences keep the compiler from reordering the steps around a stop.
    *static_cast<void**>(tail) = *list;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *list = more;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    *gather = nullptr;
  }
}

// Ready chains. Once several threads refill in a cycle (contended() below), one refill thread
// takes from the collector the blocks of the sizes they keep using and leaves them as ready
// chains, and a thread whose list runs out takes a chain without touching the collector's
// lock. That lock is cheap for one taker and dear for many: a block costs a thread alone about
// a microsecond, its list built included, but three each to two refill lanes contending for
// it, and a server whose 32 connections all allocated had both lanes busy and most of its
// threads asleep waiting for one (32 connections served 4.5 times one; 6.6 times with chains).
constexpr int kReadyDepth = 4;             // chains kept ready per size
constexpr int kChainBlocks = 16;           // heap blocks per chain
constexpr int kReadyWaits = 8;             // waits for a chain before refilling alone
constexpr long kReadyWaitNs = 2'000'000;   // each at most 2 ms: a collection takes several
constexpr long kRefillerNapNs = 50'000'000;
constexpr unsigned kIdleCycles = 2;        // chains of a size nobody took for this long go
// Ready sizes: the scanned ones by granules, then the pointer-free ones.
constexpr size_t kReadySizes = kKeptGranules + 1 + kCachedGranules + 1;
constexpr size_t atomicSize(size_t granules) { return kKeptGranules + 1 + granules; }
constexpr bool isAtomicSize(size_t size) { return size > kKeptGranules; }
constexpr size_t granulesOf(size_t size) { return isAtomicSize(size) ? size - atomicSize(0) : size; }
// A pointer-free chain being moved to a thread's list stays in its slot with this bit set.
constexpr uintptr_t kTakingBit = 1;

struct ReadyChains {
  std::atomic<void*> slots[kReadySizes][kReadyDepth];
  // The pointer-free chain the refill thread is gathering and the block it is adding.
  void* gathering;
  void* adding;
};
// Uncollectable memory is scanned, so the scanned chains hanging from it stay allocated;
// markAtomicLists marks the pointer-free ones.
ReadyChains* gReady = nullptr;
std::once_flag gRefillerOnce;
std::atomic<bool> gRefillerUp{false};
std::atomic<uint8_t> gWanted[kReadySizes];
std::atomic<unsigned> gTakenCycle[kReadySizes];
// Futex words: chains made of each size, which threads out of chains wait on, and work for
// the refill thread, bumped whenever a chain is taken or missed.
std::atomic<uint32_t> gMade[kReadySizes];
std::atomic<uint32_t> gMadeWaiters[kReadySizes];
std::atomic<uint32_t> gWork{0};
std::atomic<bool> gRefillerAsleep{false};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
              std::atomic<uint32_t>::is_always_lock_free);

void futexWait(std::atomic<uint32_t>& word, uint32_t expected, long ns) {
  timespec ts{ns / 1'000'000'000, ns % 1'000'000'000};
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &ts,
          nullptr, 0);
}

void futexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
          nullptr, 0);
}

void wakeRefiller() {
  gWork.fetch_add(1);
  if (gRefillerAsleep.load()) futexWake(gWork);
}

// A new chain of `size` in `slot`, or false when the collector has no memory for one.
bool makeChain(size_t size, std::atomic<void*>& slot) {
  size_t granules = granulesOf(size);
  if (!isAtomicSize(size)) {
    void* chain = takeBlocks(granules, kChainBlocks);
    if (!chain) return false;
    slot.store(chain, std::memory_order_release);
    return true;
  }
  gatherAtomic(&gReady->gathering, &gReady->adding, granules, kChainBlocks);
  if (!gReady->gathering) return false;
  slot.store(gReady->gathering, std::memory_order_release);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  gReady->gathering = nullptr;
  return true;
}

// One chain per wanted size and pass, so that no size waits for another's whole depth.
void refillerMain() {
  GcThreadScope scope;
  for (;;) {
    uint32_t seen = gWork.load();
    bool made = false, failed = false;
    for (size_t size = 1; size < kReadySizes; size++) {
      if (!gWanted[size].load(std::memory_order_relaxed)) continue;
      for (std::atomic<void*>& slot : gReady->slots[size]) {
        if (slot.load(std::memory_order_relaxed)) continue;
        if (!makeChain(size, slot)) {
          failed = true;  // out of memory: the threads waiting refill alone and report it
          break;
        }
        gMade[size].fetch_add(1);
        if (gMadeWaiters[size].load()) futexWake(gMade[size]);
        made = true;
        break;
      }
    }
    if (made && !failed) continue;
    gRefillerAsleep.store(true);
    if (gWork.load() == seen || failed) futexWait(gWork, seen, kRefillerNapNs);
    gRefillerAsleep.store(false);
  }
}

bool refillerRunning() {
  std::call_once(gRefillerOnce, [] {
    void* p = GC_MALLOC_UNCOLLECTABLE(sizeof(ReadyChains));
    if (!p) return;
    gReady = new (p) ReadyChains();
    try {
      std::thread(refillerMain).detach();
      gRefillerUp.store(true, std::memory_order_release);
    } catch (const std::system_error&) {
      // No thread to spare: every thread refills alone, as before.
    }
  });
  return gRefillerUp.load(std::memory_order_acquire);
}

// Moves a ready chain out of `slot` into `*list`, empty, if there is one. A scanned chain
// may sit in a register on the way (the collector scans registers and follows the links);
// a pointer-free one is marked as being taken in its slot first, so that it is in a walked
// slot at every instruction and never on two threads' lists.
bool claimChain(std::atomic<void*>& slot, void** list, bool atomic) {
  void* chain = slot.load(std::memory_order_relaxed);
  if (!chain || (reinterpret_cast<uintptr_t>(chain) & kTakingBit)) return false;
  if (!atomic) {
    chain = slot.exchange(nullptr, std::memory_order_acquire);
    *list = chain;
    return chain != nullptr;
  }
  void* taking = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(chain) | kTakingBit);
  if (!slot.compare_exchange_strong(chain, taking, std::memory_order_acquire)) return false;
  *list = chain;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  slot.store(nullptr, std::memory_order_relaxed);
  return true;
}

// Fills `*list`, empty, with a ready chain of `size`, waiting a little for the refill thread
// when there is none; false when none comes (the caller then refills alone).
bool takeReady(size_t size, void** list) {
  if (!refillerRunning()) return false;
  gTakenCycle[size].store(gCycle.load(std::memory_order_relaxed), std::memory_order_relaxed);
  if (!gWanted[size].load(std::memory_order_relaxed)) gWanted[size].store(1, std::memory_order_relaxed);
  for (int i = 0; i < kReadyWaits; i++) {
    uint32_t seen = gMade[size].load();
    for (std::atomic<void*>& slot : gReady->slots[size]) {
      if (claimChain(slot, list, isAtomicSize(size))) {
        wakeRefiller();
        return true;
      }
    }
    wakeRefiller();
    gMadeWaiters[size].fetch_add(1);
    futexWait(gMade[size], seen, kReadyWaitNs);
    gMadeWaiters[size].fetch_sub(1);
  }
  return false;
}

// At a collection's start: the chains of sizes nobody took lately become garbage in it (a
// route that stopped allocating leaves no chains behind). A pointer-free chain being taken
// stays: the thread taking it may stop before it reaches the thread's list.
void dropIdleChains(unsigned cycle) {
  if (!gReady) return;
  for (size_t size = 1; size < kReadySizes; size++) {
    if (gWanted[size].load(std::memory_order_relaxed) &&
        cycle - gTakenCycle[size].load(std::memory_order_relaxed) < kIdleCycles) {
      continue;
    }
    gWanted[size].store(0, std::memory_order_relaxed);
    for (std::atomic<void*>& slot : gReady->slots[size]) {
      void* chain = slot.load(std::memory_order_relaxed);
      if (chain && !(reinterpret_cast<uintptr_t>(chain) & kTakingBit)) {
        slot.compare_exchange_strong(chain, nullptr, std::memory_order_relaxed);
      }
    }
  }
}

// Marks the pointer-free objects of one list.
void markList(void* p) {
  for (; p; p = *static_cast<void**>(p)) GC_set_mark_bit(p);
}

// Called by the collector as each collection starts, with its lock held (so nothing here
// allocates). Each collection stops every thread; with several threads allocating, more is
// allocated between collections and the heap grows by as much.
void onCollectionStart() {
  unsigned n = gRefillers.exchange(0, std::memory_order_relaxed);
  dropIdleChains(gCycle.fetch_add(1, std::memory_order_relaxed) + 1);
  GC_set_min_bytes_allocd(n <= 1 ? 1 : std::min(n * kSpacingPerThread, kMaxSpacing));
}

// Called by the collector while it pushes its roots, every thread stopped: the objects on
// the pointer-free lists are reachable only through links the collector does not scan, so
// they are marked here, as the collector marks its own per-thread lists.
void markAtomicLists() {
  for (ThreadCache* c = gAllCaches.load(std::memory_order_acquire); c; c = c->nextMade) {
    for (void* p : c->atomicLists) markList(p);
  }
  if (ReadyChains* r = gReady) {
    for (size_t g = 1; g <= kCachedGranules; g++) {
      for (std::atomic<void*>& slot : r->slots[atomicSize(g)]) {
        auto bits = reinterpret_cast<uintptr_t>(slot.load(std::memory_order_relaxed));
        markList(reinterpret_cast<void*>(bits & ~kTakingBit));
      }
    }
    markList(r->gathering);
    markList(r->adding);
  }
  if (gPrevPushOtherRoots) gPrevPushOtherRoots();
}

}  // namespace

namespace {

// Big batches only pay when several threads meet on the refill lanes; a script running alone
// already refills from two threads, and there the spare objects only cost (strings +1.7 %).
inline bool contended() { return gRefillers.load(std::memory_order_relaxed) > 2; }

// The pointer-free slot of no size (sizes start at one granule), where a refill gathers its
// further blocks before they join their list; markAtomicLists walks it like the others.
constexpr size_t kAtomicGather = 0;

// Fills the empty pointer-free list of `granules`. Alone, one block at a time, as the
// collector's own lists take them. With several threads refilling, a ready chain, or when
// none comes a batch under a refill lane: every block is one turn on the collector's lock,
// and a route building short texts took several of those per request.
void refillAtomic(ThreadCache* c, size_t granules) {
  void** list = &c->atomicLists[granules];
  if (!contended()) {
    GC_generic_malloc_many(granules * 16, GC_I_PTRFREE, list);
    return;
  }
  if (takeReady(atomicSize(granules), list)) return;
  RefillLane lane;
  gatherAtomic(list, &c->atomicLists[kAtomicGather], granules, kBatchBlocks);
}

}  // namespace

void* MallocAtomicSlow(size_t bytes) {
  size_t granules = (bytes >> 4) + 1;
  if (granules > kCachedGranules) return GC_malloc_atomic(bytes);
  ThreadCache* c = tCache ? tCache : attachCache();
  if (!c) return GC_malloc_atomic(bytes);
  void* p = c->atomicLists[granules];
  if (!p) {
    refillAtomic(c, granules);
    p = c->atomicLists[granules];
    if (!p) return GC_malloc_atomic(bytes);
  }
  c->atomicLists[granules] = *static_cast<void**>(p);
  return p;
}

namespace {

template <size_t kMaxGranules>
void* mallocSlow(size_t bytes) {
  size_t granules = (bytes >> 4) + 1;
  if (granules > kMaxGranules) return GC_malloc(bytes);
  ThreadCache* c = tCache ? tCache : attachCache();
  if (!c) return GC_malloc(bytes);
  void* p = c->lists[granules];
  if (!p) {
    unsigned cycle = gCycle.load(std::memory_order_relaxed);
    if (c->cycle != cycle) {
      c->cycle = cycle;
      for (uint8_t& r : c->refills) r = 0;
      gRefillers.fetch_add(1, std::memory_order_relaxed);
    }
    // While threads contend, from a ready chain; alone, or when none comes, from the
    // collector.
    if (contended()) takeReady(granules, &c->lists[granules]);
    p = c->lists[granules];
    if (!p) {
      int blocks = !c->refills[granules]                                  ? 1
                   : c->refills[granules] >= kHotRefills && contended() ? kHotBatchBlocks
                   : granules > kLargeGranules                           ? kLargeBatchBlocks
                                                                         : kBatchBlocks;
      p = refill(granules, blocks);
    }
    if (c->refills[granules] < 255) c->refills[granules]++;
    if (!p) return GC_malloc(bytes);
  }
  c->lists[granules] = *static_cast<void**>(p);
  *static_cast<void**>(p) = nullptr;
  return p;
}

}  // namespace

void* MallocSlow(size_t bytes) { return mallocSlow<kCachedGranules>(bytes); }
void* MallocKeptSlow(size_t bytes) { return mallocSlow<kKeptGranules>(bytes); }

}  // namespace gc_detail

void GcPreInit() {
  // Parallel marking on every core costs more in lock contention than it saves for the
  // heaps scripts make; four markers (at most one per core) unless GC_MARKERS says
  // otherwise. A server whose connections all allocate marks several MiB with every thread
  // stopped (the objects on the threads' lists included): four markers shortened that
  // pause by about a third against two, and single-threaded scripts did not move.
  if (!std::getenv("GC_MARKERS")) {
    unsigned cores = std::thread::hardware_concurrency();
    GC_set_markers_count(cores == 0 ? 2 : std::min(cores, 4u));
  }
}

void GcSetup() {
  GC_allow_register_threads();
  // A modest first heap: touching a large one costs page faults and resident memory, and
  // the collector grows the heap as scripts need it.
  GC_expand_hp(8u << 20);
  GcSetupThreadCaches();
}

void GcSetupThreadCaches() {
  GC_set_start_callback(gc_detail::onCollectionStart);
  // Thread-sanitizer builds allocate through the collector's own entry points only.
#if !defined(__SANITIZE_THREAD__)
  gc_detail::gPrevPushOtherRoots = GC_get_push_other_roots();
  GC_set_push_other_roots(gc_detail::markAtomicLists);
#endif
}

GcThreadScope::GcThreadScope() {
  if (GC_thread_is_registered()) return;
  GC_stack_base sb;
  if (GC_get_stack_base(&sb) == GC_SUCCESS && GC_register_my_thread(&sb) == GC_SUCCESS) {
    registered_ = true;
  }
}

GcThreadScope::~GcThreadScope() {
  if (registered_) GC_unregister_my_thread();
}

void GcEnsureThreadRegistered() {
  if (GC_thread_is_registered()) return;
  GC_stack_base sb;
  if (GC_get_stack_base(&sb) == GC_SUCCESS) GC_register_my_thread(&sb);
  // The thread stays registered until it exits; the collector notices thread exit
  // for threads registered this way only if they unregister, so callers that own
  // the thread's lifetime should prefer GcThreadScope.
}

}  // namespace zarn
