#pragma once
// Collected memory for script values: allocation, GC-aware containers, thread registration
// and roots for values held where the collector cannot see them.
#ifndef GC_THREADS
#define GC_THREADS
#endif
#include <gc/gc.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zarn {

// Scanned allocation through per-thread free lists of our own, for objects up to
// kGcCachedBytes. The collector's own per-thread lists refill one heap block at a time
// under its global lock, and with many threads allocating that lock serializes them;
// ours refill several blocks at once, so the lock is taken a fraction as often. The
// lists hang from a root, so the objects on them stay allocated through collections.
namespace gc_detail {
inline constexpr size_t kCachedGranules = 64;
// Scanned objects never given back with GC_FREE (GcMallocKept) are cached up to the
// collector's largest small size. Only those: an object of a size the collector itself
// never makes, given back with GC_FREE, broke the next collection (seen in the
// allocation tests).
inline constexpr size_t kKeptGranules = 128;
struct ThreadCache {
  void* lists[kKeptGranules + 1];  // by granules (16 bytes, one more byte included)
  // Pointer-free objects by granules. Their links are not scanned, so each collection
  // marks the objects on these lists itself (markAtomicLists in gc.cpp).
  void* atomicLists[kCachedGranules + 1];
  ThreadCache* next;                 // on the list of caches left by ended threads
  ThreadCache* nextMade;             // on the list of every cache made, never unlinked
  unsigned cycle;                    // the collection cycle of the counts below
  uint8_t refills[kKeptGranules + 1];  // refills of each size in that cycle
};
inline constinit thread_local ThreadCache* tCache [[gnu::tls_model("initial-exec")]] = nullptr;
void* MallocSlow(size_t bytes);
void* MallocKeptSlow(size_t bytes);
void* MallocAtomicSlow(size_t bytes);

// The head of this thread's list for `bytes`, taken off the list; null when the size is
// not cached or the list is empty. One byte past the end is always part of the object, as
// the collector arranges for pointers to the end of an object.
template <bool kAtomic, size_t kMaxGranules = kCachedGranules>
inline void* PopCached(size_t bytes) {
  size_t granules = (bytes >> 4) + 1;
  ThreadCache* c = tCache;
  if (granules <= kMaxGranules && c) [[likely]] {
    void*& head = kAtomic ? c->atomicLists[granules] : c->lists[granules];
    void* p = head;
    if (p) [[likely]] {
      head = *static_cast<void**>(p);
      if (!kAtomic) *static_cast<void**>(p) = nullptr;  // scanned objects come zeroed
      return p;
    }
  }
  return nullptr;
}
}  // namespace gc_detail

inline constexpr size_t kGcCachedBytes = gc_detail::kCachedGranules * 16 - 1;
inline constexpr size_t kGcKeptBytes = gc_detail::kKeptGranules * 16 - 1;

// Same as GC_malloc: zeroed, scanned memory, null when out of memory.
inline void* GcMalloc(size_t bytes) {
#if defined(__SANITIZE_THREAD__)
  // The sanitizer learns of each new object from wrappers around the collector's entry
  // points (tsan_gc.cpp); a private free list would hide reuse from it.
  return GC_malloc(bytes);
#else
  if (void* p = gc_detail::PopCached<false>(bytes)) [[likely]] return p;
  return gc_detail::MallocSlow(bytes);
#endif
}

// Same as GcMalloc, rounded up to whole 16-byte granules without the extra byte the
// collector counts so that a pointer just past an object keeps it: a size that is a multiple
// of 16 takes a granule less. Only for memory that
// - no pointer just past its end ever addresses: every pointer to it points at its start or
//   inside it, as pointers to cells do (one just past the end would keep the next object
//   instead, and nothing reads back through it);
// - holds no pointer the collector must see in its last word: the collector never scans an
//   object's last word, where the extra byte would lie.
inline void* GcMallocWhole(size_t bytes) {
  // One byte less than the granules: GcMalloc counts the extra byte itself.
  return GcMalloc(bytes ? (bytes + 15) / 16 * 16 - 1 : 0);
}

// Same as GcMalloc, for memory that is never given back with GC_FREE (array storage):
// cached up to 2 KiB instead of 1 KiB, so such stores take no collector lock of their own.
inline void* GcMallocKept(size_t bytes) {
#if defined(__SANITIZE_THREAD__)
  return GC_malloc(bytes);
#else
  if (void* p = gc_detail::PopCached<false, gc_detail::kKeptGranules>(bytes)) [[likely]] return p;
  return gc_detail::MallocKeptSlow(bytes);
#endif
}

// Same as GC_malloc_atomic: unscanned memory, not cleared, null when out of memory.
inline void* GcMallocAtomic(size_t bytes) {
#if defined(__SANITIZE_THREAD__)
  return GC_malloc_atomic(bytes);
#else
  if (void* p = gc_detail::PopCached<true>(bytes)) [[likely]] return p;
  return gc_detail::MallocAtomicSlow(bytes);
#endif
}

}  // namespace zarn

// Every allocation made through this header, the containers' included.
#undef GC_MALLOC
#define GC_MALLOC(sz) ::zarn::GcMalloc(sz)
#undef GC_MALLOC_ATOMIC
#define GC_MALLOC_ATOMIC(sz) ::zarn::GcMallocAtomic(sz)
#include <gc/gc_allocator.h>

namespace zarn {

// Allocates a T in collected, scanned memory. Destructors never run: T must own no
// memory outside the collected heap (use the Gc containers below).
template <class T, class... A>
T* GcNew(A&&... args) {
  void* p = GC_MALLOC(sizeof(T));
  if (!p) throw std::bad_alloc();
  return new (p) T(std::forward<A>(args)...);
}

// Same, for a T holding no pointers into the collected heap (never scanned).
template <class T, class... A>
T* GcNewAtomic(A&&... args) {
  void* p = GC_MALLOC_ATOMIC(sizeof(T));
  if (!p) throw std::bad_alloc();
  return new (p) T(std::forward<A>(args)...);
}

// Runs T's destructor when the collector frees it: only for cells that wrap a foreign
// resource (a compiled pattern, a file handle).
template <class T>
void GcRegisterDestructor(T* obj) {
  GC_register_finalizer_no_order(
      obj, [](void* p, void*) { static_cast<T*>(p)->~T(); }, nullptr, nullptr, nullptr);
}

template <class T>
using GcAllocator = gc_allocator<T>;
template <class T>
using GcVector = std::vector<T, gc_allocator<T>>;
template <class T>
using GcDeque = std::deque<T, gc_allocator<T>>;
template <class K, class V, class H = std::hash<K>, class E = std::equal_to<K>>
using GcHashMap = std::unordered_map<K, V, H, E, gc_allocator<std::pair<const K, V>>>;
template <class K, class H = std::hash<K>, class E = std::equal_to<K>>
using GcHashSet = std::unordered_set<K, H, E, gc_allocator<K>>;
using GcString = std::basic_string<char, std::char_traits<char>, gc_allocator<char>>;

// Registers the current thread with the collector for its lifetime; every thread that
// touches script values (pool workers, server threads, client-library callbacks) holds one.
// Nested or repeated guards on an already registered thread are harmless.
class GcThreadScope {
 public:
  GcThreadScope();
  ~GcThreadScope();
  GcThreadScope(const GcThreadScope&) = delete;
  GcThreadScope& operator=(const GcThreadScope&) = delete;

 private:
  bool registered_ = false;
};

// Makes sure the calling thread is registered (for callbacks on threads a client library
// made); the registration lasts until the thread ends.
void GcEnsureThreadRegistered();

// Called once by main (and test mains) before GC_INIT: collector settings that must be
// made before it starts.
void GcPreInit();
// Called once by main (and test mains) right after GC_INIT.
void GcSetup();
// Part of GcSetup: the policy of the per-thread allocation lists.
void GcSetupThreadCaches();

// A slot the collector always scans, for a pointer kept in memory it does not see
// (a C library's user data, an exception object). Copyable; each copy is its own root.
template <class T>
class Root {
 public:
  Root() : slot_(alloc()) {}
  explicit Root(T v) : slot_(alloc()) { *slot_ = v; }
  Root(const Root& o) : slot_(alloc()) { *slot_ = *o.slot_; }
  Root& operator=(const Root& o) {
    *slot_ = *o.slot_;
    return *this;
  }
  ~Root() { GC_FREE(slot_); }
  T get() const { return *slot_; }
  void set(T v) { *slot_ = v; }

 private:
  static T* alloc() {
    void* p = GC_MALLOC_UNCOLLECTABLE(sizeof(T));
    if (!p) throw std::bad_alloc();
    return new (p) T();
  }
  T* slot_;
};

}  // namespace zarn
