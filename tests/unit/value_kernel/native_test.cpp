// The three call modes of native functions and the worker pool's panic text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/thread_pool.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/native.h"
#include "value/protocol.h"

namespace zarn {
namespace {

using namespace std::chrono_literals;

TEST(NativeFunction, AsyncReturnsAtOnceAndRunsOnThePool) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool done = false;
    std::thread::id ran;
    double seen = 0;
  };
  static Shared s;  // outlives the task even if the test fails early
  DefaultFunction* f = NewNativeFunction("slow", [](Args args, Context*) -> Value {
    std::unique_lock l(s.mu);
    s.cv.wait(l, [] { return s.release; });
    s.ran = std::this_thread::get_id();
    s.seen = jsToNumber(Arg(args, 0));
    s.done = true;
    s.cv.notify_all();
    return Value::Number(99);
  });
  Value arg = Value::Number(5);
  // The task waits for `release`, so returning proves the caller did not wait for it.
  Value r = f->Call(CallAsync, Args(&arg, 1), nullptr);
  EXPECT_TRUE(r.IsUndefined());
  {
    std::lock_guard l(s.mu);
    EXPECT_FALSE(s.done);
    s.release = true;
  }
  s.cv.notify_all();
  std::unique_lock l(s.mu);
  ASSERT_TRUE(s.cv.wait_for(l, 10s, [] { return s.done; }));
  EXPECT_NE(s.ran, std::this_thread::get_id());
  EXPECT_EQ(s.seen, 5);
}

TEST(NativeFunction, AsyncUsesTheTaskContext) {
  static std::atomic<Context*> seen{nullptr};
  static std::atomic<bool> done{false};
  static int callerCtx, taskCtx;
  auto saved = Engine().contextForTask;
  Engine().contextForTask = [](Context*) { return reinterpret_cast<Context*>(&taskCtx); };
  DefaultFunction* f = NewNativeFunction("f", [](Args, Context* c) -> Value {
    seen = c;
    done = true;
    return Value::Undefined();
  });
  f->Call(CallAsync, {}, reinterpret_cast<Context*>(&callerCtx));
  Engine().contextForTask = saved;
  for (int i = 0; i < 1000 && !done; i++) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(seen.load(), reinterpret_cast<Context*>(&taskCtx));
}

TEST(NativeFunction, SyncCallsNeverOverlapAndNestOnOneThread) {
  static std::atomic<int> inside{0};
  static std::atomic<int> maxInside{0};
  static std::atomic<int> calls{0};
  static DefaultFunction* self = nullptr;
  self = NewNativeFunction("guarded", [](Args args, Context*) -> Value {
    int now = ++inside;
    int m = maxInside;
    while (now > m && !maxInside.compare_exchange_weak(m, now)) {
    }
    calls++;
    // A sync call from inside its own sync call on the same thread must pass.
    if (jsToNumber(Arg(args, 0)) > 0) {
      Value zero = Value::Number(0);
      self->Call(CallSync, Args(&zero, 1), nullptr);
    }
    std::this_thread::sleep_for(1ms);
    --inside;
    return Value::Undefined();
  });
  auto work = [] {
    Value one = Value::Number(1);
    for (int i = 0; i < 20; i++) self->Call(CallSync, Args(&one, 1), nullptr);
  };
  std::thread a([&] { GcThreadScope g; work(); });
  std::thread b([&] { GcThreadScope g; work(); });
  a.join();
  b.join();
  EXPECT_EQ(calls, 80);
  // The nested call counts once more on the same thread; never two threads inside.
  EXPECT_LE(maxInside, 2);
  EXPECT_EQ(inside, 0);
}

TEST(NativeFunction, SyncReleasesTheLockWhenTheBodyRaises) {
  DefaultFunction* f = NewNativeFunction("raises", [](Args, Context*) -> Value { ThrowError("Error", "boom"); });
  EXPECT_THROW(f->Call(CallSync, {}, nullptr), ScriptException);
  std::atomic<bool> ok{false};
  std::thread t([&] {
    GcThreadScope g;
    try {
      f->Call(CallSync, {}, nullptr);
    } catch (const ScriptException&) {
      ok = true;  // reached the body: the lock was free
    }
  });
  t.join();
  EXPECT_TRUE(ok);
}

TEST(NativeFunction, PlainCallReturnsTheBodyResult) {
  DefaultFunction* f = NewNativeFunction("id", [](Args args, Context*) { return Arg(args, 0); });
  Value v = Value::Number(3);
  EXPECT_EQ(f->Call(CallPlain, Args(&v, 1), nullptr).AsNumber(), 3);
}

TEST(NativeFunction, PanicReportShowsTheRaisedValuesText) {
  testing::internal::CaptureStdout();
  static std::atomic<bool> done{false};
  DefThreadPool().Submit([] {
    done = true;
    ThrowError("TypeError", "in a task");
  });
  for (int i = 0; i < 1000 && !done; i++) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Worker exits from a panic: TypeError : in a task\nStack trace: "), std::string::npos) << out;
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// Two tasks submitted back to back while the first never ends until released: the second
// must get a worker of its own instead of waiting behind the first.
TEST(WorkerPool, ABlockedTaskDoesNotHoldBackTheNext) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    bool secondRan = false;
  };
  static Shared s;
  for (int round = 0; round < 20; round++) {
    {
      std::lock_guard l(s.mu);
      s.release = false;
      s.secondRan = false;
    }
    DefThreadPool().Submit([] {
      std::unique_lock l(s.mu);
      s.cv.wait(l, [] { return s.release; });
    });
    DefThreadPool().Submit([] {
      std::lock_guard l(s.mu);
      s.secondRan = true;
      s.cv.notify_all();
    });
    std::unique_lock l(s.mu);
    bool ran = s.cv.wait_for(l, std::chrono::seconds(10), [] { return s.secondRan; });
    s.release = true;
    s.cv.notify_all();
    ASSERT_TRUE(ran) << "round " << round;
  }
}

}  // namespace
}  // namespace zarn
