#pragma once
// Entries into the engine that value code needs. Values know nothing of contexts' layout:
// the engine installs these at start-up.
#include <string_view>

#include "util/gc.h"
#include "value/cell.h"
#include "value/src_record.h"

namespace zarn {

class Callback;

struct EngineHooks {
  // Calls a script function in a fresh child context of ctx (plain mode) and returns its
  // result; errors propagate as ScriptException.
  Value (*runFunction)(Context* ctx, Value fn, Args args) = nullptr;
  // Appends the source positions of ctx and its parents (innermost first) and the path of
  // each position's file.
  void (*captureStack)(Context* ctx, GcVector<const Src*>& stack, GcVector<String*>& files) = nullptr;
  // A context a task on another thread may use in place of ctx (a child of ctx's parent
  // chain that the caller's thread does not touch), for `async` calls.
  Context* (*contextForTask)(Context* ctx) = nullptr;
  // Writes one error-level event to the program's logger; `caller` is empty for an event
  // without a caller field. Installed by the logger; until then PrintLog writes to stdout.
  void (*logError)(std::string_view caller, std::string_view message) = nullptr;
  // Prepares a Callback: picks the way its calls take (see Callback).
  void (*prepareCallback)(Callback& cb) = nullptr;
};

EngineHooks& Engine();

// RunFunction through the installed engine; raises "Error" when no engine is installed.
Value RunFunction(Context* ctx, Value fn, Args args);

// A callable value that one native call calls many times (an array method's callback, once
// per element), as RunFunction(ctx, fn, args) would call it each time. What the calls share
// (the callee's kind, the facts of a script function's body) is worked out once, so each
// call goes straight to its walk. Lives in the native's frame for that one call.
class Callback {
 public:
  Callback(Context* ctx, Value fn);
  Value operator()(Args args) const { return run(*this, args); }

  // Set by the engine's prepareCallback (the generic call through RunFunction until then).
  Context* ctx;
  Value fn;
  Value (*run)(const Callback& cb, Args args);
  const void* body = nullptr;  // a script function's list to walk
  uint32_t facts = 0;          // and its facts
  uint32_t params = 0;         // 1 + the count of its plain parameters, bound at once; or 0
  // Room for the one context all calls of a script function whose body keeps nothing walk
  // in turn (the engine's; a call never runs inside another call of the same Callback).
  static constexpr size_t kFrameBytes = 768;
  alignas(16) unsigned char frame[kFrameBytes];
};

}  // namespace zarn
