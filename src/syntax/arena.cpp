#include "syntax/arena.h"

#include <mutex>

namespace zarn::syntax {

namespace {
// 4 MB of standard blocks at most: enough for the files of a usual program to reuse warm
// memory, without keeping a large file's whole tree for the life of the process.
constexpr size_t kMaxPooledBlocks = 64;

std::mutex& PoolMutex() {
  static std::mutex m;
  return m;
}
std::vector<std::unique_ptr<char[]>>& Pool() {
  static auto* p = new std::vector<std::unique_ptr<char[]>>();  // never destroyed: usable during exit
  return *p;
}
}  // namespace

std::unique_ptr<char[]> Arena::AcquireBlock() {
  {
    std::lock_guard<std::mutex> lock(PoolMutex());
    auto& pool = Pool();
    if (!pool.empty()) {
      std::unique_ptr<char[]> b = std::move(pool.back());
      pool.pop_back();
      return b;
    }
  }
  return std::unique_ptr<char[]>(new char[kBlockSize]);
}

void Arena::ReleaseBlock(std::unique_ptr<char[]> b) {
  std::lock_guard<std::mutex> lock(PoolMutex());
  auto& pool = Pool();
  if (pool.size() < kMaxPooledBlocks) pool.push_back(std::move(b));
}

void Arena::NextBlock(size_t need) {
  // Reuse a later block kept from before a rollback when it is big enough.
  while (!blocks_.empty() && block_ + 1 < blocks_.size()) {
    ++block_;
    used_ = 0;
    base_ = blocks_[block_].data.get();
    limit_ = blocks_[block_].size;
    if (limit_ >= need) return;
  }
  size_t size = need > kBlockSize ? need : kBlockSize;
  blocks_.push_back(Block{size == kBlockSize ? AcquireBlock() : std::unique_ptr<char[]>(new char[size]), size});
  block_ = blocks_.size() - 1;
  used_ = 0;
  base_ = blocks_[block_].data.get();
  limit_ = size;
}

Arena::~Arena() {
  for (Block& b : blocks_)
    if (b.size == kBlockSize) ReleaseBlock(std::move(b.data));
}

}  // namespace zarn::syntax
