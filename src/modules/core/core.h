#pragma once
// The native module "core".
#include "value/src_record.h"

namespace zarn {

// Builds the module record: every registered member, made once, exported as a constant in
// the fixed member order. Start-up registers the result under "core".
Module* NewCoreModule();

}  // namespace zarn
