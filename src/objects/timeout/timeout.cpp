/*
 * Implements the script timers over one table from identifier to task. A one-shot goes to the
 * shared timer queue, a numeric interval gets a Ticker with its own thread, and a text interval is
 * parsed as a cron expression and given its own scheduler. A set call whose identifier is already
 * in the table starts nothing and returns undefined. Clearing looks up the task, stops whichever
 * mechanism it uses and removes the entry, while a one-shot that fires removes its own entry after
 * its callback.
 */
#include "objects/timeout/timeout.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "objects/cron/cron_scheduler.h"
#include "objects/timeout/timer_queue.h"
#include "util/startup.h"
#include "value/convert.h"
#include "value/date.h"
#include "value/error.h"
#include "value/native.h"
#include "value/registry.h"

namespace zarn {

namespace {

constexpr std::string_view kNeedTwo = "至少需要两个参数";
constexpr std::string_view kNeedOne = "至少需要一个参数";
constexpr std::string_view kFirstNotFunction = "第一个参数必须是function";
constexpr std::string_view kFirstNotString = "第一个参数必须是string";
constexpr std::string_view kTimeoutSecond = "第二个参数只支持Number或Date";
constexpr std::string_view kIntervalSecond = "第二个参数只支持Number或String";
constexpr std::string_view kBadTime = "指定的时间已经过去或无效";

constexpr int64_t kNanosPerMilli = 1000000;

// A periodic ticker: its own thread waits for each tick and calls the callback; calls never
// overlap, and ticks that pass while a call runs are dropped but for one.
struct Ticker {
  Value fn;
  Context* ctx;
  int64_t period;  // nanoseconds
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;

  // Wakes a waiting ticker at once. A callback in progress finishes first, and Run then sees the
  // flag at its next wait.
  void Stop() {
    std::lock_guard l(mu);
    stopped = true;
    cv.notify_all();
  }

  void Run() {
    using clock = std::chrono::steady_clock;
    // Ticks are kept as plain nanosecond counts that saturate: a period of many
    // millennia (1e15 ms) must not overflow the clock's arithmetic.
    auto nowNs = [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count(); };
    // Tests before adding, so the sum can't overflow: with t five below INT64_MAX and d = 10 the
    // result is INT64_MAX. d must not be negative.
    auto later = [](int64_t t, int64_t d) { return d > INT64_MAX - t ? INT64_MAX : t + d; };
    int64_t next = later(nowNs(), period);
    for (;;) {
      {
        std::unique_lock l(mu);
        if (next == INT64_MAX) {  // never due: wait for the stop only
          cv.wait(l, [&] { return stopped; });
          return;
        }
        auto at = clock::time_point(std::chrono::nanoseconds(next));
        // The result is that of the predicate: true means stopped, false means the tick is due. A
        // stop wins even when the tick time has already passed.
        if (cv.wait_until(l, at, [&] { return stopped; })) return;
      }
      // Called after mu is released, so the callback can clear its own interval, which takes mu in
      // Stop.
      CallCallback(fn, ctx, FailureReport::Log);
      next = later(next, period);
      int64_t now = nowNs();
      // With period 10, a call begun at tick 10 and ending at 47 finds next = 20; 27 / 10 * 10 =
      // 20 moves it to 40, which fires at once, followed by 50. Ticks 20 and 30 are dropped and
      // the rhythm is kept.
      if (now >= next) next = later(next, ((now - next) / period) * period);  // the latest passed tick fires at once
    }
  }
};

// kind tells which of the three pointers is set; the others stay null.
struct Task {
  enum Kind { OneShot, Interval, Schedule } kind;
  TimerQueue::Timer* timer = nullptr;
  Ticker* ticker = nullptr;
  CronScheduler* cron = nullptr;
};

struct TaskManager {
  std::mutex mu;
  GcHashMap<String*, Task*, StringHash, StringEq> tasks;
};

TaskManager& manager() {
  static TaskManager* m = GcNew<TaskManager>();
  return *m;
}

// The identifier: the third argument when it is a String, else a new UUID.
String* taskId(Args args) {
  if (args.size() > 2 && args[2].IsString()) return args[2].AsString();
  return String::New(NewUuid());
}

// The range is tested before multiplying, so huge values saturate instead of wrapping. 1500 ms
// gives 1500000000 ns, and anything above 9223372036854 ms becomes INT64_MAX.
int64_t millisToNanos(double ms) {
  int64_t whole = TruncInt64(ms);
  if (whole > INT64_MAX / kNanosPerMilli) return INT64_MAX;
  if (whole < INT64_MIN / kNanosPerMilli) return INT64_MIN;
  return whole * kNanosPerMilli;
}

}  // namespace

std::string NewUuid() {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t hi = rng(), lo = rng();
  hi = (hi & ~uint64_t{0xF000}) | 0x4000;                      // version 4
  // Fixing the top two bits of lo makes the 17th digit 8, 9, a or b.
  lo = (lo & ~(uint64_t{0xC} << 60)) | (uint64_t{0x8} << 60);  // variant 10
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 32; i++) {
    uint64_t word = i < 16 ? hi : lo;
    // Takes the digits from the top of each word: i = 0 shifts by 60, i = 15 by 0, and i = 16
    // starts again at 60 in lo.
    int shift = 60 - 4 * (i % 16);
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += kHex[(word >> shift) & 0xF];
  }
  return out;
}

size_t ActiveTasks() {
  TaskManager& m = manager();
  std::lock_guard l(m.mu);
  return m.tasks.size();
}

Value SetTimeout(Args args, Context* ctx) {
  if (args.size() < 2) ThrowSyntaxError(kNeedTwo, ctx);
  TaskManager& m = manager();
  std::lock_guard l(m.mu);
  if (!IsKind(args[0], Kind::Function)) ThrowTypeError(kFirstNotFunction, ctx);
  int64_t delay;
  if (args[1].IsNumber()) {
    delay = millisToNanos(args[1].AsNumber());
  } else if (IsDate(args[1])) {
    const ZonedTime& when = args[1].As<Date>()->Data();
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
    // Seconds times a billion leave the 64-bit range for dates after the year 2262, so the
    // difference is taken in 128 bits and then clamped.
    __int128 target = static_cast<__int128>(when.sec) * 1000000000 + when.nsec;
    __int128 d = target - now;
    delay = d > INT64_MAX ? INT64_MAX : d < INT64_MIN ? INT64_MIN : static_cast<int64_t>(d);
  } else {
    ThrowTypeError(kTimeoutSecond, ctx);
  }
  // Zero, negative delays and dates already past are refused rather than fired at once.
  if (delay <= 0) ThrowTypeError(kBadTime, ctx);
  String* id = taskId(args);
  if (m.tasks.count(id)) return Value::Undefined();
  Task* task = GcNew<Task>();
  task->kind = Task::OneShot;
  Value fn = args[0];
  struct Fire final : ThreadBody {
    Value fn;
    Context* ctx;
    String* id;
    Task* task;
    // The entry goes only after the callback returns, so the identifier stays taken while it runs,
    // unless it is cleared meanwhile.
    void Run() override {
      CallCallback(fn, ctx, FailureReport::Log);
      TaskManager& m = manager();
      std::lock_guard l(m.mu);
      // Only this timer's own entry: the identifier may name a newer task by now.
      auto it = m.tasks.find(id);
      // If the callback clears its own identifier and sets a new timer under it, the entry holds
      // another task and must stay.
      if (it != m.tasks.end() && it->second == task) m.tasks.erase(it);
    }
  };
  Fire* body = GcNew<Fire>();
  body->fn = fn;
  body->ctx = ctx;
  body->id = id;
  body->task = task;
  m.tasks.emplace(id, task);
  // Even if the timer fires at once, its cleanup waits for the table lock held here, so it finds
  // the finished entry. ClearInterval needs the same lock and therefore never sees a null timer.
  task->timer = Timers().Add(delay, body);
  return id;
}

Value SetInterval(Args args, Context* ctx) {
  if (args.size() < 2) ThrowSyntaxError(kNeedTwo, ctx);
  TaskManager& m = manager();
  std::lock_guard l(m.mu);
  if (!IsKind(args[0], Kind::Function)) ThrowTypeError(kFirstNotFunction, ctx);
  String* id = taskId(args);
  if (m.tasks.count(id)) return Value::Undefined();
  Task* task = GcNew<Task>();
  if (args[1].IsNumber()) {
    int64_t period = millisToNanos(args[1].AsNumber());
    if (period <= 0) ThrowTypeError(kBadTime, ctx);
    Ticker* t = GcNew<Ticker>();
    t->fn = args[0];
    t->ctx = ctx;
    t->period = period;
    task->kind = Task::Interval;
    task->ticker = t;
    std::string error;
    // The entry is added only after the thread has started, so a failure leaves the identifier
    // free.
    if (!TryStartThread(NewThreadBody([t] { t->Run(); }), &error)) ThrowError("Error", error, ctx);
    m.tasks.emplace(id, task);
    return id;
  }
  if (args[1].IsString()) {
    CronSchedule schedule;
    std::string error;
    // Parsed before a scheduler exists, so a bad expression throws with nothing started.
    if (!ParseCron(args[1].AsString()->view(), schedule, &error)) ThrowError("Error", error, ctx);
    CronScheduler* s = NewCronScheduler(FailureReport::Cron);
    s->Add(schedule, args[0], ctx);
    s->Start();
    task->kind = Task::Schedule;
    task->cron = s;
    m.tasks.emplace(id, task);
    return id;
  }
  ThrowTypeError(kIntervalSecond, ctx);
}

// Clears all three kinds of task. True means an entry was removed; an unknown identifier gives
// undefined.
Value ClearInterval(Args args, Context* ctx) {
  if (args.empty()) ThrowSyntaxError(kNeedOne, ctx);
  TaskManager& m = manager();
  std::lock_guard l(m.mu);
  if (!args[0].IsString()) ThrowTypeError(kFirstNotString, ctx);
  auto it = m.tasks.find(args[0].AsString());
  if (it == m.tasks.end()) return Value::Undefined();
  Task* task = it->second;
  switch (task->kind) {
    case Task::OneShot:
      // Cancel does nothing to a timer that has already fired; its callback runs on, and only the
      // entry is removed.
      Timers().Cancel(task->timer);
      break;
    case Task::Interval:
      task->ticker->Stop();
      break;
    case Task::Schedule:
      task->cron->Stop();
      break;
  }
  m.tasks.erase(it);
  return Value::Bool(true);
}

ZARN_STARTUP(Globals, 14) {
  // Creates the table before the functions that use it are registered.
  manager();
  RegisterGlobal("setTimeout", NewNativeFunction("setTimeout", SetTimeout));
  RegisterGlobal("setInterval", NewNativeFunction("setInterval", SetInterval));
  RegisterGlobal("clearInterval", NewNativeFunction("clearInterval", ClearInterval));
}

}  // namespace zarn
