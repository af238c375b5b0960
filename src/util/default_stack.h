#pragma once
// List-backed stack and double-ended queue; index 0 is the bottom.
#include <utility>

#include "util/gc.h"

namespace zarn {

template <class T>
class DefaultStack {
 public:
  void Push(T v) { items_.push_back(std::move(v)); }
  std::pair<T, bool> Pop() {
    if (items_.empty()) return {T{}, false};
    T v = std::move(items_.back());
    items_.pop_back();
    return {std::move(v), true};
  }
  std::pair<T, bool> Peek() const {
    if (items_.empty()) return {T{}, false};
    return {items_.back(), true};
  }
  std::pair<T, bool> PeekLeft() const {
    if (items_.empty()) return {T{}, false};
    return {items_.front(), true};
  }
  std::pair<T, bool> PopLeft() {
    if (items_.empty()) return {T{}, false};
    T v = std::move(items_.front());
    items_.erase(items_.begin());
    return {std::move(v), true};
  }
  bool PushLeft(T v) {
    items_.insert(items_.begin(), std::move(v));
    return true;
  }
  template <class C>
  bool PushAll(const C& list) {
    for (auto& v : list) items_.push_back(v);
    return true;
  }
  // The top n items in the order they were pushed; false when empty or n <= 0.
  std::pair<GcVector<T>, bool> PopMany(long n) {
    if (items_.empty() || n <= 0) return {GcVector<T>{}, false};
    size_t k = static_cast<size_t>(n) < items_.size() ? static_cast<size_t>(n) : items_.size();
    GcVector<T> out(items_.end() - k, items_.end());
    items_.resize(items_.size() - k);
    return {std::move(out), true};
  }
  // Drops the top n items without copying them (the caller read them through ToSlice).
  void Drop(size_t n) { items_.resize(n < items_.size() ? items_.size() - n : 0); }
  const T& Get(size_t i) const { return items_[i]; }
  bool SetItem(size_t i, T v) {
    items_[i] = std::move(v);
    return true;
  }
  size_t Size() const { return items_.size(); }
  void Clear() { items_.clear(); }
  const GcVector<T>& ToSlice() const { return items_; }
  GcVector<T>& Items() { return items_; }

 private:
  GcVector<T> items_;
};

}  // namespace zarn
