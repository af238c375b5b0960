#pragma once
// The assertion failures of the process: the assert module notes each one, the test runner
// reads them, so a test function whose assertion failed is counted as failed even when the
// failure was not raised.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zarn {

struct AssertFailures {
  std::atomic<int64_t> count{0};
  std::mutex lock;
  std::string latest;  // the logged text of the latest failure

  void Note(std::string_view text) {
    {
      std::lock_guard<std::mutex> g(lock);
      latest.assign(text);
    }
    count.fetch_add(1, std::memory_order_acq_rel);
  }
  std::string Latest() {
    std::lock_guard<std::mutex> g(lock);
    return latest;
  }
};

inline AssertFailures& ProcessAssertFailures() {
  static AssertFailures f;
  return f;
}

}  // namespace zarn
