#include "value/string.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

namespace zarn {

String* String::NewUninitialized(size_t n) {
  void* p = GC_MALLOC_ATOMIC(sizeof(String) + n + 1);
  if (!p) throw std::bad_alloc();
  String* s = new (p) String(n);
  s->data_[n] = '\0';
  return s;
}


struct String::AppendBuffer {
  std::atomic<size_t> used;
  size_t cap;
  char bytes[];
};

namespace {
// Below this a concatenation copies into a plain string: small texts gain nothing.
constexpr size_t kAppendMin = 64;

// n bytes (sizeof(Word) <= n <= 2 * sizeof(Word)) as two overlapping words.
template <class Word>
inline void copyTwoWords(char* dst, const char* src, size_t n) {
  Word head, tail;
  std::memcpy(&head, src, sizeof(Word));
  std::memcpy(&tail, src + n - sizeof(Word), sizeof(Word));
  std::memcpy(dst, &head, sizeof(Word));
  std::memcpy(dst + n - sizeof(Word), &tail, sizeof(Word));
}

// memcpy without the call for the short pieces most appends add (a separator, digits).
inline void copyBytes(char* dst, const char* src, size_t n) {
  if (n > 16) {
    std::memcpy(dst, src, n);
  } else if (n >= 8) {
    copyTwoWords<uint64_t>(dst, src, n);
  } else if (n >= 4) {
    copyTwoWords<uint32_t>(dst, src, n);
  } else if (n >= 2) {
    copyTwoWords<uint16_t>(dst, src, n);
  } else if (n == 1) {
    *dst = *src;
  }
}
}  // namespace

String* String::New(std::string_view v) {
  String* s = NewUninitialized(v.size());
  copyBytes(s->data_, v.data(), v.size());
  return s;
}

String* String::newShared(AppendBuffer* buf, size_t n) {
  // Scanned (unlike plain strings), so the cell keeps its buffer alive.
  void* p = GC_MALLOC(sizeof(String));
  if (!p) throw std::bad_alloc();
  String* s = new (p) String(buf->bytes, n);
  s->flags_ |= kAppended;  // fresh cell, not yet shared
  return s;
}

String::AppendBuffer* String::appendBuffer() const {
  if (!(std::atomic_ref<uint8_t>(const_cast<String*>(this)->flags_).load(std::memory_order_relaxed) & kAppended)) {
    return nullptr;
  }
  return reinterpret_cast<AppendBuffer*>(const_cast<char*>(ptr_) - offsetof(AppendBuffer, bytes));
}

String* String::Slice(String* owner, size_t offset, size_t n) {
  // Short texts cost less copied than as a shared slice with its owner pointer.
  if (n <= sizeof(String*)) return New(owner->view().substr(offset, n));
  // Scanned: the owner pointer after the fields keeps the shared bytes alive.
  void* p = GC_MALLOC(sizeof(String) + sizeof(String*));
  if (!p) throw std::bad_alloc();
  String* s = new (p) String(owner->ptr_ + offset, n);
  std::memcpy(s->data_, &owner, sizeof owner);
  return s;
}

String* String::Concat(String* a, std::string_view b) {
  if (b.empty()) return a;
  size_t n = a->size_ + b.size();
  if (n < a->size_) throw std::bad_alloc();
  if (AppendBuffer* buf = a->appendBuffer()) {
    size_t expect = a->size_;
    if (n <= buf->cap && buf->used.compare_exchange_strong(expect, n, std::memory_order_acq_rel)) [[likely]] {
      copyBytes(buf->bytes + a->size_, b.data(), b.size());
      return newShared(buf, n);
    }
  }
  return concatCopy(a, &b, 1, b.size());
}

String* String::Concat(String* a, const std::string_view* parts, size_t count) {
  size_t added = 0;
  for (size_t i = 0; i < count; i++) {
    added += parts[i].size();
    if (added < parts[i].size()) throw std::bad_alloc();
  }
  if (added == 0) return a;
  size_t n = a->size_ + added;
  if (n < a->size_) throw std::bad_alloc();
  if (AppendBuffer* buf = a->appendBuffer()) {
    size_t expect = a->size_;
    if (n <= buf->cap && buf->used.compare_exchange_strong(expect, n, std::memory_order_acq_rel)) [[likely]] {
      char* at = buf->bytes + a->size_;
      for (size_t i = 0; i < count; i++) {
        copyBytes(at, parts[i].data(), parts[i].size());
        at += parts[i].size();
      }
      return newShared(buf, n);
    }
  }
  return concatCopy(a, parts, count, added);
}

String* String::concatCopy(String* a, const std::string_view* parts, size_t count, size_t added) {
  size_t n = a->size_ + added;
  char* at;
  String* out;
  if (n < kAppendMin) {
    out = NewUninitialized(n);
    at = out->data_;
  } else {
    size_t cap = n < (SIZE_MAX / 4) ? n * 2 : n;
    void* p = GC_MALLOC_ATOMIC(sizeof(AppendBuffer) + cap);
    if (!p) throw std::bad_alloc();
    auto* buf = static_cast<AppendBuffer*>(p);
    new (&buf->used) std::atomic<size_t>(n);
    buf->cap = cap;
    out = newShared(buf, n);
    at = buf->bytes;
  }
  std::memcpy(at, a->ptr_, a->size_);
  at += a->size_;
  for (size_t i = 0; i < count; i++) {
    copyBytes(at, parts[i].data(), parts[i].size());
    at += parts[i].size();
  }
  return out;
}

String* String::Concat(std::string_view a, String* b) {
  if (a.empty()) return b;
  String* s = NewUninitialized(a.size() + b->size_);
  std::memcpy(s->data_, a.data(), a.size());
  std::memcpy(s->data_ + a.size(), b->ptr_, b->size_);
  return s;
}

void String::MarkAscii() {
  flags_ |= kAsciiKnown | kAscii;  // fresh cell, not yet shared
}

String* String::Empty() {
  static String* e = Intern("");
  return e;
}

bool String::IsAscii() const {
  std::atomic_ref<uint8_t> flags(const_cast<String*>(this)->flags_);
  uint8_t f = flags.load(std::memory_order_relaxed);
  if (f & kAsciiKnown) return (f & kAscii) != 0;
  // Eight bytes at a time: long texts are scanned once per cell, but many cells are made.
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= size_; i += 8) {
    uint64_t w;
    std::memcpy(&w, ptr_ + i, 8);
    high |= w;
    if (high & 0x8080808080808080ull) break;
  }
  for (; i < size_; i++) high |= static_cast<unsigned char>(ptr_[i]);
  bool ascii = (high & 0x8080808080808080ull) == 0;
  // Racing readers compute the same bits; the flag byte is updated atomically.
  flags.fetch_or(static_cast<uint8_t>(kAsciiKnown | (ascii ? kAscii : 0)), std::memory_order_relaxed);
  return ascii;
}

size_t String::Hash() const {
  std::atomic_ref<uint8_t> flags(const_cast<String*>(this)->flags_);
  std::atomic_ref<size_t> cached(hash_);
  if (flags.load(std::memory_order_acquire) & kHashKnown) return cached.load(std::memory_order_relaxed);
  // FNV-1a: short names dominate, and it needs no setup.
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size_; i++) {
    h ^= static_cast<unsigned char>(ptr_[i]);
    h *= 1099511628211ull;
  }
  cached.store(static_cast<size_t>(h), std::memory_order_relaxed);
  flags.fetch_or(kHashKnown, std::memory_order_release);
  return static_cast<size_t>(h);
}

namespace {
struct ViewHash {
  size_t operator()(std::string_view v) const {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : v) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }
};

// Sharded so that parallel compile tasks and request threads rarely meet on one lock.
struct InternShard {
  std::mutex mu;
  GcHashMap<std::string_view, String*, ViewHash> map;
};
constexpr size_t kShards = 32;

std::array<InternShard, kShards>& shards() {
  // Reachable from static data, so the collector keeps every interned string.
  static auto* s = GcNew<std::array<InternShard, kShards>>();
  return *s;
}
}  // namespace

String* Intern(std::string_view v) {
  size_t h = ViewHash{}(v);
  InternShard& sh = shards()[h % kShards];
  std::lock_guard l(sh.mu);
  auto it = sh.map.find(v);
  if (it != sh.map.end()) return it->second;
  String* s = String::New(v);
  s->flags_ |= String::kInterned;  // not yet shared
  sh.map.emplace(s->view(), s);
  return s;
}

String* Intern(String* s) {
  if (s->IsInterned()) return s;
  return Intern(s->view());
}

}  // namespace zarn
