#include "util/thread_pool.h"

#include <execinfo.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace zarn {
namespace {
std::string (*g_describePanic)(std::exception_ptr) = nullptr;

std::string describe(std::exception_ptr e) {
  if (g_describePanic) return g_describePanic(e);
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string nativeBacktrace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; i++) {
    out += names ? names[i] : "?";
    out += "\n";
  }
  std::free(names);
  return out;
}
}  // namespace

void ThreadPool::SetPanicDescriber(std::string (*fn)(std::exception_ptr)) { g_describePanic = fn; }

ThreadPool::ThreadPool(size_t maxWorkers, size_t maxQueue)
    : maxWorkers_(maxWorkers), maxQueue_(maxQueue) {}

void ThreadPool::SubmitTask(Task* t) {
  std::unique_lock l(mu_);
  notFull_.wait(l, [&] { return queue_.size() < maxQueue_; });
  queue_.push_back(t);
  // Each idle worker takes one queued task; more tasks than idle workers need a new worker,
  // or a task could wait behind one that never ends (a server loop started with `async`).
  if (queue_.size() > idle_ && workers_ < maxWorkers_) {
    workers_++;
    l.unlock();
    spawnWorker();
    return;
  }
  notEmpty_.notify_one();
}

void ThreadPool::spawnWorker() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  // GC_pthread_create (through the redirect in gc.h) registers the thread with the collector.
  int rc = GC_pthread_create(
      &tid, &attr,
      [](void* self) -> void* {
        static_cast<ThreadPool*>(self)->workerLoop();
        return nullptr;
      },
      this);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::lock_guard l(mu_);
    workers_--;
    if (workers_ == 0) {
      // No worker could be made: run queued tasks on whichever thread submits next.
      std::fprintf(stderr, "worker pool: cannot create a thread (%d)\n", rc);
    }
  }
}

void ThreadPool::workerLoop() {
  for (;;) {
    Task* t;
    {
      std::unique_lock l(mu_);
      idle_++;
      bool got = notEmpty_.wait_for(l, kIdleTimeout, [&] { return !queue_.empty(); });
      idle_--;
      if (!got) {
        // Idle too long: end this worker. Decided under the lock, so a submit either sees
        // this worker idle (and it takes the task) or already gone (and starts another).
        workers_--;
        return;
      }
      t = queue_.front();
      queue_.pop_front();
      notFull_.notify_one();
    }
    try {
      t->Run();
    } catch (...) {
      std::string msg = describe(std::current_exception());
      std::string trace = nativeBacktrace();
      std::printf("Worker exits from a panic: %s\nStack trace: %s\n", msg.c_str(), trace.c_str());
      std::fflush(stdout);
    }
  }
}

size_t ThreadPool::Running() const {
  std::lock_guard l(mu_);
  return workers_;
}

size_t ThreadPool::Waiting() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

unsigned ProcessorCount() {
  static const unsigned n = [] {
    unsigned c = std::thread::hardware_concurrency();
    return c ? c : 1u;
  }();
  return n;
}

ThreadPool& DefThreadPool() {
  // Collected memory, reachable from this static, so queued tasks stay visible to the collector.
  static ThreadPool* pool = GcNew<ThreadPool>(1000, 10000);
  return *pool;
}

}  // namespace zarn
