#pragma once
// A cron scheduler: entries (identifier, schedule, script callback) fired by one scheduler
// thread while the scheduler runs; every firing runs on a new thread of its own, so slow
// callbacks overlap instead of delaying the schedule. All operations may be called from any
// thread; none waits for a running firing.
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "objects/cron/cron_schedule.h"
#include "objects/cron/script_thread.h"
#include "util/gc.h"
#include "value/cell.h"

namespace zarn {

class CronScheduler {
 public:
  explicit CronScheduler(FailureReport report) : report_(report) {}

  // Adds an entry (it fires once the scheduler runs, also when added while running) and
  // returns its identifier: 1 for the first, then the next number; none is reused.
  int64_t Add(const CronSchedule& schedule, Value fn, Context* ctx);
  // An unknown identifier is ignored.
  void Remove(int64_t id);
  // Starts the scheduler thread; no effect while running.
  void Start();
  // No firing starts after this returns; running firings are not waited for.
  void Stop();
  bool Running() const;
  size_t Size() const;

 private:
  struct Entry {
    int64_t id;
    CronSchedule schedule;
    Value fn;
    Context* ctx;
    int64_t next;  // unix seconds of the next firing, CronSchedule::kNever for none
  };
  void loop(uint64_t generation);

  const FailureReport report_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  GcVector<Entry*> entries_;
  int64_t lastId_ = 0;
  bool running_ = false;
  // Bumped by each Start and Stop, so a thread left from an earlier run ends when it wakes.
  uint64_t generation_ = 0;
};

// A new scheduler in collected memory (its thread keeps it alive while it runs).
CronScheduler* NewCronScheduler(FailureReport report);

}  // namespace zarn
