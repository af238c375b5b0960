#pragma once
// The native module "rocketmq": `Producer` (synchronous, one-way, asynchronous sends and
// request-reply) and `PushConsumer` (subscriptions whose callbacks answer consume codes).
#include "value/src_record.h"

namespace zarn {

Module* NewRocketmqModule();

}  // namespace zarn
