// Idle workers of the shared pool's kind end after their timeout, and the pool starts new
// ones for later tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "util/thread_pool.h"

namespace zarn::testing {
namespace {

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(WorkerPool, IdleWorkersEndAndNewOnesStart) {
  auto* pool = GcNew<ThreadPool>(4, 16);
  std::atomic<int> done{0};
  for (int i = 0; i < 3; i++) {
    pool->Submit([&done] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done++;
    });
  }
  ASSERT_TRUE(waitFor([&] { return done == 3; }, std::chrono::seconds(5)));
  EXPECT_GE(pool->Running(), 1u);
  // Past the idle timeout every worker has ended.
  ASSERT_TRUE(waitFor([&] { return pool->Running() == 0; }, ThreadPool::kIdleTimeout + std::chrono::seconds(3)));
  pool->Submit([&done] { done++; });
  ASSERT_TRUE(waitFor([&] { return done == 4; }, std::chrono::seconds(5)));
  EXPECT_EQ(pool->Running(), 1u);
}

}  // namespace
}  // namespace zarn::testing
