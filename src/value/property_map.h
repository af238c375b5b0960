#pragma once
// The property table of plain objects: insertion-ordered, keyed by text (compared by
// content, the address first), safe to share between threads. Reads take no lock: entries
// sit in a block whose new entries are written before the size that publishes them, values
// are single words, and a deletion publishes a fresh block without the entry (readers that
// still hold the old block keep a consistent, older view; the collector keeps it alive).
// Writers take a one-byte lock, so two threads storing at once never lose an entry. The
// lock is a spare byte of the owning object's header rather than a member, which would pad
// the map (and every object) by a word: a map lives only inside an Object.
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "util/gc.h"
#include "value/string.h"
#include "value/value.h"

namespace zarn {

class Object;

class PropertyMap {
 public:
  using Entry = std::pair<String*, Value>;
  PropertyMap(const PropertyMap&) = delete;
  PropertyMap& operator=(const PropertyMap&) = delete;

  // The value and true, or the empty value and false.
  std::pair<Value, bool> Get(const String* name) const {
    const Block* b = block_.load(std::memory_order_acquire);
    if (!b) return {Value(), false};
    int pos = find(b, b->size.load(std::memory_order_acquire), name);
    if (pos < 0) return {Value(), false};
    return {b->entry(pos).load(), true};
  }
  bool Has(const String* name) const { return Get(name).second; }
  // Get with a position hint (a read record's cache): the entry at `hint` answers when it
  // holds this very name, else a search that leaves the found position in `hint`.
  [[gnu::always_inline]] std::pair<Value, bool> Get(const String* name, uint32_t& hint) const {
    const Block* b = block_.load(std::memory_order_acquire);
    if (!b) return {Value(), false};
    uint32_t n = b->size.load(std::memory_order_acquire);
    // Within one block an entry's key never changes once published.
    if (hint < n && b->entry(hint).key == name) return {b->entry(hint).load(), true};
    int pos = find(b, n, name);
    if (pos < 0) return {Value(), false};
    hint = static_cast<uint32_t>(pos);
    return {b->entry(pos).load(), true};
  }
  uint32_t Size() const {
    const Block* b = block_.load(std::memory_order_acquire);
    return b ? b->size.load(std::memory_order_acquire) : 0;
  }

  // A present name keeps its place; a new one goes to the end.
  void Set(String* name, Value v) {
    WriteGuard g(this);
    setLocked(name, v);
  }
  // Set with a position hint, as for Get.
  void Set(String* name, Value v, uint32_t& hint) { SetInline(name, v, hint); }
  // The same, always inlined (for a caller out of line whose one store is its hot path).
  [[gnu::always_inline]] void SetInline(String* name, Value v, uint32_t& hint) {
    WriteGuard g(this);
    Block* b = block_.load(std::memory_order_relaxed);
    if (b && hint < b->size.load(std::memory_order_relaxed) && b->entry(hint).key == name) {
      b->entry(hint).bits.store(v.bits(), std::memory_order_release);
      return;
    }
    hint = setLocked(name, v);
  }
  // A new name for a map that has none of the given names yet, with no other reader or
  // writer (an object literal being built): appended without the search.
  void AppendFresh(String* name, Value v) {
    Block* b = block_.load(std::memory_order_relaxed);
    uint32_t n = b ? b->size.load(std::memory_order_relaxed) : 0;
    if (b && n < b->capacity && b->capacity < kIndexFrom) {
      b->entry(n).key = name;
      new (&b->entry(n).bits) std::atomic<uint64_t>(v.bits());
      b->size.store(n + 1, std::memory_order_release);
      return;
    }
    Set(name, v);
  }
  // Whether this very name object is a key (no comparison of texts): enough for a map all
  // of whose keys and the name are interned, such as a literal being built.
  bool HoldsName(const String* name) const {
    const Block* b = block_.load(std::memory_order_acquire);
    if (!b) return false;
    uint32_t n = b->size.load(std::memory_order_acquire);
    if (b->capacity >= kIndexFrom) return find(b, n, name) >= 0;
    for (uint32_t i = 0; i < n; i++) {
      if (b->entry(i).key == name) return true;
    }
    return false;
  }
  // Bytes of a first block of `capacity` entries (at most kLargestInitialBlock),
  // and making such storage (collected memory the map's owner holds) the map's first block,
  // so an object and its first properties come from one allocation. The block's header ends
  // it, so storage that ends the allocation leaves no pointer in its last word.
  static size_t BlockBytes(uint32_t capacity) { return sizeof(Slot) * capacity + sizeof(Block); }
  static constexpr uint32_t kLargestInitialBlock = 8;
  // The alignment an initial block's storage needs.
  static constexpr size_t BlockAlign() { return alignof(Block); }
  void AdoptInitialBlock(void* storage, uint32_t capacity) {
    auto* b = reinterpret_cast<Block*>(static_cast<char*>(storage) + sizeof(Slot) * capacity);
    b->capacity = capacity;
    new (&b->size) std::atomic<uint32_t>(0);
    block_.store(b, std::memory_order_release);
  }
  // Room for `n` names in a map that has no block yet and no other reader or writer (an
  // object being made for a known member count): one block instead of a growing series.
  void ReserveFresh(uint32_t n) {
    // An indexed block's capacity is a power of two, for the index mask.
    block_.store(newBlock(n < kIndexFrom ? n : std::bit_ceil(n)), std::memory_order_release);
  }
  // Removes the entry; later entries move one place toward the front.
  bool Delete(const String* name);
  void Clear() {
    WriteGuard g(this);
    block_.store(nullptr, std::memory_order_release);
  }

  GcVector<Entry> Snapshot() const;
  GcVector<String*> Keys() const;
  // f(name, value) for each entry of the block published now, in order: the view Snapshot
  // copies, walked in place (f must not write to this map).
  template <class F>
  void ForEach(F&& f) const {
    const Block* b = block_.load(std::memory_order_acquire);
    if (!b) return;
    uint32_t n = b->size.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; i++) f(b->entry(i).key, b->entry(i).load());
  }

  // Several writes under one hold of the write lock.
  class Writer {
   public:
    void Set(String* name, Value v) { map_->setLocked(name, v); }
    void Clear() { map_->block_.store(nullptr, std::memory_order_release); }

   private:
    friend class PropertyMap;
    explicit Writer(PropertyMap* m) : map_(m) {}
    PropertyMap* map_;
  };
  template <class F>
  auto WithWriteLock(F&& f) {
    WriteGuard g(this);
    Writer w(this);
    return f(w);
  }
  // A consistent view for reading several entries.
  class Reader {
   public:
    GcVector<Entry> Entries() const { return map_->Snapshot(); }

   private:
    friend class PropertyMap;
    explicit Reader(const PropertyMap* m) : map_(m) {}
    const PropertyMap* map_;
  };
  template <class F>
  auto WithReadLock(F&& f) const {
    Reader r(this);
    return f(r);
  }

 private:
  struct Slot {
    String* key;
    std::atomic<uint64_t> bits;
    Value load() const { return Value::FromBits(bits.load(std::memory_order_acquire)); }
  };
  // The header of a block, below which its entries lie, entry i the (i + 1)th slot down:
  // the header, which holds no pointer, is the last word of the block and of an object
  // whose first block it is, the one word of an object the collector does not scan (see
  // GcMallocWhole). A block of kIndexFrom entries or more has a hash index, whose address
  // lies below the entries (see indexOf): the small blocks every literal starts with carry
  // no word for it. Block pointers point at the header, inside the allocation.
  struct alignas(Slot) Block {
    uint32_t capacity;
    std::atomic<uint32_t> size;
    Slot& entry(uint32_t i) { return reinterpret_cast<Slot*>(this)[-1 - static_cast<ptrdiff_t>(i)]; }
    const Slot& entry(uint32_t i) const {
      return reinterpret_cast<const Slot*>(this)[-1 - static_cast<ptrdiff_t>(i)];
    }
  };
  static_assert(sizeof(Block) == 8, "a block header is one word");
  static constexpr uint32_t kIndexFrom = 16;
  using IndexSlot = std::atomic<uint32_t>;
  // Positions + 1 by key hash (0 = free), capacity * 2 slots.
  // The word below the entries is read and written as bytes: it is no Slot.
  static void* indexWord(const Block* b) {
    return const_cast<char*>(reinterpret_cast<const char*>(b) - sizeof(Slot) * b->capacity - sizeof(IndexSlot*));
  }
  static IndexSlot* indexOf(const Block* b) {
    IndexSlot* index;
    std::memcpy(&index, indexWord(b), sizeof index);
    return index;
  }

  // Only an Object makes one, as its member (see writeLock).
  friend class Object;
  PropertyMap() = default;
  // The writers' lock byte in the header of the object this map belongs to (defined in
  // object.h, where the owner's layout is known).
  inline uint8_t& writeLock();

  struct WriteGuard {
    explicit WriteGuard(PropertyMap* m) : lock_(m->writeLock()) {
      while (lock_.exchange(1, std::memory_order_acquire)) {
        while (lock_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
      }
    }
    ~WriteGuard() { lock_.store(0, std::memory_order_release); }
    std::atomic_ref<uint8_t> lock_;
  };

  // Two distinct interned names never hold the same text.
  static bool same(const String* a, const String* b) {
    return a == b || (!(a->IsInterned() && b->IsInterned()) && a->Equals(b));
  }
  static int find(const Block* b, uint32_t n, const String* name);
  static Block* newBlock(uint32_t capacity);
  static void indexInsert(Block* b, uint32_t pos);
  // Returns the entry's position.
  uint32_t setLocked(String* name, Value v);

  std::atomic<Block*> block_{nullptr};

 public:
  // A literal built at once writes its entries in order into a map that is new and empty,
  // whose first block has room for them (NewObject(n)), with no other reader or writer yet,
  // then publishes them all by one size store.
  class FreshFill {
   public:
    void Put(uint32_t i, String* name, Value v) {
      block_->entry(i).key = name;
      new (&block_->entry(i).bits) std::atomic<uint64_t>(v.bits());
    }
    void Publish(uint32_t n) { block_->size.store(n, std::memory_order_release); }

   private:
    friend class PropertyMap;
    explicit FreshFill(Block* b) : block_(b) {}
    Block* block_;
  };
  FreshFill Fill() { return FreshFill(block_.load(std::memory_order_relaxed)); }
};

}  // namespace zarn
