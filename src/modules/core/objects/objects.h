#pragma once
// The member `objects` of "core": helpers over plain Objects.
#include "value/native.h"

namespace zarn {

DefaultObject* NewUtilObject();

// The deep copy of `deepClone`: nested plain Objects are cloned, Arrays become arrays over
// the same elements, other values are kept; undefined for a value that is neither.
Value DeepClone(Value v);

}  // namespace zarn
