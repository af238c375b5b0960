#include "engine/function.h"

#include <cassert>
#include <atomic>
#include <new>

#include "engine/list_facts.h"
#include "engine/vm.h"
#include "util/thread_pool.h"
#include "value/array.h"
#include "value/calculate.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/object.h"

namespace zarn {

void Function::SetName(String* n) {
  uintptr_t w = name_.load(std::memory_order_acquire);
  while (!(w & kSynced)) {
    if (name_.compare_exchange_weak(w, reinterpret_cast<uintptr_t>(n), std::memory_order_release,
                                    std::memory_order_acquire)) {
      return;
    }
  }
  synced(w)->name.store(n, std::memory_order_release);
}

// The first `sync` call moves the name into a record beside the new lock; once there it
// stays, so a name set meanwhile is never lost.
std::recursive_mutex& Function::syncLock() {
  uintptr_t w = name_.load(std::memory_order_acquire);
  while (!(w & kSynced)) {
    auto* fresh = GcNew<Synced>();
    fresh->name.store(reinterpret_cast<String*>(w), std::memory_order_relaxed);
    uintptr_t tagged = reinterpret_cast<uintptr_t>(fresh) | kSynced;
    if (name_.compare_exchange_strong(w, tagged, std::memory_order_acq_rel, std::memory_order_acquire)) {
      w = tagged;
    }
  }
  return synced(w)->lock;
}

String* Function::ToString(Context*) { return String::New("[Function: " + Name()->str() + "]"); }

Value Function::Call(int state, Args args, Context* ctx) {
  switch (state) {
    case CallPlain:
      return call(args, ctx);
    case CallAsync: {
      // The task gets a context of its own, made now on the caller's thread, so the caller's
      // live context is never handed to another thread.
      Context* taskCtx = NewCtx(Materialize(ctx));
      GcVector<Value> copy(args.begin(), args.end());
      Function* self = this;
      DefThreadPool().Submit([self, copy, taskCtx] { self->call(Args(copy.data(), copy.size()), taskCtx); });
      return Value::Undefined();
    }
    case CallSync: {
      // Recursive: a `sync` call of this function from inside its own `sync` call passes.
      std::lock_guard l(syncLock());
      return call(args, ctx);
    }
    default:
      return Value::Undefined();
  }
}

namespace {

String* argumentsName() {
  static String* const name = Intern("arguments");
  return name;
}
String* thisName() {
  static String* const name = Intern("this");
  return name;
}

// Whether a parameter list is plain (see kFormalsPlain), found once per list: the first
// call of a function with parameters works out and records the answer.
[[gnu::noinline]] bool plainFormalsFirst(const NameList* formal) {
  std::atomic_ref<uint32_t> word(const_cast<uint32_t&>(formal->reserved_));
  bool plain = true;
  for (uint32_t i = 0; i < formal->size && plain; i++) {
    String* p = (*formal)[i];
    if (p == argumentsName() || p == thisName() || p->view().starts_with("...")) plain = false;
    for (uint32_t j = 0; j < i && plain; j++) {
      if ((*formal)[j] == p) plain = false;
    }
  }
  uint32_t fit = plain && formal->size <= kFormalsFew ? kFormalsFit : 0;
  word.store(kFormalsKnown | (plain ? kFormalsPlain : 0) | fit, std::memory_order_relaxed);
  return plain;
}

// Inline in call set-up: after the first call this is one load and a test.
[[gnu::always_inline]] inline bool plainNonEmptyFormals(const NameList* formal) {
  uint32_t f = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(formal->reserved_)).load(std::memory_order_relaxed);
  if (__builtin_expect(f & kFormalsKnown, 1)) return f & kFormalsPlain;
  return plainFormalsFirst(formal);
}
[[gnu::always_inline]] inline bool plainFormals(const NameList* formal) {
  if (formal->size == 0) return true;  // the shared empty list may be read-only
  uint32_t f = std::atomic_ref<uint32_t>(const_cast<uint32_t&>(formal->reserved_)).load(std::memory_order_relaxed);
  if (__builtin_expect(f & kFormalsKnown, 1)) return f & kFormalsPlain;
  return plainFormalsFirst(formal);
}

// Binds `arguments` and `this` in a fresh call context whose plain parameters are bound.
[[gnu::always_inline]] inline void initCallExtras(Context* c, uint32_t facts, Object* self, Args args) {
  if (__builtin_expect(facts & kUsesArguments, 0)) {
    String* names[1] = {argumentsName()};
    Value v[1] = {NewArray(args)};
    c->vars.DeclareFreshUnshared(names, 1, v, static_cast<uint8_t>(Modifier::Let));
  }
  if (self) {
    String* names[1] = {thisName()};
    Value v[1] = {self};
    c->vars.DeclareFreshUnshared(names, 1, v, static_cast<uint8_t>(Modifier::Const));
  }
}

// Parameter lists with rest parameters, repeated names, `arguments` or `this`, or more
// names than the first variable block holds.
[[gnu::noinline]] void initCallSlow(Context* c, const NameList* formal, uint32_t facts, Object* self, Args args) {
  if (plainFormals(formal)) {
    c->vars.DeclareFreshUnshared(formal->data(), formal->size, args, static_cast<uint8_t>(Modifier::None));
    initCallExtras(c, facts, self, args);
    return;
  }
  for (uint32_t i = 0; i < formal->size; i++) {
    String* p = (*formal)[i];
    std::string_view pv = p->view();
    if (pv.size() > 3 && pv.substr(0, 3) == "...") {
      // A rest parameter binds its name to the remaining arguments.
      Array* rest = NewArray(i < args.size() ? args.subspan(i) : Args());
      c->vars.DeclareUnshared(Intern(pv.substr(3)), rest, static_cast<uint8_t>(Modifier::None));
      continue;
    }
    Value v = i < args.size() ? args[i] : Value::Undefined();
    c->vars.DeclareUnshared(p, v, static_cast<uint8_t>(Modifier::None));
  }
  // Only bodies that read `arguments` get it: nothing else can observe it.
  if (facts & kUsesArguments) {
    c->vars.DeclareUnshared(argumentsName(), NewArray(args), static_cast<uint8_t>(Modifier::Let));
  }
  if (self) c->vars.DeclareUnshared(thisName(), self, static_cast<uint8_t>(Modifier::Const));
}

// Binds parameters, `arguments` and `this` in a fresh call context (not yet visible to any
// other thread) whose first variables take room of `entries` entries at room. facts are the
// body's list facts.
[[gnu::always_inline]] inline void initCallIn(Context* c, void* room, uint32_t entries, const NameList* formal,
                                              uint32_t facts, Object* self, Args args) {
  if (formal->size == 0) {
    // A call that binds and declares nothing keeps no table at all: every lookup passing
    // through its context then stops at the missing block. A declaration that comes anyway
    // makes a block as for any table without one.
    if (!self && !(facts & (kUsesArguments | kDeclares))) return;
  } else if (!plainNonEmptyFormals(formal) || formal->size > entries) {
    c->vars.AdoptInitialBlock(room, entries);
    initCallSlow(c, formal, facts, self, args);
    return;
  }
  c->vars.AdoptInitialBlockWith(room, entries, formal->data(), formal->size, args,
                                static_cast<uint8_t>(Modifier::None));
  initCallExtras(c, facts, self, args);
}

template <uint32_t kRoom>
[[gnu::always_inline]] inline void initCall(Context* c, void* room, const NameList* formal, uint32_t facts,
                                            Object* self, Args args) {
  initCallIn(c, room, kRoom, formal, facts, self, args);
}

// A call context on the heap with room for its first variables after it, in one
// allocation, sized for what the call declares: parameters, `arguments`, `this` and its
// list's own declarations. A closure's maker such as `function f(x) { let n = x; return
// () => n }` takes 192 bytes instead of 320 (its value stack's room is lent by the call).
[[gnu::always_inline]] inline const HeapContextSize& heapCallSizeFor(const NameList* formal, uint32_t facts,
                                                                     const Object* self) {
  return HeapCallSizeFor(formal->size + OwnDeclarations(facts) + ((facts & kUsesArguments) ? 1 : 0) +
                         (self ? 1 : 0));
}

// The declarations opening a heap call's list (see OpeningDeclarations), made while its
// fresh context is set up, as their records would make them before anything else runs: each
// reads a constant or a name of the fresh table (a parameter, `arguments`) and declares a
// static name the table lacks, a function value taking that name. The first that does not
// qualify, and those after it, are left to the walk (a name declared twice raises there).
// Returns the index where the walk starts.
[[gnu::always_inline]] inline uint32_t declareOpening(Context* c, uint32_t count) {
  const Instruct* r = c->code->data();
  uint32_t done = 0;
  for (; done < count; done++, r += 3) {
    Value v = r->value();
    if (r->tag() == Tag::LoadVar) {
      const Variable* from = c->vars.Find(r->name());
      if (!from) break;
      v = from->value;
    }
    String* name = r[1].name();
    if (c->vars.Find(name)) break;
    if (v.IsEmpty()) v = Value::Undefined();
    c->vars.DeclareFreshUnshared(&name, 1, Args(&v, 1), static_cast<uint8_t>(r[1].mod()));
    if (IsKind(v, Kind::Function)) v.As<Function>()->SetName(name);
  }
  return done * 3;
}

// The end of a maker's call (see kReturnsMade): c ended where its walk leaves it, past its
// `return` or at the end of an expression body, the record at `at` being the last.
inline void endMade(Context* c, uint32_t at) { c->index = at + 1 == c->size ? c->size : c->size + 1; }

// The function the maker's `function` record at `at` makes in c, returned as the walk would.
[[gnu::noinline]] Value returnFunction(Context* c, const Instruct& r, uint32_t at) {
  Function* made = GcNew<Function>(r.formal(), r.body(), c);
  endMade(c, at);
  return made;
}

// Room for a call context's values on the heap lent from the frame that declares it, for as
// long as it lives: the context is left with no values and no room when it ends, whether
// the walk ended or raised (see OnHeapCall).
struct LentRoom {
  Context* c;
  ValueStackRoom room;
  explicit LentRoom(Context* c) : c(c) { c->value.Attach(room.v); }
  ~LentRoom() { c->value.Detach(); }
  LentRoom(const LentRoom&) = delete;
  LentRoom& operator=(const LentRoom&) = delete;
};

// The object the maker's literal at `at` makes when it is built at once, returned as the
// walk would; otherwise the empty value, for the walk to build it.
[[gnu::noinline]] Value returnLiteral(Context* c, const Instruct& r, uint32_t at) {
  Value made;
  {
    LentRoom lent(c);
    c->index = at;
    if (BuildLiteralAtOnce(c, r)) made = c->value.Pop();
  }
  if (!made.IsEmpty()) endMade(c, at);
  return made;
}

// The walk of a call context on the heap, its values in this frame's room: the result.
[[gnu::always_inline]] inline Value walkHeapCall(Context* c) {
  LentRoom lent(c);
  ExecPrepared(c);
  return c->value.Pop();
}

// A call of a body with kReturnsLiteral (one statement returning a literal, stack-safe, so
// no opening declarations and not many) without a debugger: its context made as call()
// makes it, then the literal built at once when it may be, else the body walked.
[[gnu::always_inline]] inline Value callReturningLiteral(const Function* fn, uint32_t facts, Args args) {
  Object* self = fn->This();
  // A context holding only the parameters is not made at all for the literal's reads.
  if (!self && !(facts & kUsesArguments) && fn->ctx() && plainFormals(fn->formal())) {
    Value v = ReturnedLiteralOfCall(fn->body(), fn->formal(), args, fn->ctx());
    if (!v.IsEmpty()) return v;
  }
  StackVarRoom<8, 512> vars;
  Context c(Context::OnStack{}, fn->ctx(), fn->body(), kCtxCall);
  initCall<decltype(vars)::kEntries>(&c, vars.Room(), fn->formal(), facts, self, args);
  if (!ReturnLiteralAtOnce(&c)) RunStackContext(&c, fn->ctx(), ExecUnhooked);
  return c.value.TakeTop();
}

}  // namespace

namespace {

// An operand of an arithmetic body: a constant, or a parameter's argument (undefined past
// the arguments given); false for any other name.
[[gnu::always_inline]] inline bool arithmeticOperand(const Instruct& r, const NameList* formal, Args args,
                                                     Value& out) {
  if (r.tag() == Tag::LoadVal) {
    out = r.value();
    return true;
  }
  String* name = r.name();
  for (uint32_t i = 0; i < formal->size; i++) {
    if ((*formal)[i] == name) {
      out = i < args.size() ? args[i] : Value::Undefined();
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

// A number expression's records run on a few values: the value of ArithmeticCall of an
// expression longer than one operator, or with kMembers of MemberArithmeticCall, whose
// operands may be static members of a parameter or of `this` (self), read from plain objects.
// The list's facts ensure every operator finds two values and one is left at the end.
template <bool kMembers>
Value numberExpression(const NameList* formal, Object* self, const InstructList* body, Args args) {
  Value stack[kArithmeticDepth];
  uint32_t top = 0;
  for (const Instruct *r = body->data(), *end = r + body->size; r != end; r++) {
    if (r->tag() == Tag::Operate) {
      Value a = stack[top - 2], b = stack[top - 1];
      if (!a.IsNumber() || !b.IsNumber()) return Value();
      Value v = NumberOperate(r->code(), a.AsNumber(), b.AsNumber());
      if (v.IsEmpty()) return Value();
      stack[--top - 1] = v;
      continue;
    }
    if (r->tag() == Tag::Command) break;  // the return
    Value v;
    if (kMembers && r->tag() == Tag::Cmd) {
      if (!self) return Value();
      v = self;
    } else if (!arithmeticOperand(*r, formal, args, v)) {
      return Value();
    }
    if (kMembers && r + 1 != end && r[1].tag() == Tag::Property) {
      // A static member of a plain object, read as the property record reads it.
      if (!IsKind(v, Kind::Object)) return Value();
      r++;
      uint32_t hint = 0;
      v = v.As<Object>()->Get(r->name(), hint);
      if (!v.IsNumber()) return Value();
    }
    stack[top++] = v;
  }
  return stack[0];
}

[[gnu::noinline]] Value arithmeticExpression(const NameList* formal, const InstructList* body, Args args) {
  return numberExpression<false>(formal, nullptr, body, args);
}

}  // namespace

namespace {

// `==` or `!=` (op) of a and b where one is null or undefined, by the operators' nullish
// rules: two nullish values are equal, a nullish value never equals an object, an array or a
// function; the empty value for any other pair.
Value nullishEquality(uint8_t op, Value a, Value b) {
  if (op != OpEquals && op != OpNotEquals) return Value();
  bool an = a.IsNullish(), bn = b.IsNullish();
  Value other = an ? b : a;
  bool eq;
  if (an && bn) {
    eq = true;
  } else if ((an || bn) && (IsKind(other, Kind::Object) || IsKind(other, Kind::Array) || IsKind(other, Kind::Function))) {
    eq = false;
  } else {
    return Value();
  }
  return Value::Bool(op == OpEquals ? eq : !eq);
}

// GuardedCall of a guard whose comparison's left operand is one record (kMember false) or a
// parameter's static member (kMember: loadVar p, property name, read from a plain object).
template <bool kMember>
Value guardedCall(const NameList* formal, const InstructList* walked, Args args, uint32_t& from) {
  constexpr uint32_t k = kMember ? 1 : 0;  // records after the left operand's first
  const Instruct* r = walked->data();
  from = 0;
  Value a, b, test;
  if (!arithmeticOperand(r[0], formal, args, a)) return Value();
  if constexpr (kMember) {
    if (!IsKind(a, Kind::Object)) return Value();
    uint32_t hint = 0;
    a = a.As<Object>()->Get(r[1].name(), hint);
    if (a.IsEmpty()) a = Value::Undefined();
  }
  if (!arithmeticOperand(r[1 + k], formal, args, b)) return Value();
  if (a.IsNumber() && b.IsNumber()) {
    test = NumberOperate(r[2 + k].code(), a.AsNumber(), b.AsNumber());
  } else if (!kMember || (test = nullishEquality(r[2 + k].code(), a, b)).IsEmpty()) {
    return Value();
  }
  if (!test.IsTrue()) {
    // r[3 + k] is the `if`, r[4 + k] its `to`.
    if (test.IsFalse()) from = 4 + k + static_cast<uint32_t>(r[4 + k].distance());
    return Value();
  }
  r += 5 + k;  // the returned value's records
  if (r->tag() == Tag::CreateObject) {
    from = kGuardReturnsLiteral | (5 + k);
    return Value();
  }
  if (!arithmeticOperand(r[0], formal, args, a)) return Value();
  if (r[1].tag() == Tag::Command) return a;  // the return of one operand
  if (!arithmeticOperand(r[1], formal, args, b) || !a.IsNumber() || !b.IsNumber()) return Value();
  return NumberOperate(r[2].code(), a.AsNumber(), b.AsNumber());
}

}  // namespace

Value GuardedCall(const NameList* formal, const InstructList* walked, Args args, uint32_t& from) {
  return guardedCall<false>(formal, walked, args, from);
}

Value MemberGuardedCall(const NameList* formal, const InstructList* walked, Args args, uint32_t& from) {
  return guardedCall<true>(formal, walked, args, from);
}

Value ArithmeticCall(const NameList* formal, const InstructList* body, Args args) {
  // Repeated names bind the last argument of theirs: only distinct plain names are searched.
  if (formal->size != 0 && !plainNonEmptyFormals(formal)) return Value();
  const Instruct* r = body->data();
  if (body->size > 4 || (body->size == 4 && r[3].tag() != Tag::Command)) {
    return arithmeticExpression(formal, body, args);
  }
  // One operator on two operands, the most common form.
  Value a, b;
  if (!arithmeticOperand(r[0], formal, args, a) || !arithmeticOperand(r[1], formal, args, b)) return Value();
  if (!a.IsNumber() || !b.IsNumber()) return Value();
  return NumberOperate(r[2].code(), a.AsNumber(), b.AsNumber());
}

Value MemberArithmeticCall(const NameList* formal, Object* self, const InstructList* body, Args args) {
  if (formal->size != 0 && !plainNonEmptyFormals(formal)) return Value();
  return numberExpression<true>(formal, self, body, args);
}

Value Function::call(Args args, Context*) {
  Object* self = this_.load(std::memory_order_acquire);
  const InstructList* body = body_;
  uint32_t facts = body->EngineFlags();
  // One test for facts not yet known, for plain blocks to put in place (a call then enters
  // no level for them) and for a body returning a literal.
  if ((facts & (kFactsKnown | kBodySplices | kReturnsLiteral)) != kFactsKnown) {
    // (The flags are only set in known facts; unknown facts are worked out for the next call.)
    if (!(facts & kBodySplices)) {
      // (A body returning a literal holds no block.)
      if (!(facts & kReturnsLiteral)) {
        facts = ComputeListFacts(body);
      } else if (StackContextsAllowed()) {
        return callReturningLiteral(this, facts, args);
      }
    } else if (StackContextsAllowed()) {
      body = SplicedFunctionBody(body);
      facts = body->EngineFlags();
    }
  }
  if ((facts & kStackSafe) && StackContextsAllowed()) {
    if (facts & kArithmeticBody) {
      Value v = ArithmeticCall(formal_, body, args);
      if (!v.IsEmpty()) return v;
    }
    // Nothing in the body can keep its context: the call context and its first variables
    // live in this frame, so a call allocates nothing. Positions inside the body belong to
    // the file that defined the function.
    StackVarRoom<8, 512> vars;
    Context c(Context::OnStack{}, ctx_, body, kCtxCall);
    initCall<decltype(vars)::kEntries>(&c, vars.Room(), formal_, facts, self, args);
    if (__builtin_expect(facts & kManyDeclarations, 0)) ReserveDeclarations(&c);
    RunStackContext(&c, ctx_, ExecUnhooked);
    return c.value.TakeTop();
  }
  // The call context and room for its first variables in one allocation.
  const NameList* formal = formal_;
  const HeapContextSize& size = heapCallSizeFor(formal, facts, self);
  void* mem = GC_MALLOC(size.bytes);
  if (!mem) throw std::bad_alloc();
  // Positions inside the body belong to the file that defined the function.
  Context* c = new (mem) Context(Context::OnHeapCall{}, ctx_, body);
  initCallIn(c, static_cast<char*>(mem) + kHeapCallContextBytes, size.entries, formal, facts, self, args);
  // The facts are known: the walk starts without reading them again.
  if (__builtin_expect(facts & kManyDeclarations, 0)) ReserveDeclarations(c);
  // Without a debugger no one sees the records of the opening declarations run.
  if ((facts & (kOpeningDeclarationsMask | kReturnsMade)) && StackContextsAllowed()) {
    uint32_t at = declareOpening(c, OpeningDeclarations(facts));
    if ((facts & kReturnsMade) && at == OpeningDeclarations(facts) * 3) {
      const Instruct& r = (*c->code)[at];
      if (r.tag() == Tag::Function) return returnFunction(c, r, at);
      if (Value made = returnLiteral(c, r, at); !made.IsEmpty()) return made;
    }
    c->index = at;
  }
  return walkHeapCall(c);
}

namespace {

// The calls of a prepared callback (see PrepareCallback), each giving undefined for no result
// as RunFunctionIn does.
Value callbackOther(const Callback& cb, Args args) { return RunFunctionIn(cb.ctx, cb.fn, args); }

Value callbackScript(const Callback& cb, Args args) {
  Value r = cb.fn.As<Function>()->call(args, cb.ctx);
  return r.IsEmpty() ? Value::Undefined() : r;
}

// A body that keeps nothing: every call walks the one call context kept in the callback's
// frame (a stack call's context and first variables), with the list and facts found when the
// callback was prepared. Nothing keeps such a context past its walk (natives get heap copies,
// no closure is made in it) and the calls come one after another, so each starts it afresh.
struct CallbackFrame {
  Context ctx;
  StackVarRoom<8, 512> vars;
};
static_assert(sizeof(CallbackFrame) <= Callback::kFrameBytes && alignof(CallbackFrame) <= 16);

constexpr uint32_t CallbackFrameEntries() { return decltype(CallbackFrame::vars)::kEntries; }

CallbackFrame* frameOf(const Callback& cb) {
  return std::launder(reinterpret_cast<CallbackFrame*>(const_cast<unsigned char*>(cb.frame)));
}

Value callbackOnStack(const Callback& cb, Args args) {
  if (!StackContextsAllowed()) [[unlikely]] return callbackScript(cb, args);
  auto* f = cb.fn.As<Function>();
  CallbackFrame* frame = frameOf(cb);
  Context* c = &frame->ctx;
  // Started afresh, its table and iterator too; parent, machine, file and kind stay.
  RestartStackContext(c, static_cast<const InstructList*>(cb.body));
  c->iter = nullptr;
  if (cb.params) {
    // Plain parameters, found so when prepared: bound as initCall binds them, its tests
    // made once.
    c->vars.AdoptInitialBlockWith(frame->vars.Room(), decltype(frame->vars)::kEntries, f->formal()->data(),
                                  cb.params - 1, args, static_cast<uint8_t>(Modifier::None));
    initCallExtras(c, 0, f->This(), args);
  } else {
    new (&c->vars) VariableTable;
    initCall<decltype(frame->vars)::kEntries>(c, frame->vars.Room(), f->formal(), cb.facts, f->This(), args);
    if (__builtin_expect(cb.facts & kManyDeclarations, 0)) ReserveDeclarations(c);
  }
  RunStackContext(c, f->ctx(), ExecUnhooked);
  Value r = c->value.TakeTop();
  return r.IsEmpty() ? Value::Undefined() : r;
}

// A body of one number expression of its parameters (kArithmeticBody): worked out as
// Function::call works it out, the walk only for operands that are not numbers.
Value callbackArithmetic(const Callback& cb, Args args) {
  if (StackContextsAllowed()) [[likely]] {
    Value v = ArithmeticCall(cb.fn.As<Function>()->formal(), static_cast<const InstructList*>(cb.body), args);
    if (!v.IsEmpty()) return v;
  }
  return callbackOnStack(cb, args);
}

}  // namespace

void PrepareCallback(Callback& cb) {
  if (!IsKind(cb.fn, Kind::Function)) {
    cb.run = callbackOther;
    return;
  }
  cb.run = callbackScript;
  if (!StackContextsAllowed()) return;
  // The list a call walks and its facts, as Function::call finds them.
  const InstructList* body = cb.fn.As<Function>()->body();
  uint32_t facts = ListFacts(body);
  // A body returning a literal builds it without a context: Function::call's way.
  if (facts & kReturnsLiteral) return;
  if (facts & kBodySplices) {
    body = SplicedFunctionBody(body);
    facts = body->EngineFlags();
  }
  if (!(facts & kStackSafe)) return;
  cb.body = body;
  cb.facts = facts;
  const NameList* formal = cb.fn.As<Function>()->formal();
  if (formal->size > 0 && formal->size <= CallbackFrameEntries() && plainFormals(formal) &&
      !(facts & (kUsesArguments | kManyDeclarations))) {
    cb.params = formal->size + 1;
  }
  // The context's fixed fields once; the room of its variables needs no clearing.
  new (&frameOf(cb)->ctx) Context(Context::OnStack{}, cb.fn.As<Function>()->ctx(), body, kCtxCall);
  cb.run = (facts & kArithmeticBody) ? callbackArithmetic : callbackOnStack;
}

}  // namespace zarn
