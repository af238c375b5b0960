#pragma once
// The global function `sleep`: pauses the calling thread for a number of milliseconds, or,
// without one (or with zero or less), for good: how a script keeps its process alive for
// timers, schedules, pools and servers.
#include "value/cell.h"

namespace zarn {

Value Sleep(Args args, Context* ctx);

}  // namespace zarn
