#include "log/exit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace zarn {

namespace {

std::mutex& flushersMu() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::vector<void (*)()>& flushers() {
  static auto* v = new std::vector<void (*)()>;
  return *v;
}

std::atomic<bool> g_exiting{false};
thread_local bool t_exiting = false;

}  // namespace

void OnProcessExit(void (*fn)()) {
  std::lock_guard l(flushersMu());
  flushers().push_back(fn);
}

void ExitProcess(int status) {
  if (t_exiting) _exit(status);  // a flusher that ends the process again
  t_exiting = true;
  if (g_exiting.exchange(true)) {
    // Another thread is already flushing and ending the process: wait for it.
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::vector<void (*)()> fns;
  {
    std::lock_guard l(flushersMu());
    fns = flushers();
  }
  for (auto fn : fns) fn();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace zarn
