/*
 * Keeps the process-wide table of engine entries, built on first use, and sends script calls
 * through it; a Callback starts on RunFunction until prepareCallback changes it.
 */
#include "value/hooks.h"

#include "value/error.h"

namespace zarn {
EngineHooks& Engine() {
  static EngineHooks h;
  return h;
}
Value RunFunction(Context* ctx, Value fn, Args args) {
  if (!Engine().runFunction) ThrowError("Error", "no script engine", ctx);
  return Engine().runFunction(ctx, fn, args);
}
Callback::Callback(Context* c, Value f)
    : ctx(c), fn(f), run([](const Callback& cb, Args args) { return RunFunction(cb.ctx, cb.fn, args); }) {
  if (Engine().prepareCallback) Engine().prepareCallback(*this);
}
}  // namespace zarn
