#pragma once
// One-shot timers: a single waiting thread keeps every pending timer in a deadline heap and,
// when one expires, starts its body on a thread of its own. Timers may be added and
// cancelled from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "objects/cron/script_thread.h"
#include "util/gc.h"

namespace zarn {

class TimerQueue {
 public:
  struct Timer {
    enum State : int { Pending = 0, Cancelled = 1, Fired = 2 };
    std::atomic<int> state{Pending};
    ThreadBody* body = nullptr;
  };

  // Schedules body to start `delayNanos` from now (a steady clock, so changes of the wall
  // clock move nothing); the timer's handle.
  Timer* Add(int64_t delayNanos, ThreadBody* body);
  // True when the timer was still pending: its body never runs. False once it has fired
  // (a body that already started runs on) or was cancelled before.
  bool Cancel(Timer* t);
  // Timers that have neither fired nor been cancelled.
  size_t Pending() const;

 private:
  struct Item {
    int64_t deadline;  // steady-clock nanoseconds
    uint64_t seq;      // equal deadlines fire in the order they were added
    Timer* timer;
  };
  static bool later(const Item& a, const Item& b) {
    return a.deadline != b.deadline ? a.deadline > b.deadline : a.seq > b.seq;
  }
  void loop();
  void dropCancelledLocked();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  GcVector<Item> heap_;
  uint64_t seq_ = 0;
  size_t cancelled_ = 0;  // cancelled timers still in the heap
  bool started_ = false;
};

// The process's one-shot timer queue.
TimerQueue& Timers();

}  // namespace zarn
