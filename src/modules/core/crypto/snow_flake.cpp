// The snowflake generator: ordered 64-bit identifiers of 41+ bits of milliseconds since
// 2024-01-01 UTC, a 10-bit node number and a 12-bit sequence.
#include <array>
#include <atomic>
#include <chrono>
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

// One worker per node number, made on first use and kept for the life of the process: a
// fresh worker for a node used before could repeat that node's identifiers within one
// millisecond.
std::array<std::atomic<Worker*>, kMaxNode + 1> workers{};
std::mutex workersLock;

Worker* GetWorker(int64_t node, Context* ctx) {
  if (node < 0 || node > kMaxNode) ThrowError("Error", "nodeID 超出范围", ctx);
  std::atomic<Worker*>& slot = workers[static_cast<size_t>(node)];
  Worker* w = slot.load(std::memory_order_acquire);
  if (w != nullptr) return w;
  std::lock_guard<std::mutex> g(workersLock);
  w = slot.load(std::memory_order_relaxed);
  if (w == nullptr) {
    w = new Worker();  // lives as long as the process
    w->NodeID = node;
    slot.store(w, std::memory_order_release);
  }
  return w;
}

}  // namespace

void SetSnowflakeClock(SnowflakeClock clock) { clockFn.store(clock ? clock : &SystemMillis); }

uint64_t NextSnowflakeId(int64_t node, Context* ctx) {
  Worker* w = GetWorker(node, ctx);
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
