#pragma once
// The native module "kafka": a synchronous `Producer` and a `Consumer` whose `onMessages`
// reads one partition from its newest offset on a thread of its own.
#include "value/src_record.h"

namespace zarn {

Module* NewKafkaModule();

}  // namespace zarn
