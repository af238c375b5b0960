#include "engine/function.h"

#include "engine/list_facts.h"
#include "engine/vm.h"
#include "util/thread_pool.h"
#include "value/array.h"
#include "value/error.h"
#include "value/object.h"

namespace zarn {

String* Function::ToString(Context*) { return String::New("[Function: " + Name()->str() + "]"); }

Value Function::Call(int state, Args args, Context* ctx) {
  switch (state) {
    case CallPlain:
      return call(args, ctx);
    case CallAsync: {
      // The task gets a context of its own, made now on the caller's thread, so the caller's
      // live context is never handed to another thread.
      Context* taskCtx = NewCtx(ctx);
      GcVector<Value> copy(args.begin(), args.end());
      Function* self = this;
      DefThreadPool().Submit([self, copy, taskCtx] { self->call(Args(copy.data(), copy.size()), taskCtx); });
      return Value::Undefined();
    }
    case CallSync: {
      // Recursive: a `sync` call of this function from inside its own `sync` call passes.
      std::lock_guard l(lock_);
      return call(args, ctx);
    }
    default:
      return Value::Undefined();
  }
}

Value Function::call(Args args, Context*) {
  static String* const kArguments = Intern("arguments");
  static String* const kThis = Intern("this");
  // The call context and room for its first variables in one allocation.
  constexpr uint32_t kFirstVars = 4;
  void* mem = GC_MALLOC(sizeof(Context) + VarTable::BlockBytes(kFirstVars));
  if (!mem) throw std::bad_alloc();
  Context* c = new (mem) Context();
  c->vars.AdoptInitialBlock(static_cast<char*>(mem) + sizeof(Context), kFirstVars);
  c->vm = ctx_->vm;
  // Positions inside the body belong to the file that defined the function.
  c->sourceFile = ctx_->sourceFile;
  c->parent = ctx_;
  SetCode(c, body_);
  c->statement = kCtxCall;

  const NameList* formal = formal_;
  for (uint32_t i = 0; i < formal->size; i++) {
    String* p = (*formal)[i];
    std::string_view pv = p->view();
    if (pv.size() > 3 && pv.substr(0, 3) == "...") {
      // A rest parameter binds its name to the remaining arguments.
      Array* rest = NewArray(i < args.size() ? args.subspan(i) : Args());
      c->vars.Declare(Intern(pv.substr(3)), rest, static_cast<uint8_t>(Modifier::None));
      continue;
    }
    Value v = i < args.size() ? args[i] : Value::Undefined();
    c->vars.Declare(p, v, static_cast<uint8_t>(Modifier::None));
  }
  // Only bodies that read `arguments` get it: nothing else can observe it.
  if (ListFacts(body_) & kUsesArguments) {
    c->vars.Declare(kArguments, NewArray(args), static_cast<uint8_t>(Modifier::Let));
  }
  if (Object* t = this_.load(std::memory_order_acquire)) {
    c->vars.Declare(kThis, t, static_cast<uint8_t>(Modifier::Const));
  }
  Exec(c);
  return c->value.Pop();
}

}  // namespace zarn
