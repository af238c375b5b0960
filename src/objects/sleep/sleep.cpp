#include "objects/sleep/sleep.h"

#include <chrono>
#include <thread>

#include "util/startup.h"
#include "value/convert.h"
#include "value/native.h"
#include "value/registry.h"

namespace zarn {

Value Sleep(Args args, Context* ctx) {
  int64_t ms = args.empty() ? 0 : ToInt(args[0], ctx);
  if (ms <= 0) {
    // Other threads (timers, servers, an exit call) decide when the process ends.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Value::Undefined();
}

ZARN_STARTUP(Globals, 11) { RegisterGlobal("sleep", NewNativeFunction("sleep", Sleep)); }

}  // namespace zarn
