/*
 * Keeps a list of entries with their next firing times and runs one loop thread that sleeps until
 * the earliest of them. The mutex guards the entries, the running flag and the generation number,
 * and changes to the list or a stop wake the loop through the condition variable so that it looks
 * again. Start gives its loop a generation number, and the loop ends once that number is no longer
 * current. Callbacks run on threads of their own, started while the mutex is free.
 */
#include "objects/cron/cron_scheduler.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace zarn {

namespace {

int64_t nowSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

CronScheduler* NewCronScheduler(FailureReport report) { return GcNew<CronScheduler>(report); }

int64_t CronScheduler::Add(const CronSchedule& schedule, Value fn, Context* ctx) {
  Entry* e = GcNew<Entry>(Entry{0, schedule, fn, ctx, CronSchedule::kNever});
  std::lock_guard l(mu_);
  e->id = ++lastId_;
  // While stopped the entry keeps kNever, and Start computes the real time.
  if (running_) e->next = e->schedule.Next(nowSeconds());
  entries_.push_back(e);
  changed_.notify_all();
  return e->id;
}

void CronScheduler::Remove(int64_t id) {
  std::lock_guard l(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if ((*it)->id == id) {
      entries_.erase(it);
      changed_.notify_all();
      return;
    }
  }
}

void CronScheduler::Start() {
  uint64_t gen;
  {
    std::lock_guard l(mu_);
    if (running_) return;
    running_ = true;
    gen = ++generation_;
    int64_t now = nowSeconds();
    // Computed afresh from the current time, so instants that passed while the scheduler was
    // stopped are not made up.
    for (Entry* e : entries_) e->next = e->schedule.Next(now);
  }
  CronScheduler* self = this;
  std::string error;
  if (!TryStartThread(NewThreadBody([self, gen] { self->loop(gen); }), &error)) {
    std::lock_guard l(mu_);
    // The lock was released in between, so a Stop and another Start may have happened; the flag is
    // cleared only if it still belongs to this start.
    if (generation_ == gen) running_ = false;
    std::fprintf(stderr, "cron: cannot start the scheduler thread: %s\n", error.c_str());
  }
}

void CronScheduler::Stop() {
  std::lock_guard l(mu_);
  if (!running_) return;
  running_ = false;
  ++generation_;
  changed_.notify_all();
}

bool CronScheduler::Running() const {
  std::lock_guard l(mu_);
  return running_;
}

size_t CronScheduler::Size() const {
  std::lock_guard l(mu_);
  return entries_.size();
}

void CronScheduler::loop(uint64_t gen) {
  struct Due {
    Value fn;
    Context* ctx;
  };
  GcVector<Due> due;
  std::unique_lock l(mu_);
  while (running_ && generation_ == gen) {
    int64_t now = nowSeconds();
    due.clear();
    int64_t earliest = CronSchedule::kNever;
    for (Entry* e : entries_) {
      if (e->next != CronSchedule::kNever && e->next <= now) {
        due.push_back(Due{e->fn, e->ctx});
        // Counted from now rather than from the old next, so a loop that wakes late fires an entry
        // once, however many instants it missed.
        e->next = e->schedule.Next(now);
      }
      if (e->next != CronSchedule::kNever && (earliest == CronSchedule::kNever || e->next < earliest)) {
        earliest = e->next;
      }
    }
    if (!due.empty()) {
      // Threads start outside the lock so Add, Remove and Stop never wait for them.
      l.unlock();
      FailureReport report = report_;
      for (const Due& d : due) {
        Value fn = d.fn;
        Context* ctx = d.ctx;
        StartThread([fn, ctx, report] { CallCallback(fn, ctx, report); });
      }
      l.lock();
      // Entries and flags may have changed while the lock was free, so everything is examined
      // again before sleeping.
      continue;
    }
    if (earliest == CronSchedule::kNever) {
      changed_.wait(l);
    } else {
      // Waking early is harmless, since the loop compares times again.
      changed_.wait_until(l, std::chrono::system_clock::time_point(std::chrono::seconds(earliest)));
    }
  }
}

}  // namespace zarn
