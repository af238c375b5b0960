#include "objects/timeout/timer_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace zarn {

namespace {

int64_t steadyNow() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TimerQueue& Timers() {
  // Collected memory reachable from this static, so pending bodies stay alive.
  static TimerQueue* q = GcNew<TimerQueue>();
  return *q;
}

TimerQueue::Timer* TimerQueue::Add(int64_t delayNanos, ThreadBody* body) {
  Timer* t = GcNew<Timer>();
  t->body = body;
  int64_t now = steadyNow();
  int64_t deadline = delayNanos > INT64_MAX - now ? INT64_MAX : now + delayNanos;
  bool start = false;
  {
    std::lock_guard l(mu_);
    heap_.push_back(Item{deadline, seq_++, t});
    std::push_heap(heap_.begin(), heap_.end(), later);
    if (!started_) start = started_ = true;
    changed_.notify_all();
  }
  if (start) {
    TimerQueue* self = this;
    std::string error;
    if (!TryStartThread(NewThreadBody([self] { self->loop(); }), &error)) {
      // The next Add tries again; until then the timer waits in the heap.
      std::lock_guard l(mu_);
      started_ = false;
      std::fprintf(stderr, "timers: cannot start the timer thread: %s\n", error.c_str());
    }
  }
  return t;
}

bool TimerQueue::Cancel(Timer* t) {
  int expected = Timer::Pending;
  if (!t->state.compare_exchange_strong(expected, Timer::Cancelled)) return false;
  std::lock_guard l(mu_);
  cancelled_++;
  // Cancelled timers leave the heap lazily; rebuild once they are the majority, so a script
  // that keeps setting and clearing long timers does not grow the heap.
  if (cancelled_ > 64 && cancelled_ * 2 > heap_.size()) dropCancelledLocked();
  changed_.notify_all();
  return true;
}

void TimerQueue::dropCancelledLocked() {
  auto end = std::remove_if(heap_.begin(), heap_.end(),
                            [](const Item& i) { return i.timer->state.load() == Timer::Cancelled; });
  heap_.erase(end, heap_.end());
  std::make_heap(heap_.begin(), heap_.end(), later);
  cancelled_ = 0;
}

size_t TimerQueue::Pending() const {
  std::lock_guard l(mu_);
  size_t n = 0;
  for (const Item& i : heap_) n += i.timer->state.load() == Timer::Pending;
  return n;
}

void TimerQueue::loop() {
  std::unique_lock l(mu_);
  for (;;) {
    if (heap_.empty()) {
      changed_.wait(l);
      continue;
    }
    Item top = heap_.front();
    if (top.timer->state.load() == Timer::Cancelled) {
      std::pop_heap(heap_.begin(), heap_.end(), later);
      heap_.pop_back();
      if (cancelled_) cancelled_--;
      continue;
    }
    int64_t now = steadyNow();
    if (top.deadline > now) {
      // An absolute deadline: wait_for would add the (saturated) delay to the clock again.
      changed_.wait_until(l, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(top.deadline)));
      continue;
    }
    std::pop_heap(heap_.begin(), heap_.end(), later);
    heap_.pop_back();
    int expected = Timer::Pending;
    if (top.timer->state.compare_exchange_strong(expected, Timer::Fired)) {
      l.unlock();
      StartThread(top.timer->body);
      l.lock();
    } else if (cancelled_) {
      cancelled_--;
    }
  }
}

}  // namespace zarn
