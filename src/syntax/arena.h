// A bump allocator for parse trees: nodes live exactly as long as their parse
// result, so freeing is all-at-once. Mark/Rollback lets speculative parsing
// drop what it built without leaking or fragmenting.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace zarn::syntax {

class Arena {
 public:
  struct Mark {
    size_t block;
    size_t used;
  };

  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* Allocate(size_t size, size_t align = alignof(std::max_align_t)) {
    size_t p = (used_ + align - 1) & ~(align - 1);
    if (p + size > limit_) {
      NextBlock(size + align);
      p = (used_ + align - 1) & ~(align - 1);
    }
    used_ = p + size;
    return base_ + p;
  }

  template <class T, class... A>
  T* New(A&&... a) {
    return new (Allocate(sizeof(T), alignof(T))) T(static_cast<A&&>(a)...);
  }

  Mark GetMark() const { return {block_, used_}; }
  // Forgets everything allocated after `m`; the blocks stay for reuse.
  void Rollback(Mark m) {
    block_ = m.block;
    used_ = m.used;
    if (!blocks_.empty()) {
      base_ = blocks_[block_].data.get();
      limit_ = blocks_[block_].size;
    }
  }

  size_t BytesReserved() const {
    size_t n = 0;
    for (const auto& b : blocks_) n += b.size;
    return n;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  static constexpr size_t kBlockSize = 64 * 1024;

  // Standard-size blocks are recycled through a process-wide pool, so that a
  // run of parses reuses warm memory instead of faulting in fresh pages.
  static std::unique_ptr<char[]> AcquireBlock();
  static void ReleaseBlock(std::unique_ptr<char[]> b);

  // Out of line, so that Allocate stays small enough to inline at every node.
  void NextBlock(size_t need);

  std::vector<Block> blocks_;
  size_t block_ = 0;
  size_t used_ = 0;
  char* base_ = nullptr;  // current block
  size_t limit_ = 0;      // its size; 0 before the first block
};

}  // namespace zarn::syntax
