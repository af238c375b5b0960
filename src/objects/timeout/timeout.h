#pragma once
// The timer globals `setTimeout`, `setInterval` and `clearInterval` over one task table:
// an identifier names a one-shot timer, a periodic ticker or a cron schedule alike. One lock
// guards the table for the whole of each call; callbacks never run under it.
#include <string>

#include "value/cell.h"

namespace zarn {

Value SetTimeout(Args args, Context* ctx);
Value SetInterval(Args args, Context* ctx);
Value ClearInterval(Args args, Context* ctx);

// A random version-4 UUID: 36 lower-case characters, 8-4-4-4-12.
std::string NewUuid();
// Tasks in the table (tests).
size_t ActiveTasks();

}  // namespace zarn
