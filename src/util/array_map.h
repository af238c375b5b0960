#pragma once
// Insertion-ordered maps. Entries sit in one vector in insertion order; tables larger than
// a few entries also keep a hash index from key to position, so Get/Has/Set stay constant
// time while small tables (most objects) are a short linear scan with no hashing at all.
#include <cstdint>
#include <cstring>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>

#include "util/gc.h"

namespace zarn {

template <class K, class V, class H = std::hash<K>, class E = std::equal_to<K>>
class ArrayMap {
 public:
  using Entry = std::pair<K, V>;
  static constexpr size_t kIndexThreshold = 8;

  ArrayMap() = default;
  // A copy gets an index of its own: sharing one would let either table corrupt the other.
  ArrayMap(const ArrayMap& o) : entries_(o.entries_) {
    if (o.index_) rebuildIndex();
  }
  ArrayMap& operator=(const ArrayMap& o) {
    if (this != &o) {
      entries_ = o.entries_;
      index_ = nullptr;
      if (o.index_) rebuildIndex();
    }
    return *this;
  }
  ArrayMap(ArrayMap&& o) noexcept : entries_(std::move(o.entries_)), index_(o.index_) { o.index_ = nullptr; }
  ArrayMap& operator=(ArrayMap&& o) noexcept {
    if (this != &o) {
      entries_ = std::move(o.entries_);
      index_ = o.index_;
      o.index_ = nullptr;
    }
    return *this;
  }

  // Stores v under k; a new key goes to the end of the order, a present key keeps its place.
  void Set(const K& k, V v) {
    if (V* slot = find(k)) {
      *slot = std::move(v);
      return;
    }
    append(k, std::move(v));
  }

  // Pointer to the stored value, or nullptr.
  V* Find(const K& k) { return find(k); }
  const V* Find(const K& k) const { return const_cast<ArrayMap*>(this)->find(k); }

  // The value and true, or V{} and false.
  std::pair<V, bool> Get(const K& k) const {
    if (const V* v = Find(k)) return {*v, true};
    return {V{}, false};
  }
  bool Has(const K& k) const { return Find(k) != nullptr; }

  // Removes the first entry equal to k; later entries move one place toward the front.
  bool Delete(const K& k) {
    size_t pos;
    if (!position(k, pos)) return false;
    entries_.erase(entries_.begin() + pos);
    if (index_) {
      if (entries_.size() < kIndexThreshold / 2) {
        index_ = nullptr;
      } else {
        reindex(index_);  // positions after pos moved; reuse the slots, no allocation
      }
    }
    return true;
  }

  void Clear() {
    entries_.clear();
    index_ = nullptr;
  }

  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }

  // Entries in insertion order, for reading.
  const GcVector<Entry>& Entries() const { return entries_; }
  const K& KeyAt(size_t i) const { return entries_[i].first; }
  V& ValueAt(size_t i) { return entries_[i].second; }
  const V& ValueAt(size_t i) const { return entries_[i].second; }

  GcVector<K> Keys() const {
    GcVector<K> out;
    out.reserve(entries_.size());
    for (auto& e : entries_) out.push_back(e.first);
    return out;
  }

 private:
  // Open addressing over positions: slot value 0 is free, otherwise position + 1. The
  // block holds no pointers, so the collector does not scan it.
  struct Index {
    uint32_t shift;  // 64 - log2(capacity)
    uint32_t mask;
    uint32_t slots[];
  };

  static bool same(const K& a, const K& b) {
    if constexpr (std::is_pointer_v<K>) {
      if (a == b) return true;  // interned names hit by address
    }
    return E{}(a, b);
  }

  // Fibonacci hashing spreads hashes whose low bits are constant (aligned pointers).
  static size_t slotOf(const Index* ix, const K& k) {
    return static_cast<size_t>((static_cast<uint64_t>(H{}(k)) * 0x9E3779B97F4A7C15ull) >> ix->shift);
  }

  V* find(const K& k) {
    size_t pos;
    return position(k, pos) ? &entries_[pos].second : nullptr;
  }

  bool position(const K& k, size_t& pos) const {
    if (index_) {
      for (size_t i = slotOf(index_, k);; i = (i + 1) & index_->mask) {
        uint32_t s = index_->slots[i];
        if (s == 0) return false;
        if (same(entries_[s - 1].first, k)) {
          pos = s - 1;
          return true;
        }
      }
    }
    if constexpr (std::is_pointer_v<K>) {
      for (size_t i = 0; i < entries_.size(); i++) {
        if (entries_[i].first == k) {
          pos = i;
          return true;
        }
      }
    }
    E eq;
    for (size_t i = 0; i < entries_.size(); i++) {
      if (eq(entries_[i].first, k)) {
        pos = i;
        return true;
      }
    }
    return false;
  }

  void append(const K& k, V v) {
    if (entries_.capacity() == 0) entries_.reserve(4);
    entries_.emplace_back(k, std::move(v));
    if (index_) {
      if (entries_.size() * 2 > static_cast<size_t>(index_->mask) + 1) {
        rebuildIndex();
      } else {
        insert(index_, entries_.size() - 1);
      }
    } else if (entries_.size() > kIndexThreshold) {
      rebuildIndex();
    }
  }

  // A key unequal to itself (NaN) is never found again, so it is not indexed.
  void insert(Index* ix, size_t pos) {
    const K& key = entries_[pos].first;
    if (!E{}(key, key)) return;
    size_t i = slotOf(ix, key);
    while (ix->slots[i] != 0) i = (i + 1) & ix->mask;
    ix->slots[i] = static_cast<uint32_t>(pos + 1);
  }

  void reindex(Index* ix) {
    std::memset(ix->slots, 0, (static_cast<size_t>(ix->mask) + 1) * sizeof(uint32_t));
    for (size_t i = 0; i < entries_.size(); i++) insert(ix, i);
  }

  void rebuildIndex() {
    // At most half full after growth, so probes stay short.
    uint32_t bits = 4;
    while ((size_t{1} << bits) < entries_.size() * 4) bits++;
    size_t cap = size_t{1} << bits;
    void* p = GC_MALLOC_ATOMIC(sizeof(Index) + cap * sizeof(uint32_t));
    if (!p) throw std::bad_alloc();
    auto* ix = static_cast<Index*>(p);
    ix->shift = 64 - bits;
    ix->mask = static_cast<uint32_t>(cap - 1);
    reindex(ix);
    index_ = ix;
  }

  GcVector<Entry> entries_;
  Index* index_ = nullptr;
};

// ArrayMap behind a read/write lock. Every operation takes the lock once and calls nothing
// outside the table while holding it; sequences of operations are not atomic together.
template <class K, class V, class H = std::hash<K>, class E = std::equal_to<K>>
class ConcurrentArrayMap {
 public:
  using Entry = typename ArrayMap<K, V, H, E>::Entry;

  void Set(const K& k, V v) {
    std::unique_lock l(mu_);
    map_.Set(k, std::move(v));
  }
  std::pair<V, bool> Get(const K& k) const {
    std::shared_lock l(mu_);
    return map_.Get(k);
  }
  bool Has(const K& k) const {
    std::shared_lock l(mu_);
    return map_.Has(k);
  }
  bool Delete(const K& k) {
    std::unique_lock l(mu_);
    return map_.Delete(k);
  }
  void Clear() {
    std::unique_lock l(mu_);
    map_.Clear();
  }
  size_t Size() const {
    std::shared_lock l(mu_);
    return map_.Size();
  }
  GcVector<K> Keys() const {
    std::shared_lock l(mu_);
    return map_.Keys();
  }
  // A copy of the entries in order, taken under the read lock.
  GcVector<Entry> Snapshot() const {
    std::shared_lock l(mu_);
    return map_.Entries();
  }
  // Runs f(map) under the write lock, for read-modify-write steps that must be one hold.
  template <class F>
  auto WithWriteLock(F&& f) {
    std::unique_lock l(mu_);
    return f(map_);
  }
  template <class F>
  auto WithReadLock(F&& f) const {
    std::shared_lock l(mu_);
    return f(map_);
  }

 private:
  mutable std::shared_mutex mu_;
  ArrayMap<K, V, H, E> map_;
};

}  // namespace zarn
