#pragma once
// The worker pools of the global class `ThreadPool`: up to a maximum of workers started on
// demand (a task starts a new worker when none is idle), a bounded queue that blocks the
// submitter when full (capacity 0: the submitter waits until a worker takes the task), idle
// workers ending one per five seconds, and task counters any thread may read.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "util/gc.h"
#include "value/cell.h"

namespace zarn {

class ScriptPool {
 public:
  struct Task {
    virtual void Run() = 0;  // may throw: the task then counts as failed
  };

  ScriptPool(int64_t maxWorkers, int64_t capacity);

  // Hands t to a new worker or the queue, waiting while the queue is full. False when the
  // pool is stopped (also when it stops while the caller waits).
  bool Submit(Task* t);
  // Accepts no further tasks and drops those waiting; running ones finish.
  void Stop();
  // Accepts no further tasks and returns once every accepted task has run.
  void StopAndWait();
  // As StopAndWait, for at most `millis`; the tasks still queued then are dropped.
  void StopAndWaitFor(int64_t millis);

  int64_t RunningWorkers() const;
  int64_t IdleWorkers() const;
  int64_t MaxWorkers() const { return maxWorkers_; }
  int64_t MaxCapacity() const { return capacity_; }
  int64_t Submitted() const { return submitted_.load(); }
  int64_t Waiting() const { return waiting_.load(); }
  int64_t Successful() const { return successful_.load(); }
  int64_t Failed() const { return failed_.load(); }
  int64_t Completed() const { return successful_.load() + failed_.load(); }

  // How long an idle worker waits before one of the idle ones ends (tests shorten it).
  std::chrono::milliseconds idleTimeout{5000};

 private:
  void worker(Task* first);
  void run(Task* t);
  void waitDrained(std::unique_lock<std::mutex>& l, const std::chrono::steady_clock::time_point* deadline);
  void dropQueuedLocked();

  const int64_t maxWorkers_;
  const int64_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable work_;     // a task was queued, or the pool stopped
  std::condition_variable room_;     // queue room, an idle worker or a stop
  std::condition_variable drained_;  // a task ended or was dropped
  GcDeque<Task*> queue_;
  int64_t workers_ = 0;
  int64_t idle_ = 0;
  int64_t active_ = 0;  // tasks running now
  bool stopped_ = false;
  std::chrono::steady_clock::time_point lastRetire_{};
  std::atomic<int64_t> submitted_{0}, waiting_{0}, successful_{0}, failed_{0};
};

// The script object of a pool: the members of a "threadPool" object.
Value NewThreadPoolObject(Args args, Context* ctx);

// The panic report of a task that raised: "Worker exits from a panic: %v\nStack trace: %s\n".
std::string WorkerPanicText(std::string_view value, std::string_view stack);

}  // namespace zarn
