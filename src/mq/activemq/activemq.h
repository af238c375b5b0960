#pragma once
// The native module "activemq": `open(options)` dials a STOMP broker; connections send
// messages and subscribe with a callback that runs on a thread per subscription.
#include "value/src_record.h"

namespace zarn {

Module* NewActivemqModule();

}  // namespace zarn
