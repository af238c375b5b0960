#pragma once
// The native module "kafka": a synchronous `Producer` and a `Consumer` whose `onMessages`
// reads one partition from its newest offset on a thread of its own.
#include <string>

#include "value/src_record.h"

namespace zarn {

Module* NewKafkaModule();

namespace kafka {
// Opens librdkafka ahead of its first call: the loader's message when it cannot, else "".
std::string OpenClientLibrary();
}  // namespace kafka

}  // namespace zarn
