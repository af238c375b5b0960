#pragma once
// The member `fs` of "core": files, folders and their status.
#include "value/native.h"

namespace zarn {

DefaultObject* NewFs();

}  // namespace zarn
