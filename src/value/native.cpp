// The native object, class and function, and the three call modes of native functions.
#include "value/native.h"

#include <exception>
#include <mutex>

#include "util/startup.h"
#include "util/thread_pool.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/protocol.h"

namespace zarn {

Value DefaultFunction::Call(int state, Args args, Context* ctx) {
  if (state == CallAsync) {
    // The task gets a context of its own: the caller's context keeps running on this
    // thread and must not be shared with the worker.
    Context* taskCtx = ctx && Engine().contextForTask ? Engine().contextForTask(ctx) : nullptr;
    GcVector<Value> copied(args.begin(), args.end());
    DefaultFunction* self = this;
    DefThreadPool().Submit([self, copied = std::move(copied), taskCtx] {
      self->Invoke(Args(copied.data(), copied.size()), taskCtx);
    });
    return Value::Undefined();
  }
  if (state == CallSync) {
    std::lock_guard<std::recursive_mutex> hold(lock_.Get());  // released when the body raises too
    return Invoke(args, ctx);
  }
  return Invoke(args, ctx);
}

std::string DefaultFunction::Print(Context*) { return printFunction(this); }
std::string DefaultClass::Print(Context*) { return printClass(this); }

DefaultObject* NewDefaultObject(std::string_view name) { return GcNew<DefaultObject>(Intern(name)); }

DefaultFunction* NewBoundMethod(String* name, NativeMethod m, Value self) {
  return GcNew<DefaultFunction>(
      name,
      [](DefaultFunction* f, Args a, Context* c) -> Value {
        return reinterpret_cast<NativeMethod>(f->Data())(f->Bound(), a, c);
      },
      self, reinterpret_cast<void*>(m));
}

Value ReadProperty(String* name, const Property& p, Value self, Context* ctx) {
  if (p.method) {
    DefaultFunction* f = NewBoundMethod(name, p.method, self);
    if (p.keepsNoContext) f->SetKeepsNoContext();
    return f;
  }
  if (p.get) return p.get(self, ctx);
  return p.value.IsEmpty() ? Value::Undefined() : p.value;
}

namespace {

// What the worker pool prints for a task that raised: a script value's text form.
std::string describePanic(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ScriptException& ex) {
    try {
      return jsToString(ex.value())->str();
    } catch (...) {
      return "[object " + std::string(GetName(ex.value())) + "]";
    }
  } catch (const StartupFailure& f) {
    return f.message;
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

ZARN_STARTUP(Values, 0) { ThreadPool::SetPanicDescriber(describePanic); }

}  // namespace zarn
