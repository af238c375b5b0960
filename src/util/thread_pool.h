#pragma once
// The shared worker pool: up to a fixed number of workers made on demand, a bounded task
// queue, and a submit that waits while the queue is full. Workers are registered with the
// collector, and tasks live in collected memory so values they capture stay alive.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "util/gc.h"

namespace zarn {

class ThreadPool {
 public:
  struct Task {
    virtual void Run() = 0;
  };

  ThreadPool(size_t maxWorkers, size_t maxQueue);

  // Queues f (copied into collected memory) and returns; waits while the queue is full.
  template <class F>
  void Submit(F&& f) {
    struct Impl final : Task {
      explicit Impl(F&& fn) : fn(std::forward<F>(fn)) {}
      void Run() override { fn(); }
      std::decay_t<F> fn;
    };
    SubmitTask(GcNew<Impl>(std::forward<F>(f)));
  }
  void SubmitTask(Task* t);

  size_t Running() const;  // workers that exist
  size_t Waiting() const;  // tasks in the queue
  size_t Cap() const { return maxWorkers_; }

  // Turns a task's escaped exception into the text shown in the panic report. The value
  // subsystem installs one that gives a raised script value's text form.
  static void SetPanicDescriber(std::string (*fn)(std::exception_ptr));

  // A worker that finds no task for this long ends.
  static constexpr std::chrono::seconds kIdleTimeout{5};

  // Stack size of worker threads; script code may run deep on them.
  static constexpr size_t kWorkerStack = 16u << 20;

 private:
  void workerLoop();
  void spawnWorker();

  const size_t maxWorkers_;
  const size_t maxQueue_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  GcDeque<Task*> queue_;
  size_t workers_ = 0;
  size_t idle_ = 0;
};

// The process-wide pool: 1000 workers, 10000 queued tasks.
ThreadPool& DefThreadPool();

// Processors this process may use (at least 1), read once: the library call reads /sys.
unsigned ProcessorCount();

}  // namespace zarn
