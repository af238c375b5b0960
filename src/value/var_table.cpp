/*
 * Maps names to Variable records in one block: the entries in order of arrival, then room for the
 * records, plus a hash index once the capacity reaches kIndexFrom. Writes go through setLocked,
 * which swaps the record of a present name or appends an entry and stores the new size last. A
 * full block is copied by grow and the copy published through block_, so readers of the old block
 * can finish there. Names are compared by pointer, so equal text in two String objects makes two
 * names.
 */
#include "value/var_table.h"

#include "value/src_record.h"

#include <new>

namespace zarn {

// Records are laid directly behind the entries in the same allocation, so they must not need
// stricter alignment than those.
static_assert(alignof(Variable) <= alignof(VarTable::Entry));

// With capacity 0 this block already counts as full, so a first insertion grows into a new block
// instead of writing here.
constinit VarTable::Block VarTable::emptyBlock_{0, {0}, nullptr, nullptr, {{nullptr, nullptr}}};

size_t VarTable::BlockBytes(uint32_t capacity) {
  return entriesBytes(capacity) + sizeof(Variable) * capacity;
}

VarTable::Block* VarTable::initBlock(void* p, uint32_t capacity) {
  Block* b = static_cast<Block*>(p);
  b->capacity = capacity;
  new (&b->size) std::atomic<uint32_t>(0);
  b->index = nullptr;
  b->slots = reinterpret_cast<Variable*>(static_cast<char*>(p) + entriesBytes(capacity));
  b->entries[0].name = nullptr;
  if (capacity >= kIndexFrom) {
    // The index holds positions, not pointers, so the collector need not scan it. Twice the
    // capacity keeps at least half the slots empty, which is what ends a probe for an absent name.
    void* q = GC_MALLOC_ATOMIC(sizeof(std::atomic<uint32_t>) * capacity * 2);
    if (!q) throw std::bad_alloc();
    auto* idx = static_cast<std::atomic<uint32_t>*>(q);
    for (uint32_t i = 0; i < capacity * 2; i++) new (&idx[i]) std::atomic<uint32_t>(0);
    b->index = idx;
  }
  return b;
}

VarTable::Block* VarTable::newBlock(uint32_t capacity) {
  void* p = GC_MALLOC(BlockBytes(capacity));
  if (!p) throw std::bad_alloc();
  return initBlock(p, capacity);
}

void VarTable::indexInsert(Block* b, uint32_t pos) {
  uint32_t mask = b->capacity * 2 - 1;
  size_t s = slotOf(b->entries[pos].name, mask);
  while (b->index[s].load(std::memory_order_relaxed) != 0) s = (s + 1) & mask;
  // Stored as pos + 1 because 0 marks an empty slot. The release pairs with the acquire in
  // findIndexed, so a reader that sees the position also sees the entry.
  b->index[s].store(pos + 1, std::memory_order_release);
}

Variable* VarTable::findIndexed(const Block* b, const String* name, uint32_t n) {
  if (!b->index) {
    // Not reached: a block holding kIndexFrom entries has the room of an indexed one.
    for (uint32_t i = 0; i < n; i++) {
      if (b->entries[i].name == name) return atomicVar(b->entries[i]);
    }
    return nullptr;
  }
  uint32_t mask = b->capacity * 2 - 1;
  size_t s = slotOf(name, mask);
  for (;;) {
    uint32_t p = b->index[s].load(std::memory_order_acquire);
    // Slots are filled before the size that publishes their entries: an empty slot
    // proves the name absent from the first n entries.
    if (p == 0) return nullptr;
    if (p - 1 < n && b->entries[p - 1].name == name) return atomicVar(b->entries[p - 1]);
    s = (s + 1) & mask;
  }
}

int VarTable::positionOf(const Block* b, const String* name, uint32_t n) {
  if (b->index) {
    uint32_t mask = b->capacity * 2 - 1;
    size_t s = slotOf(name, mask);
    for (;;) {
      uint32_t p = b->index[s].load(std::memory_order_relaxed);
      if (p == 0) return -1;
      if (p - 1 < n && b->entries[p - 1].name == name) return static_cast<int>(p - 1);
      s = (s + 1) & mask;
    }
  }
  for (uint32_t i = 0; i < n; i++) {
    if (b->entries[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

VarTable::Block* VarTable::grow(const Block* b, uint32_t n, uint32_t capacity) {
  Block* nb = newBlock(capacity);
  for (uint32_t i = 0; i < n; i++) {
    nb->entries[i].name = b->entries[i].name;
    // Only the pointer is copied. Records stay in the old block, so a Variable handed out earlier
    // remains the live one after growth.
    nb->entries[i].var = atomicVar(b->entries[i]);
  }
  nb->size.store(n, std::memory_order_relaxed);
  if (nb->index) {
    for (uint32_t i = 0; i < n; i++) indexInsert(nb, i);
  }
  block_.store(nb, std::memory_order_release);
  return nb;
}

template <bool kLock, class Make, bool kKeepPresent>
Variable* VarTable::setLocked(String* name, Make&& make) {
  // Unlocks on every way out, including an allocation failure in grow or make.
  struct Guard {
    VarTable* t;
    ~Guard() {
      if (kLock) t->unlockWrite();
    }
  };
  if (kLock) lockWrite();
  Guard g{this};
  Block* b = block_.load(std::memory_order_relaxed);
  uint32_t n = b->size.load(std::memory_order_relaxed);
  {
    int i = positionOf(b, name, n);
    if (i >= 0) {
      // Null tells the caller that the name was already there and was left untouched.
      if (kKeepPresent) return nullptr;
      Variable* v = make(nullptr);
      std::atomic_ref<Variable*>(b->entries[i].var).store(v, std::memory_order_release);
      return v;
    }
  }
  if (n == b->capacity) {
    // Capacities are powers of two so the index mask works.
    b = grow(b, n, b->capacity ? b->capacity * 2 : 4);
  }
  Variable* v = make(&b->slots[n]);
  b->entries[n].var = v;
  setName(b->entries[n], name);
  if (b->index) indexInsert(b, n);
  // Must come last: the new size is what lets readers accept the entry.
  b->size.store(n + 1, std::memory_order_release);
  return v;
}

void VarTable::Reserve(uint32_t n) {
  lockWrite();
  Block* b = block_.load(std::memory_order_relaxed);
  uint32_t size = b->size.load(std::memory_order_relaxed);
  uint32_t cap = b->capacity ? b->capacity : 4;
  // Above 2^30 the request is ignored; up to there, doubling cap and the index size of twice cap
  // both fit in 32 bits.
  if (n <= cap || n > (1u << 30)) {
    unlockWrite();
    return;
  }
  while (cap < n) cap *= 2;
  try {
    grow(b, size, cap);
  } catch (...) {
    unlockWrite();
    throw;
  }
  unlockWrite();
}

void VarTable::Set(String* name, Variable* v) {
  setLocked<true>(name, [v](Variable*) { return v; });
}

namespace {
auto declarer(Value value, uint8_t modifier) {
  return [value, modifier](Variable* slot) {
    Modifier m = static_cast<Modifier>(modifier);
    // A replaced name gets a record of its own: the old one may be held elsewhere.
    if (!slot) return GcNew<Variable>(Variable{value, m});
    // Plain writes will do, as setLocked publishes this slot only after make returns.
    slot->value = value;
    slot->modifier = m;
    return slot;
  };
}
}  // namespace

Variable* VarTable::Declare(String* name, Value value, uint8_t modifier) {
  return setLocked<true>(name, declarer(value, modifier));
}

Variable* VarTable::declareNewSlow(String* name, Value value, uint8_t modifier) {
  auto make = declarer(value, modifier);
  return setLocked<true, decltype(make)&, true>(name, make);
}

Variable* VarTable::DeclareUnshared(String* name, Value value, uint8_t modifier) {
  return setLocked<false>(name, declarer(value, modifier));
}

}  // namespace zarn
