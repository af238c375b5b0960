#pragma once
// The script array: an ordered, growable list of values, shared by reference and safe to
// use from several threads at once.
//
// Concurrency design. Elements live in an ArrayStore, a collected block with a fixed
// capacity. Readers take no lock: they load the length, then the store, and read one slot
// bounded by both the length and the store's own capacity, so a racing reader sees at worst
// an older element, never a torn word or freed memory (a reader still holding an old store
// keeps it alive through the collector). Every change takes the array's mutex; growth
// allocates a new store, copies and publishes it before the larger length. Slots are read
// and written as relaxed atomic words, which cost plain moves.
//
// `copy` shares the store between two arrays; the store is then marked shared and any
// change of length through either array first moves that array to a store of its own,
// while writes to existing positions stay visible through both.
//
// Writing far past the end is refused with a RangeError: an index must be at most
// kMaxArrayIndex and at most kMaxHoleRun past the current length.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <type_traits>

#include "util/gc.h"
#include "value/cell.h"
#include "value/native.h"

namespace zarn {

// Largest index an element write accepts (lengths stay below 2^32).
inline constexpr uint64_t kMaxArrayIndex = (uint64_t{1} << 32) - 2;
// Largest run of empty slots one write beyond the end may create.
inline constexpr uint64_t kMaxHoleRun = uint64_t{1} << 24;

struct ArrayStore {
  size_t capacity;
  std::atomic<bool> shared;
  std::atomic<uint64_t> slots[];  // Value bits; 0 is an empty slot

  Value Load(size_t i) const { return Value::FromBits(slots[i].load(std::memory_order_relaxed)); }
  void Store(size_t i, Value v) { slots[i].store(v.bits(), std::memory_order_relaxed); }
};

// The lock of an array's writers: held only for short copies and stores, never while
// script code runs, so a waiter spins (yielding after a while) instead of sleeping, and an
// uncontended hold costs two plain atomic operations.
class ArrayLock {
 public:
  void lock() {
    if (!held_.exchange(true, std::memory_order_acquire)) return;
    wait();
  }
  void unlock() { held_.store(false, std::memory_order_release); }
  bool try_lock() { return !held_.exchange(true, std::memory_order_acquire); }

 private:
  // Out of line: the spinning would otherwise be inlined into every writer.
  [[gnu::noinline]] void wait();
  std::atomic<bool> held_{false};
};

class Array final : public Cell {
 public:
  // An empty array with room for `capacity` elements.
  explicit Array(size_t capacity = 0);

  // The element at i, or the empty Value for an empty slot or a position at or past the end.
  Value At(size_t i) const {
    size_t n = length_.load(std::memory_order_acquire);
    ArrayStore* s = store_.load(std::memory_order_acquire);
    if (i >= n || s == nullptr || i >= s->capacity) return Value();
    return s->Load(i);
  }
  size_t Length() const { return length_.load(std::memory_order_acquire); }

  void Push(Value v);
  void Push(Args vs);
  // Push with its common case inline (the lock free, room left in an unshared store), so a
  // caller such as the `push` method stays a leaf; otherwise Push.
  [[gnu::always_inline]] void PushQuick(Value v) {
    if (lock_.try_lock()) [[likely]] {
      size_t n = length_.load(std::memory_order_relaxed);
      ArrayStore* s = store_.load(std::memory_order_relaxed);
      if (s && n < s->capacity && !s->shared.load(std::memory_order_relaxed)) [[likely]] {
        s->Store(n, v);
        length_.store(n + 1, std::memory_order_release);
        lock_.unlock();
        return;
      }
      lock_.unlock();
    }
    Push(v);
  }
  // Push for an array no other thread can see yet (a result being filled), without the
  // lock while the room made by NewArray(n) lasts.
  void PushFresh(Value v) {
    size_t n = length_.load(std::memory_order_relaxed);
    ArrayStore* s = store_.load(std::memory_order_relaxed);
    if (!s || n >= s->capacity) [[unlikely]] {
      Push(v);
      return;
    }
    s->Store(n, v);
    length_.store(n + 1, std::memory_order_release);
  }
  // Stores v at i; a position past the end grows the array, filling the gap with empty
  // slots. Raises RangeError beyond the hole limits (see above).
  void Set(size_t i, Value v, Context* ctx = nullptr);
  // The elements' texts joined with sep (the `join` form: nothing for an empty slot or a
  // value without a text form; an array met again inside itself gives nothing).
  String* Join(std::string_view sep);
  // The elements in order, copied under the lock (empty slots stay empty).
  GcVector<Value> Snapshot() const;
  // Replaces every element.
  void Assign(const GcVector<Value>& items);
  // Runs f(GcVector<Value>& items) on a copy under the lock and stores the result back:
  // the building block of the changing methods. f must not call script code.
  template <class F>
  auto Modify(F&& f) {
    std::lock_guard<ArrayLock> g(lock_);
    GcVector<Value> items = SnapshotLocked();
    if constexpr (std::is_void_v<decltype(f(items))>) {
      f(items);
      AssignLocked(items);
    } else {
      auto r = f(items);
      AssignLocked(items);
      return r;
    }
  }
  // Removes and returns the last / first element (empty Value when the array is empty).
  Value Pop();
  Value Shift();
  // A second array sharing this one's store (writes to existing positions seen by both).
  Array* ShareCopy();

  // Replaces the elements by those of a JSON array (null empties the array); any other
  // text fails with `error` set and the elements kept.
  bool UnmarshalJSON(std::string_view bytes, std::string& error);

  std::string_view GetName() const override { return "array"; }
  String* ToString(Context* ctx) override;
  double ToNumber() override;
  Value GetUserProperty(String* name, Context* ctx) override;
  void SetUserProperty(String* name, Value v, Context* ctx) override;
  Value DeleteUserProperty(String* name, Context* ctx) override;
  const PropertyTable* GetLocalProperties() const override;
  Iterator* GetIterator() override;
  void MarshalJSON(std::string& out) override;
  std::string Binary() override;

  static constexpr uint32_t kCaps = CapBinary | CapDeleteProp | CapGetIterator | CapGetProp |
                                    CapLocalProps | CapNumber | CapSetProp | CapString |
                                    CapJSON;

 private:
  GcVector<Value> SnapshotLocked() const;
  void AssignLocked(const GcVector<Value>& items);
  // Makes room for `need` elements in an unshared store (lock held).
  ArrayStore* Reserve(size_t need) {
    ArrayStore* s = store_.load(std::memory_order_relaxed);
    if (s && need <= s->capacity && !s->shared.load(std::memory_order_relaxed)) [[likely]] return s;
    return Grow(need);
  }
  ArrayStore* Grow(size_t need);

  std::atomic<ArrayStore*> store_{nullptr};
  std::atomic<size_t> length_{0};
  mutable ArrayLock lock_;
};

// An empty array with room for n elements (the length is 0; fill it with Push or Set).
Array* NewArray(size_t n = 0);
// A new array holding a copy of the values.
Array* NewArray(Args items);

// Parses an index name: optional sign, decimal digits, nothing else, within int64.
bool ParseArrayIndex(std::string_view name, int64_t& out);

// The method table of arrays, in its fixed key order.
const PropertyTable* ArrayProperties();

// Equality of indexOf, includes and unique: texts by bytes, numbers numerically (NaN equals
// nothing), booleans, undefined/null together; big integers by value, dates by instant;
// every other cell by identity. Values of different kinds are never equal.
bool ArrayPlainEquals(Value a, Value b);

}  // namespace zarn
