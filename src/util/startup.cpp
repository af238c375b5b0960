/*
 * Collects steps that static objects register, then runs them once in sorted order. RunStartup
 * sorts a copy of the shared list and keeps a flag raised for StartupRunning while the functions
 * run.
 */
#include "util/startup.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

namespace zarn {
namespace {
struct Entry {
  int stage;
  int order;
  int seq;
  void (*fn)();
};
// Function-local, so a registration made during another file's static initialisation finds the
// list already built.
std::vector<Entry>& steps() {
  static std::vector<Entry> s;
  return s;
}
std::atomic<bool> gRunning{false};
}  // namespace

StartupStep::StartupStep(StartupStage stage, int order, void (*fn)()) {
  auto& s = steps();
  s.push_back({static_cast<int>(stage), order, static_cast<int>(s.size()), fn});
}

void RunStartup() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto s = steps();
    std::sort(s.begin(), s.end(), [](const Entry& a, const Entry& b) {
      return std::tie(a.stage, a.order, a.seq) < std::tie(b.stage, b.order, b.seq);
    });
    gRunning.store(true, std::memory_order_relaxed);
    try {
      for (auto& e : s) e.fn();
    } catch (...) {
      gRunning.store(false, std::memory_order_relaxed);
      // Leaving by exception keeps once unset, so a later call starts again from the first step.
      throw;
    }
    gRunning.store(false, std::memory_order_release);
  });
}

bool StartupRunning() { return gRunning.load(std::memory_order_acquire); }

}  // namespace zarn
