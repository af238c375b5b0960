#pragma once
// The native module "rabbitmq": `open(url)` gives a connection, connections give channels,
// channels declare, bind, publish and consume (callbacks on a thread per consumer).
#include "value/src_record.h"

namespace zarn {

Module* NewRabbitmqModule();

}  // namespace zarn
