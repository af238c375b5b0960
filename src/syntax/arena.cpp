#include "syntax/arena.h"

#include <mutex>

namespace zarn::syntax {

namespace {
constexpr size_t kMaxPooledBlocks = 1024;  // 64 MB of standard blocks at most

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

Arena::~Arena() {
  for (Block& b : blocks_)
    if (b.size == kBlockSize) ReleaseBlock(std::move(b.data));
}

}  // namespace zarn::syntax
