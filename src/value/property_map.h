#pragma once
// The property table of plain objects: insertion-ordered, keyed by text (compared by
// content, the address first), safe to share between threads. Reads take no lock: entries
// sit in a block whose new entries are written before the size that publishes them, values
// are single words, and a deletion publishes a fresh block without the entry (readers that
// still hold the old block keep a consistent, older view; the collector keeps it alive).
// Writers take a one-byte lock, so two threads storing at once never lose an entry.
#include <atomic>
#include <cstdint>
#include <utility>

#include "util/gc.h"
#include "value/string.h"
#include "value/value.h"

namespace zarn {

class PropertyMap {
 public:
  using Entry = std::pair<String*, Value>;

  // The value and true, or the empty value and false.
  std::pair<Value, bool> Get(const String* name) const {
    const Block* b = block_.load(std::memory_order_acquire);
    if (!b) return {Value(), false};
    int pos = find(b, b->size.load(std::memory_order_acquire), name);
    if (pos < 0) return {Value(), false};
    return {b->entries[pos].load(), true};
  }
  bool Has(const String* name) const { return Get(name).second; }
  uint32_t Size() const {
    const Block* b = block_.load(std::memory_order_acquire);
    return b ? b->size.load(std::memory_order_acquire) : 0;
  }

  // A present name keeps its place; a new one goes to the end.
  void Set(String* name, Value v) {
    WriteGuard g(this);
    setLocked(name, v);
  }
  // Removes the entry; later entries move one place toward the front.
  bool Delete(const String* name);
  void Clear() {
    WriteGuard g(this);
    block_.store(nullptr, std::memory_order_release);
  }

  GcVector<Entry> Snapshot() const;
  GcVector<String*> Keys() const;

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
  struct Block {
    uint32_t capacity;
    std::atomic<uint32_t> size;
    // Positions + 1 by key hash (0 = free), capacity * 2 slots; only in larger blocks.
    std::atomic<uint32_t>* index;
    Slot entries[1];
  };
  static constexpr uint32_t kIndexFrom = 16;

  struct WriteGuard {
    explicit WriteGuard(PropertyMap* m) : m_(m) {
      while (m_->lock_.exchange(true, std::memory_order_acquire)) {
        while (m_->lock_.load(std::memory_order_relaxed)) __builtin_ia32_pause();
      }
    }
    ~WriteGuard() { m_->lock_.store(false, std::memory_order_release); }
    PropertyMap* m_;
  };

  static bool same(const String* a, const String* b) { return a == b || a->Equals(b); }
  static int find(const Block* b, uint32_t n, const String* name);
  static Block* newBlock(uint32_t capacity);
  static void indexInsert(Block* b, uint32_t pos);
  void setLocked(String* name, Value v);

  std::atomic<Block*> block_{nullptr};
  std::atomic<bool> lock_{false};
};

}  // namespace zarn
