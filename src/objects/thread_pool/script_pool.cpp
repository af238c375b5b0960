/*
 * Runs tasks on worker threads that start on demand, and wraps such a pool in a script object
 * whose functions all share it. Submit gives a task to a new worker, puts it in the queue or
 * blocks; each worker then empties the queue and retires after idling, while run does the
 * accounting around a task. The mutex guards the queue, the stop flag and the worker, idle and
 * active counts, and the atomic task counters can be read without it. Once the stop flag is set it
 * stays set.
 */
#include "objects/thread_pool/script_pool.h"

#include <cstdio>
#include <string>

#include "objects/cron/script_thread.h"
#include "util/startup.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/native.h"
#include "value/registry.h"

namespace zarn {

namespace {

constexpr std::string_view kStopped = "worker pool has been stopped and is no longer accepting tasks";

// The pool whose task this thread runs, so a task that waits for its own pool does not wait
// for itself.
thread_local const ScriptPool* t_currentPool = nullptr;

// The stream lock is held across write and flush, so reports from several workers don't mix. The
// unlocked calls are valid only between flockfile and funlockfile.
void writeOut(const std::string& s) {
  std::FILE* out = stdout;
  flockfile(out);
  fwrite_unlocked(s.data(), 1, s.size(), out);
  fflush_unlocked(out);
  funlockfile(out);
}

}  // namespace

std::string WorkerPanicText(std::string_view value, std::string_view stack) {
  std::string s = "Worker exits from a panic: ";
  s += value;
  s += "\nStack trace: ";
  s += stack;
  s += '\n';
  return s;
}

// At least one worker is allowed, or no task could ever be placed. A negative capacity becomes 0,
// which leaves only direct handover to idle workers.
ScriptPool::ScriptPool(int64_t maxWorkers, int64_t capacity)
    : maxWorkers_(maxWorkers <= 0 ? 1 : maxWorkers), capacity_(capacity < 0 ? 0 : capacity) {}

bool ScriptPool::Submit(Task* t) {
  std::unique_lock l(mu_);
  for (;;) {
    if (stopped_) return false;
    int64_t queued = static_cast<int64_t>(queue_.size());
    // A woken worker still counts as idle until it has the lock back, so each queued task is set
    // against one idle worker. With 1 idle and 1 queued, a new worker starts if the maximum
    // allows; with 2 idle and 1 queued, the task goes to the queue.
    if (idle_ <= queued && workers_ < maxWorkers_) {
      // Counted before the lock is released, so other submitters see the place as taken and a
      // drain already waits for this task.
      workers_++;
      active_++;
      submitted_++;
      waiting_++;
      l.unlock();
      ScriptPool* self = this;
      if (!TryStartThread(NewThreadBody([self, t] { self->worker(t); }))) {
        // No thread to be had: the submitter runs the task itself.
        {
          std::lock_guard g(mu_);
          workers_--;
        }
        // run lowers active_ and waiting_ as a worker would, so only workers_ had to be taken back
        // here.
        run(t);
      }
      return true;
    }
    // The second test lets a pool of capacity 0 use the queue for handover: 1 idle and 0 queued
    // accepts the task, 1 idle and 1 queued does not.
    if (queued < capacity_ || idle_ > queued) {
      queue_.push_back(t);
      submitted_++;
      waiting_++;
      work_.notify_one();
      return true;
    }
    room_.wait(l);
  }
}

// Call without mu_ held and with active_ already raised for this task; run lowers it again at the
// end.
void ScriptPool::run(Task* t) {
  waiting_--;
  // Saved because a task can run inside a task of another pool, when Submit falls back to the
  // calling thread.
  const ScriptPool* outer = t_currentPool;
  t_currentPool = this;
  try {
    t->Run();
    successful_++;
  } catch (...) {
    failed_++;
    std::exception_ptr e = std::current_exception();
    writeOut(WorkerPanicText(RaisedValueText(e), RaisedValueStack(e)));
  }
  t_currentPool = outer;
  // The result counters were raised before this, so whoever wakes from a drain reads the final
  // numbers.
  std::lock_guard l(mu_);
  active_--;
  drained_.notify_all();
}

// The first task comes straight from Submit, which already counted it as active. For queued tasks
// the pop and the raise of active_ share one lock hold, so a drain can't find a task in neither
// place.
void ScriptPool::worker(Task* first) {
  if (first) run(first);
  std::unique_lock l(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Task* t = queue_.front();
      queue_.pop_front();
      active_++;
      room_.notify_all();
      l.unlock();
      run(t);
      l.lock();
      continue;
    }
    // Tested only once the queue is empty, so tasks accepted before StopAndWait still run.
    if (stopped_) break;
    idle_++;
    room_.notify_all();  // an idle worker can take a task handed over without a queue
    bool got = work_.wait_for(l, idleTimeout, [&] { return !queue_.empty() || stopped_; });
    idle_--;
    if (got) continue;
    auto now = std::chrono::steady_clock::now();
    // lastRetire_ is shared by the whole pool, so idle workers end one at a time. If three go idle
    // together, one ends after about 5 seconds, and the other two wait again until about 10, when
    // the next one ends.
    if (now - lastRetire_ >= idleTimeout) {
      lastRetire_ = now;
      break;
    }
  }
  workers_--;
  room_.notify_all();  // a submitter may start a worker in this one's place
  drained_.notify_all();
}

// Needs mu_ held. Dropped tasks remain in the submitted count but become neither successful nor
// failed.
void ScriptPool::dropQueuedLocked() {
  waiting_ -= static_cast<int64_t>(queue_.size());
  queue_.clear();
  drained_.notify_all();
}

void ScriptPool::Stop() {
  std::lock_guard l(mu_);
  stopped_ = true;
  dropQueuedLocked();
  work_.notify_all();
  room_.notify_all();
}

void ScriptPool::waitDrained(std::unique_lock<std::mutex>& l, const std::chrono::steady_clock::time_point* deadline) {
  // A task that drains its own pool is itself active and can't end while it waits, so one active
  // task is tolerated then. Called from elsewhere, the count must reach 0.
  int64_t self = t_currentPool == this ? 1 : 0;
  auto done = [&] { return queue_.empty() && active_ <= self; };
  if (deadline) {
    drained_.wait_until(l, *deadline, done);
  } else {
    drained_.wait(l, done);
  }
}

void ScriptPool::StopAndWait() {
  std::unique_lock l(mu_);
  stopped_ = true;
  room_.notify_all();
  work_.notify_all();
  waitDrained(l, nullptr);
}

void ScriptPool::StopAndWaitFor(int64_t millis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis < 0 ? 0 : millis);
  std::unique_lock l(mu_);
  stopped_ = true;
  room_.notify_all();
  work_.notify_all();
  waitDrained(l, &deadline);
  // After a complete drain the queue is already empty; after a timeout this discards the rest,
  // while running tasks go on.
  dropQueuedLocked();
}

int64_t ScriptPool::RunningWorkers() const {
  std::lock_guard l(mu_);
  return workers_;
}

int64_t ScriptPool::IdleWorkers() const {
  std::lock_guard l(mu_);
  return idle_;
}

namespace {

// Holds its own copy of the arguments, since the task can run after the submitting call has
// returned. submit(f, 1, 2) calls f with 1 and 2.
struct ScriptTask final : ScriptPool::Task {
  Value fn;
  GcVector<Value> args;
  Context* ctx = nullptr;
  void Run() override { RunFunction(ctx, fn, Args(args.data(), args.size())); }
};

Value number(int64_t n) { return Value::Number(static_cast<double>(n)); }

template <class F>
void addMember(DefaultObject* o, std::string_view name, F&& f) {
  o->AddProperty(name, NewNativeFunction(name, std::forward<F>(f)));
}

}  // namespace

Value NewThreadPoolObject(Args args, Context* ctx) {
  if (args.size() < 2) ThrowError("Error", kArgError, ctx);
  int64_t maxWorkers = ToInt(args[0], ctx);
  int64_t capacity = ToInt(args[1], ctx);
  ScriptPool* pool = GcNew<ScriptPool>(maxWorkers, capacity);
  DefaultObject* o = NewDefaultObject("threadPool");
  addMember(o, "submit", [pool](Args a, Context* c) -> Value {
    if (a.empty()) return Value::Undefined();
    if (!IsKind(a[0], Kind::Function)) ThrowTypeError(kArgError, c);
    ScriptTask* t = GcNew<ScriptTask>();
    t->fn = a[0];
    t->args.assign(a.begin() + 1, a.end());
    t->ctx = c;
    // Also reached when the pool stops while this call is blocked waiting for room.
    if (!pool->Submit(t)) ThrowError("Error", kStopped, c);
    return Value::Undefined();
  });
  addMember(o, "stop", [pool](Args, Context*) -> Value {
    pool->Stop();
    return Value::Undefined();
  });
  addMember(o, "stopAndWait", [pool](Args, Context*) -> Value {
    pool->StopAndWait();
    return Value::Undefined();
  });
  addMember(o, "stopAndWaitFor", [pool](Args a, Context* c) -> Value {
    if (a.empty()) ThrowError("Error", kArgError, c);
    pool->StopAndWaitFor(ToInt(a[0], c));
    return Value::Undefined();
  });
  addMember(o, "runningWorkers", [pool](Args, Context*) { return number(pool->RunningWorkers()); });
  addMember(o, "idleWorkers", [pool](Args, Context*) { return number(pool->IdleWorkers()); });
  // Workers start only on demand and all of them may retire, so the minimum is fixed at 0.
  addMember(o, "minWorkers", [](Args, Context*) { return number(0); });
  addMember(o, "maxWorkers", [pool](Args, Context*) { return number(pool->MaxWorkers()); });
  addMember(o, "maxCapacity", [pool](Args, Context*) { return number(pool->MaxCapacity()); });
  addMember(o, "submittedTasks", [pool](Args, Context*) { return number(pool->Submitted()); });
  addMember(o, "waitingTasks", [pool](Args, Context*) { return number(pool->Waiting()); });
  addMember(o, "successfulTasks", [pool](Args, Context*) { return number(pool->Successful()); });
  addMember(o, "failedTasks", [pool](Args, Context*) { return number(pool->Failed()); });
  addMember(o, "completedTasks", [pool](Args, Context*) { return number(pool->Completed()); });
  return o;
}

ZARN_STARTUP(Globals, 5) {
  RegisterGlobal("ThreadPool", GcNew<DefaultClass>(Intern("ThreadPool"), NewThreadPoolObject));
}

}  // namespace zarn
