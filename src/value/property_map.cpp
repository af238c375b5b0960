/*
 * Builds and replaces the blocks that hold a table's entries, and searches them by name. A store
 * first looks for the name, then overwrites its value word, appends to a spare slot, or copies
 * everything into a larger block and publishes that. Deletion and copying out work on the same
 * blocks: readers load the block pointer, then its size, and look no further than that size.
 */
#include "value/property_map.h"

#include <bit>
#include <new>

#include "value/object.h"  // the owner, whose header holds a map's write lock

namespace zarn {

PropertyMap::Block* PropertyMap::newBlock(uint32_t capacity) {
  bool indexed = capacity >= kIndexFrom;
  // The index word, the entries, then the header: the last word holds no pointer, and every
  // pointer to the block points inside it, so whole granules serve.
  size_t below = (indexed ? sizeof(IndexSlot*) : 0) + sizeof(Slot) * capacity;
  void* p = GcMallocWhole(below + sizeof(Block));
  if (!p) throw std::bad_alloc();
  auto* b = reinterpret_cast<Block*>(static_cast<char*>(p) + below);
  b->capacity = capacity;
  new (&b->size) std::atomic<uint32_t>(0);
  if (indexed) {
    // Twice as many slots as entries leaves at least half of them zero, so every probe ends. The
    // slots hold positions rather than pointers, so the collector need not scan them, but this
    // memory arrives uncleared and must be zeroed here.
    void* q = GC_MALLOC_ATOMIC(sizeof(IndexSlot) * capacity * 2);
    if (!q) throw std::bad_alloc();
    auto* idx = static_cast<IndexSlot*>(q);
    for (uint32_t i = 0; i < capacity * 2; i++) new (&idx[i]) IndexSlot(0);
    // Needs the capacity set above, from which indexWord computes the address.
    std::memcpy(indexWord(b), &idx, sizeof idx);
  }
  return b;
}

// The key at pos must already be written, since its hash picks the slot. With capacity 16 the mask
// is 31: hash 63 starts at slot 31 and, if that is taken, wraps to slot 0. Position 0 is stored as
// 1.
void PropertyMap::indexInsert(Block* b, uint32_t pos) {
  IndexSlot* index = indexOf(b);
  uint32_t mask = b->capacity * 2 - 1;
  size_t s = b->entry(pos).key->Hash() & mask;
  while (index[s].load(std::memory_order_relaxed) != 0) s = (s + 1) & mask;
  index[s].store(pos + 1, std::memory_order_release);
}

int PropertyMap::find(const Block* b, uint32_t n, const String* name) {
  if (b->capacity >= kIndexFrom) {
    // Index slots are filled before the size that publishes their entries, so an empty
    // slot proves the name absent from the first n entries.
    const IndexSlot* index = indexOf(b);
    uint32_t mask = b->capacity * 2 - 1;
    size_t s = name->Hash() & mask;
    for (;;) {
      uint32_t p = index[s].load(std::memory_order_acquire);
      if (p == 0) return -1;
      // A slot may name an entry appended after the caller read n; it is passed over and the probe
      // goes on.
      if (p - 1 < n && same(b->entry(p - 1).key, name)) return static_cast<int>(p - 1);
      s = (s + 1) & mask;
    }
  }
  // Addresses are compared first, which settles interned names without reading any text.
  for (uint32_t i = 0; i < n; i++) {
    if (b->entry(i).key == name) return static_cast<int>(i);
  }
  for (uint32_t i = 0; i < n; i++) {
    if (same(b->entry(i).key, name)) return static_cast<int>(i);
  }
  return -1;
}

// The caller holds the write lock.
uint32_t PropertyMap::setLocked(String* name, Value v) {
  Block* b = block_.load(std::memory_order_relaxed);
  uint32_t n = b ? b->size.load(std::memory_order_relaxed) : 0;
  if (b) {
    int pos = find(b, n, name);
    if (pos >= 0) {
      b->entry(pos).bits.store(v.bits(), std::memory_order_release);
      return static_cast<uint32_t>(pos);
    }
  }
  if (!b || n == b->capacity) {
    // Powers of two, for the index mask (a literal's first block holds just its members).
    uint32_t cap = b ? std::bit_ceil(b->capacity + 1) : 4;
    // A failed allocation throws before anything is published, so the table stays as it was.
    Block* nb = newBlock(cap);
    for (uint32_t i = 0; i < n; i++) {
      nb->entry(i).key = b->entry(i).key;
      new (&nb->entry(i).bits) std::atomic<uint64_t>(b->entry(i).bits.load(std::memory_order_relaxed));
    }
    nb->size.store(n, std::memory_order_relaxed);
    if (cap >= kIndexFrom) {
      for (uint32_t i = 0; i < n; i++) indexInsert(nb, i);
    }
    block_.store(nb, std::memory_order_release);
    b = nb;
  }
  b->entry(n).key = name;
  new (&b->entry(n).bits) std::atomic<uint64_t>(v.bits());
  if (b->capacity >= kIndexFrom) indexInsert(b, n);
  b->size.store(n + 1, std::memory_order_release);
  return n;
}

bool PropertyMap::Delete(const String* name) {
  WriteGuard g(this);
  Block* b = block_.load(std::memory_order_relaxed);
  if (!b) return false;
  uint32_t n = b->size.load(std::memory_order_relaxed);
  int pos = find(b, n, name);
  if (pos < 0) return false;
  // Positions after the removed entry shift, so the index is rebuilt from scratch. Removing the
  // last name leaves an empty block, not a null one.
  Block* nb = newBlock(b->capacity);
  uint32_t j = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (static_cast<int>(i) == pos) continue;
    nb->entry(j).key = b->entry(i).key;
    new (&nb->entry(j).bits) std::atomic<uint64_t>(b->entry(i).bits.load(std::memory_order_relaxed));
    j++;
  }
  nb->size.store(j, std::memory_order_relaxed);
  if (nb->capacity >= kIndexFrom) {
    for (uint32_t i = 0; i < j; i++) indexInsert(nb, i);
  }
  block_.store(nb, std::memory_order_release);
  return true;
}

GcVector<PropertyMap::Entry> PropertyMap::Snapshot() const {
  GcVector<Entry> out;
  const Block* b = block_.load(std::memory_order_acquire);
  if (!b) return out;
  uint32_t n = b->size.load(std::memory_order_acquire);
  out.reserve(n);
  // Size is read once, so names appended meanwhile are left out, while each value is loaded at its
  // turn.
  for (uint32_t i = 0; i < n; i++) out.emplace_back(b->entry(i).key, b->entry(i).load());
  return out;
}

GcVector<String*> PropertyMap::Keys() const {
  GcVector<String*> out;
  const Block* b = block_.load(std::memory_order_acquire);
  if (!b) return out;
  uint32_t n = b->size.load(std::memory_order_acquire);
  out.reserve(n);
  for (uint32_t i = 0; i < n; i++) out.push_back(b->entry(i).key);
  return out;
}

}  // namespace zarn
