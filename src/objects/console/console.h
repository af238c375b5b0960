#pragma once
// The global `console`: an object named "console" whose one member `log` writes the
// console forms of its arguments, separated by single spaces, as one line.
#include <string>
#include <string_view>

#include "value/cell.h"

namespace zarn {

// The line `log` writes for these arguments: their console forms joined by one space and a
// line feed (a line feed alone for no arguments).
std::string ConsoleLine(Args args, Context* ctx);
// Writes a whole line to standard output in one locked write and flushes it, so lines from
// concurrent threads never mix and appear when written.
void WriteConsoleLine(std::string_view line);

}  // namespace zarn
