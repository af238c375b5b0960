#pragma once
// Insertion-ordered maps. Entries sit in one vector in insertion order; tables larger than
// a few entries also keep a hash index from key to position, so Get/Has/Set stay constant
// time while small tables (most objects) are a short linear scan with no hashing at all.
#include <cstdint>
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
    if (index_) index_->erase(entries_[pos].first);
    entries_.erase(entries_.begin() + pos);
    if (index_) {
      if (entries_.size() < kIndexThreshold / 2) {
        index_ = nullptr;
      } else {
        // Later entries moved one place toward the front.
        E eq;
        for (size_t i = pos; i < entries_.size(); i++) {
          const K& key = entries_[i].first;
          if (!eq(key, key)) continue;
          auto it = index_->find(key);
          if (it != index_->end()) it->second = static_cast<uint32_t>(i);
        }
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
  using Index = GcHashMap<K, uint32_t, H, E>;

  V* find(const K& k) {
    size_t pos;
    return position(k, pos) ? &entries_[pos].second : nullptr;
  }

  bool position(const K& k, size_t& pos) const {
    if (index_) {
      auto it = index_->find(k);
      if (it == index_->end()) return false;
      pos = it->second;
      return true;
    }
    if constexpr (std::is_pointer_v<K>) {
      // Interned names hit by address: a pass without the content comparison first.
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
    entries_.emplace_back(k, std::move(v));
    if (index_) {
      // A key unequal to itself (NaN) is never found again, so it is not indexed.
      if (E{}(k, k)) index_->emplace(k, static_cast<uint32_t>(entries_.size() - 1));
    } else if (entries_.size() > kIndexThreshold) {
      rebuildIndex();
    }
  }

  void rebuildIndex() {
    index_ = GcNew<Index>();
    index_->reserve(entries_.size() * 2);
    E eq;
    for (size_t i = 0; i < entries_.size(); i++) {
      const K& key = entries_[i].first;
      if (eq(key, key)) index_->emplace(key, static_cast<uint32_t>(i));  // first entry wins
    }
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
