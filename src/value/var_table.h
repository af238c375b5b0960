#pragma once
// The ordered variable table of contexts and modules. Keys are interned names (compared by
// address). Variables are only ever added or replaced in place, never removed, which lets
// readers on other threads walk a table without a lock while its owner declares more:
// entries live in an immutable-capacity block, a new entry is written before the size that
// publishes it, and a full block is copied to a larger one that is then published. An old
// block stays valid for readers that still hold it (the collector keeps it alive).
// Writers take a small lock so two threads declaring at once never lose an entry.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <span>

#include "util/gc.h"
#include "value/string.h"
#include "value/value.h"

namespace zarn {

struct Variable;

class VarTable {
 public:
  struct Entry {
    String* name;
    Variable* var;
  };

  // The variable under an interned name, or nullptr: the chain walk over this table alone.
  Variable* Find(const String* name) const {
    return FindInChain(
        this, name, [](const VarTable* t) { return t; }, [](const VarTable*) -> const VarTable* { return nullptr; });
  }
  bool Has(const String* name) const { return Find(name) != nullptr; }
  // The variable under name in the first table of a chain that has it, or nullptr: table(x)
  // is x's table, next(x) the node after x (null at the end). One walk for all the tables,
  // a hit returning at once.
  template <class Node, class TableOf, class NextOf>
  [[gnu::always_inline]] static Variable* FindInChain(Node* x, const String* name, TableOf table, NextOf next) {
    do {
      const Block* b = table(x)->block_.load(std::memory_order_acquire);
      // Most reads hit a table's first name: it is compared before the size is read (see
      // firstName), the hit's record read in place.
      if (firstName(b) == name) return atomicVar(b->entries[0]);
      uint32_t n = b->size.load(std::memory_order_acquire);
      if (n > 1) {
        if (__builtin_expect(n >= kIndexFrom, 0)) {
          if (Variable* v = findIndexed(b, name, n)) return v;
        } else {
          // A bounded pointer walk over the rest (one entry at least): one compare and step each.
          const Entry *e = b->entries + 1, *end = b->entries + n;
          do {
            if (e->name == name) return atomicVar(*e);
          } while (++e != end);
        }
      }
      x = next(x);
    } while (x);
    return nullptr;
  }
  // Find without a call, for callers whose fast path must stay a leaf: false (and *out
  // untouched) when the name is not first and the table keeps an index, for the caller to
  // use Find.
  bool FindUnindexed(const String* name, Variable** out) const {
    const Block* b = block_.load(std::memory_order_acquire);
    if (firstName(b) == name) {
      *out = atomicVar(b->entries[0]);
      return true;
    }
    uint32_t n = b->size.load(std::memory_order_acquire);
    if (n <= 1) {
      *out = nullptr;
      return true;
    }
    if (__builtin_expect(n >= kIndexFrom, 0)) return false;
    const Entry *e = b->entries + 1, *end = b->entries + n;
    do {
      if (e->name == name) {
        *out = atomicVar(*e);
        return true;
      }
    } while (++e != end);
    *out = nullptr;
    return true;
  }

  // Declares or replaces; a present name keeps its place. `name` must be interned.
  void Set(String* name, Variable* v);
  // Declares a new variable holding v (a present name keeps its place and now refers to the
  // new record). The record lives inside the table's storage when there is room, which saves
  // an allocation per declaration; records stay valid for every holder as blocks grow.
  Variable* Declare(String* name, Value v, uint8_t modifier);
  // Declare of a name not yet present; nullptr (and the table unchanged) when it is, so a
  // declaration that must be new searches once.
  Variable* DeclareNew(String* name, Value v, uint8_t modifier);
  // DeclareNew for a table only its owner's thread ever writes (a context of a chain on the
  // native stack): the same steps and publishing order without taking the write lock.
  Variable* DeclareNewPrivate(String* name, Value v, uint8_t modifier);
  // Declare for a table no other thread can see yet (a call context being set up): the
  // same result without the write lock.
  Variable* DeclareUnshared(String* name, Value v, uint8_t modifier);
  // DeclareUnshared of names the caller knows to be distinct and absent from the table (a
  // call's parameters): appended without the search. Name i holds values[i], or undefined
  // past the values given.
  void DeclareFreshUnshared(String* const* names, uint32_t count, std::span<const Value> values,
                            uint8_t modifier);

  // Makes room for n entries at once (a list about to declare many names), so the table
  // does not grow through every power of two on the way.
  void Reserve(uint32_t n);

  // Bytes of storage for a first block of `capacity` entries (a power of two), and making
  // such storage (collected memory the table's owner holds, or the frame of a context on
  // the native stack; it need not be zeroed) the table's first block, so a context and its
  // first variables come from one allocation.
  static size_t BlockBytes(uint32_t capacity);
  void AdoptInitialBlock(void* storage, uint32_t capacity) {
    block_.store(capacity >= kIndexFrom ? initBlock(storage, capacity) : initSmallBlock(storage, capacity),
                 std::memory_order_release);
  }

  // AdoptInitialBlock of a block below kIndexFrom entries that starts with count fresh,
  // distinct names (a call's plain parameters, count <= capacity): name i holds values[i],
  // or undefined past the values given. One pass writes the block and publishes it.
  void AdoptInitialBlockWith(void* storage, uint32_t capacity, String* const* names, uint32_t count,
                             std::span<const Value> values, uint8_t modifier);
  // The same with one more fresh name after them (a method call's `this`), holding extra
  // with its own modifier: count + 1 <= capacity.
  void AdoptInitialBlockWithOneMore(void* storage, uint32_t capacity, String* const* names, uint32_t count,
                                    std::span<const Value> values, uint8_t modifier, String* extraName,
                                    Value extra, uint8_t extraModifier);

  uint32_t Size() const { return block_.load(std::memory_order_acquire)->size.load(std::memory_order_acquire); }
  // Entry i of a consistent snapshot; use ForEach for walks.
  template <class F>
  void ForEach(F&& f) const {
    const Block* b = block_.load(std::memory_order_acquire);
    uint32_t n = b->size.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; i++) f(b->entries[i].name, atomicVar(b->entries[i]));
  }

 private:
  struct Block {
    uint32_t capacity;
    std::atomic<uint32_t> size;
    // Open-addressing index of positions + 1 (0 = free), capacity * 2 slots; only for
    // blocks of kIndexFrom entries or more.
    std::atomic<uint32_t>* index;
    // Storage for the records declared at each position (capacity of them), after entries.
    Variable* slots;
    Entry entries[1];
  };
  static constexpr uint32_t kIndexFrom = 16;

  // Published entries always name a record (every writer stores one).
  static Variable* atomicVar(const Entry& e) {
    Variable* v = std::atomic_ref<Variable*>(const_cast<Variable*&>(e.var)).load(std::memory_order_acquire);
    if (!v) __builtin_unreachable();
    return v;
  }
  // The first entry's name, or null while it has none: every block starts with it null
  // and writers store a name after its record (setName), so a reader that sees the name
  // may read the entry without the size.
  static const String* firstName(const Block* b) {
    return std::atomic_ref<String*>(const_cast<String*&>(b->entries[0].name)).load(std::memory_order_acquire);
  }
  static Block* fillInitialBlock(void* storage, uint32_t capacity, String* const* names, uint32_t count,
                                 std::span<const Value> values, uint8_t modifier);
  static void setName(Entry& e, String* name) {
    std::atomic_ref<String*>(e.name).store(name, std::memory_order_release);
  }
  // The block of a table that has none yet: no entries, no room (the first declaration
  // grows it), never written. Tables start on it so that readers need no test for a
  // missing block.
  static Block emptyBlock_;
  // Fibonacci hashing takes the product's top bits: its low and middle bits follow the
  // regular spacing of names interned one after another and crowd into a few runs.
  static size_t slotOf(const String* name, uint32_t mask) {
    uint64_t h = (reinterpret_cast<uintptr_t>(name) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(h >> __builtin_clzll(mask));
  }
  static Variable* findIndexed(const Block* b, const String* name, uint32_t n);
  // The position of name among the first n entries, or -1 (for writers).
  static int positionOf(const Block* b, const String* name, uint32_t n);
  static Block* newBlock(uint32_t capacity);
  static Block* initBlock(void* p, uint32_t capacity);
  // The bytes before a block's records (header and entries; records align as entries do).
  static constexpr size_t entriesBytes(uint32_t capacity) {
    size_t bytes = sizeof(Block) + sizeof(Entry) * (capacity - 1);
    return (bytes + alignof(Entry) - 1) / alignof(Entry) * alignof(Entry);
  }
  // initBlock for a block without an index.
  static Block* initSmallBlock(void* p, uint32_t capacity) {
    Block* b = static_cast<Block*>(p);
    b->capacity = capacity;
    new (&b->size) std::atomic<uint32_t>(0);
    b->index = nullptr;
    b->slots = reinterpret_cast<Variable*>(static_cast<char*>(p) + entriesBytes(capacity));
    b->entries[0].name = nullptr;
    return b;
  }
  static void indexInsert(Block* b, uint32_t pos);
  // DeclareNew past its inline path (a full or indexed block, or none yet).
  Variable* declareNewSlow(String* name, Value v, uint8_t modifier);
  template <bool kLock>
  Variable* declareNewInline(String* name, Value v, uint8_t modifier);
  // Publishes a copy of the first n entries of b (none when b is null) in a new block of
  // the given capacity, under the write lock; returns it.
  Block* grow(const Block* b, uint32_t n, uint32_t capacity);
  // Appends or replaces under the write lock; `make` yields the record for position n.
  // With kKeepPresent a present name is left alone and nullptr returned.
  template <bool kLock, class Make, bool kKeepPresent = false>
  Variable* setLocked(String* name, Make&& make);

  // Writers are almost never concurrent (a table belongs to the thread running its
  // context), so a one-byte spin lock keeps contexts small.
  void lockWrite() {
    while (writeLock_.exchange(true, std::memory_order_acquire)) {
      while (writeLock_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
    }
  }
  void unlockWrite() { writeLock_.store(false, std::memory_order_release); }

  std::atomic<Block*> block_{&emptyBlock_};
  std::atomic<bool> writeLock_{false};
};

}  // namespace zarn
