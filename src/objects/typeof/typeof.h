#pragma once
// The global function `typeOf`: the type report of a value as a plain object with the
// members type (code 1 to 11), typeString, name and native, in that order.
#include "value/cell.h"

namespace zarn {

// The report of the first argument; undefined without one.
Value TypeOfValue(Args args, Context* ctx);

}  // namespace zarn
