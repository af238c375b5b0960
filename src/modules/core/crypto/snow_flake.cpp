// The snowflake generator: ordered 64-bit identifiers of 41+ bits of milliseconds since
// 2024-01-01 UTC, a 10-bit node number and a 12-bit sequence.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "modules/core/crypto/crypto.h"
#include "value/error.h"

namespace zarn::crypto {

namespace {

constexpr int64_t kEpochMs = 1704067200000;  // 2024-01-01 00:00:00 UTC
constexpr int64_t kMaxNode = 1023;
constexpr int64_t kSequenceMask = 4095;

struct Worker {
  std::mutex mu;
  int64_t LastStamp = 0;
  int64_t Sequence = 0;
  int64_t NodeID = 0;
};

int64_t SystemMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::atomic<SnowflakeClock> clockFn{&SystemMillis};

// The current worker; a call that chose a worker keeps it alive while it is replaced.
std::mutex snowFlakeLock;
std::shared_ptr<Worker> snowFlake;

std::shared_ptr<Worker> GetWorker(int64_t node, Context* ctx) {
  std::lock_guard<std::mutex> g(snowFlakeLock);
  if (snowFlake == nullptr || snowFlake->NodeID != node) {
    if (node < 0 || node > kMaxNode) {
      snowFlake = nullptr;
      ThrowError("Error", "nodeID 超出范围", ctx);
    }
    auto w = std::make_shared<Worker>();
    w->NodeID = node;
    snowFlake = w;
  }
  return snowFlake;
}

}  // namespace

void SetSnowflakeClock(SnowflakeClock clock) { clockFn.store(clock ? clock : &SystemMillis); }

uint64_t NextSnowflakeId(int64_t node, Context* ctx) {
  std::shared_ptr<Worker> w = GetWorker(node, ctx);
  std::lock_guard<std::mutex> g(w->mu);
  SnowflakeClock now = clockFn.load();
  int64_t t = now();
  if (t < w->LastStamp) ThrowError("Error", "ID生成错误:时间倒退了，请等待", ctx);
  if (t == w->LastStamp) {
    w->Sequence = (w->Sequence + 1) & kSequenceMask;
    if (w->Sequence == 0) {
      while (t <= w->LastStamp) t = now();
    }
  } else {
    w->Sequence = 0;
  }
  w->LastStamp = t;
  return (static_cast<uint64_t>(t - kEpochMs) << 22) | (static_cast<uint64_t>(w->NodeID) << 12) |
         static_cast<uint64_t>(w->Sequence);
}

}  // namespace zarn::crypto
