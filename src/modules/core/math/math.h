#pragma once
// The member `math` of "core": mathematical constants and functions on 64-bit floats.
#include "value/native.h"

namespace zarn {

DefaultObject* NewUtilMath();

// The process-wide generator behind `random`: uniform in [0, 1).
double MathRandom();

}  // namespace zarn
