// The one-shot timer queue, the cron scheduler and the script worker pool, driven by
// native callbacks. Only the order of events is asserted, never a duration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "objects/cron/cron_scheduler.h"
#include "objects/thread_pool/script_pool.h"
#include "objects/timeout/timeout.h"
#include "objects/timeout/timer_queue.h"
#include "value/error.h"
#include "value/native.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

// Polls until pred holds or a generous limit passes.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
  // The clock is read only after pred has failed, so pred runs at least once whatever the limit.
  // steady_clock keeps the limit unaffected by changes to the system time.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Callbacks append from their own threads while the test reads. Get copies the vector under the
// lock, so the caller can inspect its copy while others go on adding.
struct Recorder {
  std::mutex mu;
  std::vector<int> order;
  void Add(int v) {
    std::lock_guard l(mu);
    order.push_back(v);
  }
  std::vector<int> Get() {
    std::lock_guard l(mu);
    return order;
  }
};

template <class F>
ThreadBody* body(F f) {
  // The callable is copied into the object, so values it captured live as long as the object does.
  // Whatever it captured by reference or pointer must outlast the run.
  struct Impl final : ThreadBody {
    explicit Impl(F fn) : fn(fn) {}
    void Run() override { fn(); }
    F fn;
  };
  return GcNew<Impl>(f);
}

TEST(TimerQueue, FiresInDeadlineOrder) {
  auto* q = GcNew<TimerQueue>();
  auto* rec = new Recorder();
  const int delaysMs[] = {90, 30, 60, 10, 30};
  for (int i = 0; i < 5; i++) {
    int d = delaysMs[i];
    // The tag holds both delay and position, which tells the two 30 ms timers apart (301 and 304).
    // The shortest delay gives 10 * 10 + 3 = 103 and the longest 90 * 10 + 0 = 900.
    int tag = d * 10 + i;
    q->Add(int64_t{d} * 1000000, body([rec, tag] { rec->Add(tag); }));
  }
  ASSERT_TRUE(eventually([&] { return rec->Get().size() == 5; }));
  // Equal deadlines keep the order they were added in; each body runs on its own thread,
  // so only distinct deadlines far apart are compared strictly.
  std::vector<int> got = rec->Get();
  EXPECT_EQ(got.front(), 103);
  EXPECT_EQ(got.back(), 900);
  EXPECT_EQ(q->Pending(), 0u);
}

TEST(TimerQueue, CancelledTimerNeverRuns) {
  auto* q = GcNew<TimerQueue>();
  auto* rec = new Recorder();
  TimerQueue::Timer* a = q->Add(40 * 1000000, body([rec] { rec->Add(1); }));
  TimerQueue::Timer* b = q->Add(20 * 1000000, body([rec] { rec->Add(2); }));
  TimerQueue::Timer* c = q->Add(60 * 1000000, body([rec] { rec->Add(3); }));
  EXPECT_TRUE(q->Cancel(a));
  EXPECT_FALSE(q->Cancel(a));
  // The cancelled timer was due at 40 ms, between the other two. Once the 60 ms timer has recorded
  // its value, the cancelled one's deadline has passed too, so its absence means something.
  ASSERT_TRUE(eventually([&] { return rec->Get().size() == 2; }));
  EXPECT_EQ(rec->Get(), (std::vector<int>{2, 3}));
  EXPECT_FALSE(q->Cancel(b));  // already fired
  EXPECT_FALSE(q->Cancel(c));
}

TEST(TimerQueue, ManyCancelledTimersLeaveTheHeap) {
  auto* q = GcNew<TimerQueue>();
  for (int i = 0; i < 1000; i++) {
    // One hour in nanoseconds is 3.6e12, too large for a 32-bit int, hence the cast before
    // multiplying. With so long a delay no timer fires during the test, so an empty queue can only
    // come from Cancel.
    TimerQueue::Timer* t = q->Add(int64_t{3600} * 1000000000, body([] {}));
    ASSERT_TRUE(q->Cancel(t));
  }
  EXPECT_EQ(q->Pending(), 0u);
}

TEST(TimerQueue, AddAndCancelFromManyThreads) {
  auto* q = GcNew<TimerQueue>();
  std::atomic<int> fired{0}, kept{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      GcThreadScope gc;
      for (int i = 0; i < 200; i++) {
        // Delays of 1 to 5 ms make cancelling race with firing. Of the 1600 timers, the 800 with
        // an odd i + t are kept and must fire. The others are cancelled if possible, but one whose
        // Cancel returns false may fire as well, so the total can lie anywhere from 800 to 1600.
        TimerQueue::Timer* timer = q->Add((i % 5 + 1) * 1000000, body([&fired] { fired++; }));
        if ((i + t) % 2 == 0 && !q->Cancel(timer)) continue;
        if ((i + t) % 2 != 0) kept++;
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(eventually([&] { return q->Pending() == 0 && fired.load() >= kept.load(); }));
  EXPECT_LE(fired.load(), 1600);
}

TEST(Uuid, VersionFourForm) {
  std::string a = NewUuid(), b = NewUuid();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  for (size_t i = 0; i < a.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-');
    } else {
      EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f')) << a;
    }
  }
  // Index 14 is the version digit. Index 19 carries the variant, whose two top bits are 10, which
  // leaves only 8, 9, a and b.
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
}

// The function keeps only the pointer, so the counter must outlive every firing that may still be
// under way.
Value counter(std::atomic<int>* n) {
  return NewNativeFunction("tick", [n](Args, Context*) -> Value {
    (*n)++;
    return Value::Undefined();
  });
}

TEST(CronScheduler, IdentifiersCountUpAndAreNotReused) {
  CronScheduler* s = NewCronScheduler(FailureReport::Log);
  CronSchedule every;
  ASSERT_TRUE(ParseCron("* * * * * *", every, nullptr));
  std::atomic<int> n{0};
  EXPECT_EQ(s->Add(every, counter(&n), nullptr), 1);
  EXPECT_EQ(s->Add(every, counter(&n), nullptr), 2);
  // Removing the unknown identifier 42 has no effect. The next Add returns 3 although 1 is free
  // again, and entries 2 and 3 make up the size.
  s->Remove(1);
  s->Remove(42);
  EXPECT_EQ(s->Add(every, counter(&n), nullptr), 3);
  EXPECT_EQ(s->Size(), 2u);
  EXPECT_FALSE(s->Running());
}

TEST(CronScheduler, FiresOnlyWhileRunning) {
  CronScheduler* s = NewCronScheduler(FailureReport::Log);
  CronSchedule every;
  ASSERT_TRUE(ParseCron("* * * * * *", every, nullptr));
  std::atomic<int> before{0}, after{0};
  s->Add(every, counter(&before), nullptr);
  s->Start();
  s->Start();  // no second thread
  ASSERT_TRUE(eventually([&] { return before.load() >= 1; }));
  // An entry added while running fires without another start.
  s->Add(every, counter(&after), nullptr);
  ASSERT_TRUE(eventually([&] { return after.load() >= 1; }));
  s->Stop();
  EXPECT_FALSE(s->Running());
  std::this_thread::sleep_for(50ms);  // a firing thread started before Stop may still count
  int frozen = before.load();
  // The schedule is due every second, so a pause of 1200 ms would contain at least one firing if
  // the scheduler were still running.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(before.load(), frozen);
  // Started again, it fires again.
  s->Start();
  // Stopping and starting leave the counter as it was, so only a value above `frozen` shows a new
  // firing.
  ASSERT_TRUE(eventually([&] { return before.load() > frozen; }));
  s->Stop();
  // A firing thread started before Stop may still touch the counters on this frame.
  std::this_thread::sleep_for(50ms);
}

TEST(CronScheduler, ARaisingJobDoesNotStopTheSchedule) {
  CronScheduler* s = NewCronScheduler(FailureReport::Cron);
  CronSchedule every;
  ASSERT_TRUE(ParseCron("* * * * * *", every, nullptr));
  std::atomic<int> n{0};
  s->Add(every, NewNativeFunction("boom", [&n](Args, Context*) -> Value {
           // Counting comes before the throw, so a raising run is still counted. Reaching 2 then
           // shows that the schedule went on after the first failure.
           n++;
           ThrowError("Error", "boom");
         }),
         nullptr);
  s->Start();
  ASSERT_TRUE(eventually([&] { return n.load() >= 2; }));
  s->Stop();
}

TEST(CronPanicLine, Form) {
  EXPECT_EQ(CronPanicLine("2024/01/02 03:04:05", "Error : boom", "a.zjs:3:5 x\n"),
            "cron: 2024/01/02 03:04:05 panic, error=Error : boom, stack=a.zjs:3:5 x\n");
  std::string big(100000, 'x');
  // The 100000-character stack has to be cut: the whole line may be at most 65536 + 64 = 65600
  // bytes.
  EXPECT_LE(CronPanicLine("t", "e", big).size(), 64u * 1024 + 64);
}

// A native task for the pool.
template <class F>
ScriptPool::Task* task(F f) {
  // Run lets an exception from the callable pass out to the pool, which is what makes a throwing
  // task count as failed.
  struct Impl final : ScriptPool::Task {
    explicit Impl(F fn) : fn(fn) {}
    void Run() override { fn(); }
    F fn;
  };
  return GcNew<Impl>(f);
}

// A gate that opens once and stays open, so a thread that calls Wait after Open passes straight
// through. The predicate also covers spurious wake-ups and an Open that came before the wait
// began. Tests use it to hold a worker inside a task until they have checked the pool's state.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return open; });
  }
};

TEST(ScriptPool, Settings) {
  // Values out of range are raised to the lowest usable ones: 0 workers becomes 1 and a capacity
  // of -5 becomes 0.
  auto* a = GcNew<ScriptPool>(0, -5);
  EXPECT_EQ(a->MaxWorkers(), 1);
  EXPECT_EQ(a->MaxCapacity(), 0);
  auto* b = GcNew<ScriptPool>(4, 16);
  EXPECT_EQ(b->MaxWorkers(), 4);
  EXPECT_EQ(b->MaxCapacity(), 16);
  EXPECT_EQ(b->RunningWorkers(), 0);  // no worker before the first task
}

TEST(ScriptPool, CountsSuccessesAndFailures) {
  auto* p = GcNew<ScriptPool>(2, 10);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; i++) ASSERT_TRUE(p->Submit(task([] { ThrowError("Error", "task failed"); })));
  for (int i = 0; i < 4; i++) ASSERT_TRUE(p->Submit(task([&ran] { ran++; })));
  // StopAndWait lets the queued tasks run before it returns, so the counters are final here: 3
  // failed and 4 successful make 7 completed. Afterwards Submit refuses new work by returning
  // false.
  p->StopAndWait();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(p->Submitted(), 7);
  EXPECT_EQ(p->Failed(), 3);
  EXPECT_EQ(p->Successful(), 4);
  EXPECT_EQ(p->Completed(), 7);
  EXPECT_EQ(p->Waiting(), 0);
  EXPECT_FALSE(p->Submit(task([] {})));
}

TEST(ScriptPool, NeverMoreWorkersThanTheMaximum) {
  auto* p = GcNew<ScriptPool>(3, 100);
  std::atomic<int> now{0}, peak{0};
  for (int i = 0; i < 40; i++) {
    p->Submit(task([&] {
      int n = ++now;
      int prev = peak.load();
      // Raises the peak to n without a lock. When another thread changes it first, the failed
      // exchange loads the current value into prev, and the loop ends once that value is n or
      // more.
      while (n > prev && !peak.compare_exchange_weak(prev, n)) {
      }
      std::this_thread::sleep_for(1ms);
      now--;
    }));
  }
  p->StopAndWait();
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(p->RunningWorkers(), 3);
  EXPECT_EQ(p->Completed(), 40);
}

TEST(ScriptPool, WithoutCapacityASubmitWaitsForAWorker) {
  auto* p = GcNew<ScriptPool>(1, 0);
  auto* latch = new Latch();
  ASSERT_TRUE(p->Submit(task([latch] { latch->Wait(); })));
  std::atomic<bool> second{false};
  std::thread submitter([&] {
    GcThreadScope gc;
    p->Submit(task([] {}));
    // Set only after Submit has returned, so while the flag is false the submitter has not got
    // past the call.
    second = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second.load());  // the only worker is busy and there is no queue
  latch->Open();
  submitter.join();
  EXPECT_TRUE(second.load());
  p->StopAndWait();
  EXPECT_EQ(p->Successful(), 2);
}

TEST(ScriptPool, StopDropsQueuedTasks) {
  auto* p = GcNew<ScriptPool>(1, 10);
  auto* latch = new Latch();
  std::atomic<int> ran{0};
  p->Submit(task([latch, &ran] {
    latch->Wait();
    ran++;
  }));
  for (int i = 0; i < 3; i++) p->Submit(task([&ran] { ran++; }));
  // Three waiting out of four submitted means the worker has already taken the first task.
  // Stopping earlier could drop that one as well, and nothing would then complete.
  ASSERT_TRUE(eventually([&] { return p->Waiting() == 3; }));
  p->Stop();
  EXPECT_EQ(p->Waiting(), 0);
  EXPECT_FALSE(p->Submit(task([] {})));
  latch->Open();
  ASSERT_TRUE(eventually([&] { return p->Completed() == 1; }));
  EXPECT_EQ(ran.load(), 1);
}

TEST(ScriptPool, StopAndWaitForReturnsWhileATaskRuns) {
  auto* p = GcNew<ScriptPool>(1, 10);
  auto* latch = new Latch();
  std::atomic<bool> finished{false};
  p->Submit(task([latch, &finished] {
    latch->Wait();
    finished = true;
  }));
  p->Submit(task([] {}));
  // The latch is still closed, so the first task cannot end and the call can return only through
  // its limit.
  p->StopAndWaitFor(10);
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(p->Waiting(), 0);  // the queued task was dropped at the limit
  latch->Open();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
  ASSERT_TRUE(eventually([&] { return p->Completed() == 1; }));
}

TEST(ScriptPool, ATaskMayWaitForItsOwnPool) {
  auto* p = GcNew<ScriptPool>(2, 10);
  std::atomic<bool> returned{false};
  p->Submit(task([p, &returned] {
    // The calling task is itself unfinished here, so a wait that included it would never end.
    p->StopAndWait();
    returned = true;
  }));
  ASSERT_TRUE(eventually([&] { return returned.load(); }));
}

TEST(ScriptPool, IdleWorkersRetire) {
  auto* p = GcNew<ScriptPool>(4, 10);
  // Set before the first Submit, while the pool has no workers yet, so all of them start with the
  // short timeout.
  p->idleTimeout = 20ms;
  auto* latch = new Latch();
  // Each task blocks its worker, so four tasks need four workers at the same time. Opening the
  // latch then leaves them all idle together.
  for (int i = 0; i < 4; i++) p->Submit(task([latch] { latch->Wait(); }));
  ASSERT_TRUE(eventually([&] { return p->RunningWorkers() == 4; }));
  latch->Open();
  ASSERT_TRUE(eventually([&] { return p->RunningWorkers() == 0; }));
  EXPECT_EQ(p->IdleWorkers(), 0);
  // A new task starts a worker again.
  std::atomic<int> ran{0};
  p->Submit(task([&ran] { ran++; }));
  p->StopAndWait();
  EXPECT_EQ(ran.load(), 1);
}

TEST(ScriptPool, PanicText) {
  // The stack text brings its own line end and the form adds another, so the result closes with an
  // empty line.
  EXPECT_EQ(WorkerPanicText("Error : x", "a.zjs:1:1 f\n"),
            "Worker exits from a panic: Error : x\nStack trace: a.zjs:1:1 f\n\n");
}

}  // namespace
}  // namespace zarn
