// The execution loop and the run-time meaning of every instruction record.
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "engine/engine_errors.h"
#include "engine/function.h"
#include "engine/list_facts.h"
#include "engine/module_loader.h"
#include "engine/vm.h"
#include "value/array.h"
#include "value/calculate.h"
#include "value/error.h"
#include "value/native.h"
#include "value/number.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {

std::atomic<DebuggerHook*> g_debugger{nullptr};

void ValueStack::grow() {
  uint32_t ncap = cap_ ? cap_ * 2 : kInline;
  auto* nd = static_cast<Value*>(GC_MALLOC(sizeof(Value) * ncap));
  if (!nd) throw std::bad_alloc();
  std::memcpy(static_cast<void*>(nd), data_, sizeof(Value) * size_);
  data_ = nd;
  cap_ = ncap;
}

namespace {

// Native stack guard: deep script recursion raises a RangeError long before the thread's
// stack runs out. The limit is computed once per thread from its real stack bounds.
// Not yet computed on this thread: above every stack address, so the first check takes the
// slow path, which computes it.
constexpr uintptr_t kStackLimitUnknown = ~uintptr_t{0};
thread_local uintptr_t t_stackLimit = kStackLimitUnknown;
constexpr uintptr_t kStackReserve = 256 * 1024;

uintptr_t computeStackLimit() {
  pthread_attr_t attr;
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  if (!addr || size <= kStackReserve * 2) return 1;  // unknown: no guard
  return reinterpret_cast<uintptr_t>(addr) + kStackReserve;
}

[[gnu::noinline, gnu::cold]] void stackBelowLimit(Context* c, uintptr_t at) {
  if (t_stackLimit == kStackLimitUnknown) t_stackLimit = computeStackLimit();
  if (at < t_stackLimit) ThrowRangeError(kMsgStackExceeded, c);
}

inline void checkStack(Context* c) {
  char probe;
  uintptr_t at = reinterpret_cast<uintptr_t>(&probe);
  if (__builtin_expect(at < t_stackLimit, 0)) stackBelowLimit(c, at);
}

// Nesting of execution loops on this thread. Besides the native stack guard, a fixed depth
// keeps runaway recursion short to unwind (a call nests one or two loops).
thread_local int t_depth = 0;
constexpr int kMaxDepth = 24000;

struct DepthGuard {
  explicit DepthGuard(Context* c) {
    if (++t_depth > kMaxDepth) {
      --t_depth;
      ThrowRangeError(kMsgStackExceeded, c);
    }
  }
  ~DepthGuard() { --t_depth; }
};

inline Value loadVarValue(const Variable* v) {
  return std::atomic_ref<Value>(const_cast<Value&>(v->value)).load(std::memory_order_acquire);
}
inline void storeVarValue(Variable* v, Value x) {
  std::atomic_ref<Value>(v->value).store(x, std::memory_order_release);
}

// Truth for `||`, `&&` and `if`: false only for a value with a truth form that says false.
// Comparisons leave booleans, so they are answered without the generic conversion.
inline bool truth(Value v) {
  if (v.IsBool()) return v.IsTrue();
  return v.IsEmpty() ? true : jsToBool(v);
}

// Type code 4 or 5 (an absent value counts as undefined).
inline bool nullish(Value v) { return v.IsEmpty() || v.IsNullish(); }

// The text of a key popped for a store: values with a text form give it, others "".
String* storeKey(Value k) {
  if (k.IsEmpty()) return String::Empty();
  if (!k.IsCell() || k.AsCell()->Has(CapString)) return jsToString(k);
  return String::Empty();
}

std::string str(String* s) { return s ? s->str() : std::string(); }

[[noreturn]] void refuseCommand(int code, Context* c) {
  ThrowSyntaxError(std::string(kMsgUnsupportedCommand) + std::to_string(code), c);
}

void declare(Context* c, String* name, Value v, Modifier m) {
  c->vars.Declare(name, v, static_cast<uint8_t>(m));
}

// The walk of `break` and `continue`: ends every context up to the nearest loop context and
// returns it; without one, puts the running context's index back and raises.
Context* endToLoop(Context* c, std::string_view failure) {
  uint32_t remembered = c->index;
  Context* x = c;
  while (x && !IsLoopContext(x->statement)) {
    x->End();
    x = x->parent;
  }
  if (!x) {
    c->index = remembered;
    ThrowSyntaxError(failure, c);
  }
  return x;
}

void breakCmd(Context* c) { endToLoop(c, kMsgIllegalBreak)->End(); }

// The loop itself goes on with the record after the one that started the ended child.
void continueCmd(Context* c) { endToLoop(c, kMsgIllegalContinue); }

// A return from inside blocks or loops of the call: ends each of them and hands the value
// to the call context.
[[gnu::noinline]] void retFromNested(Context* c) {
  Value v = c->value.Peek();
  for (Context* x = c; x; x = x->parent) {
    x->End();
    if (x->statement == kCtxCall) {
      if (x != c && !v.IsEmpty()) x->value.Push(v);
      break;
    }
  }
}

// A spread of an array leaves its items where they lie and, unless there is exactly one
// (then it is one argument like any other), a mark above them holding how many. A call or
// an array record takes its written count of arguments from the top, a mark and the items
// under it counting as one (spreadArguments), so spreads still pending in an enclosing
// argument list stay with it. The spread count counts the marks pending in the context
// (and the keys an object spread declared), so a record finding it 0 has no mark to look for.
// A mark lies above every address and below every number: no value has its bits, and the
// collector takes it for no pointer.
constexpr uint64_t kSpreadMark = uint64_t{1} << 48;
static_assert(kSpreadMark < Value::kDoubleOffset);
inline bool isSpreadMark(Value v) { return (v.bits() >> 48) == 1; }
inline Value spreadMark(size_t items) { return Value::FromBits(kSpreadMark | uint64_t{items} << 3 | 4); }
inline uint32_t spreadMarkItems(Value v) { return static_cast<uint32_t>((v.bits() - kSpreadMark) >> 3); }

void ellipsis(Context* c) {
  Value v = c->value.Pop();
  if (IsKind(v, Kind::Array)) {
    GcVector<Value> items = v.As<Array>()->Snapshot();
    for (Value x : items) c->value.Push(x.IsEmpty() ? Value::Undefined() : x);
    if (items.size() != 1) {
      c->value.Push(spreadMark(items.size()));
      c->ellipsisCount += 1;
    }
    return;
  }
  if (IsKind(v, Kind::Object)) {
    auto props = v.As<Object>()->Snapshot();
    for (auto& [k, val] : props) declare(c, Intern(k), val, Modifier::Let);
    c->ellipsisCount += static_cast<int32_t>(props.size());
    return;
  }
  ThrowRangeError(kMsgSpreadUnsupported, c);
}

void forOfStep(Context* c, const Instruct& ins) {
  // The iterator is kept in the loop context itself, so a body statement's end-of-statement
  // (which clears the value stack) cannot lose it.
  if (!c->iter) {
    if (c->value.Empty()) return;
    Value v = c->value.Pop();
    if (IsKind(v, Kind::Iterator)) {
      c->iter = v.As<Iterator>();
    } else if (v.IsCell() && v.AsCell()->Has(CapGetIterator)) {
      c->iter = v.AsCell()->GetIterator();
    } else if (v.IsString()) {
      c->iter = jsGetIterator(v);
    }
    if (!c->iter) {
      c->End();
      return;
    }
  }
  Value items[Iterator::kMaxItems];
  int count = 0;
  const NameList* vars = ins.vars();
  if (!c->iter->Next(items, count) || vars->size == 0) {
    c->End();
    return;
  }
  auto bind = [&](String* name, Value v) {
    if (name->empty()) return;  // a hole in the pattern keeps its position
    Variable* var = c->vars.Find(name);
    if (var) {
      storeVarValue(var, v);
    } else {
      declare(c, name, v, Modifier::Let);
    }
  };
  if (ins.isList()) {
    for (uint32_t i = 0; i < vars->size; i++) {
      Value v = static_cast<int>(i) < count && !items[i].IsEmpty() ? items[i] : Value::Undefined();
      bind((*vars)[i], v);
    }
  } else {
    Value v = count == 0 ? Value::Undefined() : count == 1 ? items[0] : items[1];
    bind((*vars)[0], v.IsEmpty() ? Value::Undefined() : v);
  }
}

// Runs a list in a child context and returns what it raised (empty when nothing).
bool execTry(const InstructList* list, Context* c, Value& caught) {
  try {
    ExecBlock(list, c, false);
    return false;
  } catch (const ScriptException& e) {
    caught = e.value();
  } catch (const std::bad_alloc&) {
    // The failed request was the big one (a string or array doubling): what is left is
    // enough for the error, and the script's catch decides what to do.
    caught = NewError("RangeError", kMsgOutOfMemory, c);
  } catch (const std::exception& e) {
    // A fault of native code reaches the script as an Error it can catch.
    caught = NewError("Error", e.what(), c);
  }
  if (c->vm) c->vm->error.store(nullptr, std::memory_order_relaxed);
  return true;
}

void tryRecord(Context* c, const Instruct& ins) {
  const TryCode* t = ins.tryCode();
  Value caught;
  if (execTry(t->tryBody, c, caught)) {
    if (t->catchBody && t->catchBody->size > 0) {
      Context* cc = NewCtxWithVars(c, t->catchBody, OwnDeclarations(ListFacts(t->catchBody)) + 1);
      if (t->catchFormal && !t->catchFormal->empty()) declare(cc, t->catchFormal, caught, Modifier::Let);
      try {
        Exec(cc);
      } catch (...) {
        // The finally list still runs; a raise inside it replaces the catch body's.
        if (t->finallyBody && t->finallyBody->size) ExecBlock(t->finallyBody, c, false);
        throw;
      }
    }
  }
  if (t->finallyBody && t->finallyBody->size) ExecBlock(t->finallyBody, c, false);
}

[[noreturn, gnu::noinline]] void throwDeclared(String* name, Context* c) {
  ThrowSyntaxError("标识符 '" + name->str() + "' 已经声明", c);
}

[[gnu::noinline]] void createVarSlow(Context* c, const Instruct& ins) {
  String* name = ins.name();
  if (name->empty()) name = Intern(jsToString(c->value.Pop()));
  Value v = c->value.Pop();
  if (v.IsEmpty()) v = Value::Undefined();
  if (c->ellipsisCount == 0) {
    // Not yet declared here: one search finds that and appends. Only the running thread
    // writes the tables of a chain on the native stack (other threads and kept closures
    // get heap contexts), so those declare without the write lock.
    uint8_t mod = static_cast<uint8_t>(ins.mod());
    Variable* var = c->stackChain ? c->vars.DeclareNewPrivate(name, v, mod) : c->vars.DeclareNew(name, v, mod);
    if (!var) throwDeclared(name, c);
  } else {
    declare(c, name, v, ins.mod());
  }
  if (IsKind(v, Kind::Function)) v.As<Function>()->SetName(name);
}

// Inlined into the dispatch loop for a direct literal's members.
[[gnu::always_inline]] inline void createVar(Context* c, const Instruct& ins) {
  if (Object* o = c->building) {
    String* name = ins.name();  // a direct literal's names are static
    Value v = c->value.Pop();
    if (v.IsEmpty()) v = Value::Undefined();
    // Its keys so far are this list's names, all interned like this one (the list being
    // walked is the literal's, flat or in its own context).
    if (!(ListFacts(c->code) & kDistinctKeys) && o->Props().HoldsName(name)) throwDeclared(name, c);
    if (IsKind(v, Kind::Function)) {
      v.As<Function>()->SetName(name);
      c->builtFunction = true;
    }
    // Nothing else sees the object yet, and the name is new to it.
    o->Props().AppendFresh(name, v);
    return;
  }
  createVarSlow(c, ins);
}

// A number whose text is an array index (0, 1, ... below the largest index; not -0).
inline bool arrayIndex(Value k, uint32_t& index) {
  if (!k.IsNumber()) return false;
  double d = k.AsNumber();
  if (!(d >= 0 && d <= static_cast<double>(kMaxArrayIndex)) || std::signbit(d)) return false;
  auto i = static_cast<uint32_t>(d);
  if (static_cast<double>(i) != d) return false;
  index = i;
  return true;
}

// Engine slot of a plain `property` or `modifyProperty` record: the position its name had in
// the last plain object it met, shifted past the fused-method mark (so never equal to it).
inline uint32_t positionHint(const Instruct& ins) { return static_cast<uint32_t>(ins.EngineSlot() >> 1); }
inline void keepPositionHint(const Instruct& ins, uint32_t before, uint32_t now) {
  if (now != before) ins.SetEngineSlot(static_cast<uintptr_t>(now) << 1);
}

// The member a static name reads in a plain object, at the position kept in the record's
// slot when it is still there (the slot keeps the one found).
[[gnu::always_inline]] inline Value objectMember(Object* o, const Instruct& ins, uintptr_t slot) {
  uint32_t before = static_cast<uint32_t>(slot >> 1), hint = before;
  Value v = o->Get(ins.name(), hint);
  keepPositionHint(ins, before, hint);
  return v.IsEmpty() ? Value::Undefined() : v;  // native code may store the empty value
}

[[gnu::noinline]] void propertyReadSlow(Context* c, const Instruct& ins) {
  String* key = ins.name();
  if (!key->empty() && !ins.isDelete() && IsKind(c->value.Peek(), Kind::Object)) {
    // An optional read of a plain object (the inline read takes the others).
    Value v = objectMember(c->value.Peek().As<Object>(), ins, ins.EngineSlot());
    if (ins.isOptional() && v.IsUndefined()) c->isSkip = true;
    c->value.SetTop(v);
    return;
  }
  if (key->empty() && !ins.isDelete() && c->value.Size() >= 2) {
    // An array read at a whole number: the element, as the index text would find it.
    Value k = c->value.Peek();
    Value recv = c->value.At(c->value.Size() - 2);
    uint32_t index;
    if (IsKind(recv, Kind::Array) && arrayIndex(k, index)) {
      Value v = recv.As<Array>()->At(index);
      if (v.IsEmpty()) v = Value::Undefined();
      if (ins.isOptional() && v.IsUndefined()) c->isSkip = true;
      c->value.Pop();
      c->value.SetTop(v);
      return;
    }
  }
  if (key->empty()) key = jsToString(c->value.Pop());
  Value recv = c->value.Pop();
  if (nullish(recv)) {
    if (ins.isOptional()) {
      c->isSkip = true;
      c->value.Push(Value::Undefined());
      return;
    }
    ThrowTypeError("无法获取 " + str(jsToString(recv.IsEmpty() ? Value::Undefined() : recv)) + " 的属性 '" +
                       ins.name()->str() + "'",
                   c);
  }
  if (ins.isDelete()) {
    c->value.Push(jsDeleteUserProperty(recv, key, c));
    return;
  }
  Value v = jsGetUserProperty(recv, key, c);
  if (v.IsEmpty()) v = Value::Undefined();
  if (ins.isOptional() && v.IsUndefined()) c->isSkip = true;
  c->value.Push(v);
}

// A static name read from a plain object (inlined into the dispatch loop), slot being the
// record's engine slot as read once by the caller: the table's entry at the record's last
// position answers when it holds that name. It runs no script code, cannot raise and never
// skips (optional reads go the general way); false when the read is not of that kind.
[[gnu::always_inline]] inline bool propertyReadPlain(Context* c, const Instruct& ins, uintptr_t slot) {
  String* key = ins.name();
  if ((ins.flags() & (Instruct::kDelete | Instruct::kOptional)) == 0 && !key->empty()) {
    Value recv = c->value.Peek();
    if (IsKind(recv, Kind::Object)) {
      c->value.SetTop(objectMember(recv.As<Object>(), ins, slot));
      return true;
    }
  }
  return false;
}

inline void propertyRead(Context* c, const Instruct& ins) {
  if (!propertyReadPlain(c, ins, ins.EngineSlot())) propertyReadSlow(c, ins);
}

// A static name stored into a plain object without a set hook (inlined into the dispatch
// loop): runs no script code and cannot raise; false when the store is not of that kind.
[[gnu::always_inline]] inline bool propertyStorePlain(Context* c, const Instruct& ins) {
  String* key = ins.name();
  if (key->empty() || c->value.Size() < 2) return false;
  Value recv = c->value.Peek();
  Value v = c->value.At(c->value.Size() - 2);
  if (!IsKind(recv, Kind::Object) || v.IsEmpty() || recv.As<Object>()->HasSetHook()) return false;
  c->value.PopMany(2);
  uint32_t hint = positionHint(ins), before = hint;
  recv.As<Object>()->Props().Set(key, v, hint);  // no set hook, as tested
  keepPositionHint(ins, before, hint);
  return true;
}

void propertyStore(Context* c, const Instruct& ins) {
  String* key = ins.name();
  if (!key->empty() && c->value.Size() >= 2) {
    Value recv = c->value.Peek();
    Value v = c->value.At(c->value.Size() - 2);
    if (IsKind(recv, Kind::Object) && !v.IsEmpty()) {
      c->value.PopMany(2);
      uint32_t hint = positionHint(ins), before = hint;
      recv.As<Object>()->SetUserProperty(key, v, c, hint);
      keepPositionHint(ins, before, hint);
      return;
    }
  } else if (key->empty() && c->value.Size() >= 3) {
    Value k = c->value.Peek();
    Value recv = c->value.At(c->value.Size() - 2);
    Value v = c->value.At(c->value.Size() - 3);
    uint32_t index;
    if (IsKind(recv, Kind::Array) && !v.IsEmpty() && arrayIndex(k, index)) {
      c->value.PopMany(3);
      recv.As<Array>()->Set(index, v, c);
      return;
    }
  }
  if (key->empty()) key = storeKey(c->value.Pop());
  Value recv = c->value.Pop();
  Value v = c->value.Pop();
  if (v.IsEmpty()) ThrowReferenceError(key->str() + " 未定义", c);
  if (recv.IsUndefined() || recv.IsEmpty()) ThrowTypeError("不能给 undefined 设置属性 '" + key->str() + "'", c);
  // Objects (native ones included), arrays and buffers take the store when they have a set
  // hook; every other kind of receiver is refused.
  DataType t = TypeOf(recv);
  if (t == DataType::Object || t == DataType::Array || t == DataType::Buffer) {
    if (recv.AsCell()->Has(CapSetProp)) recv.AsCell()->SetUserProperty(key, v, c);
    return;
  }
  ThrowTypeError("不能给 " + std::to_string(static_cast<int>(t)) + " 设置属性 '" + key->str() + "'", c);
}

// Native callees may keep the context they are given (timers, pools, routes), so a chain
// holding stack contexts reaches them as heap copies, unless they are known not to.
inline Context* contextFor(Value callee, Context* c) {
  if (!c->stackChain) return c;
  Cell* cell = callee.AsCell();
  if (cell->kind() == Kind::Function) return c;  // a script call reads only its own chain
  if (cell->kind() == Kind::DefaultFunction && static_cast<DefaultFunction*>(cell)->KeepsNoContext()) return c;
  return MaterializeChain(c);
}

// The number of values a call or array record with written arguments takes off the top
// of the stack while marks are pending (see ellipsis): the marks among its own arguments
// are taken out, their items closing up, and leave the spread count; marks further down
// belong to an enclosing list and stay.
[[gnu::noinline]] uint32_t spreadArguments(Context* c, uint32_t written) {
  uint32_t top = c->value.Size(), from = top, marks = 0;
  for (uint32_t i = 0; i < written && from > 0; i++) {
    Value v = c->value.At(--from);
    if (isSpreadMark(v)) {
      uint32_t items = spreadMarkItems(v);
      from -= items < from ? items : from;
      marks++;
    }
  }
  if (marks == 0) return top - from;
  uint32_t to = from;
  for (uint32_t i = from; i < top; i++) {
    Value v = c->value.At(i);
    if (!isSpreadMark(v)) c->value.Set(to++, v);
  }
  c->value.Truncate(to);
  c->ellipsisCount -= static_cast<int32_t>(marks);
  return to - from;
}

// The arguments of a call or array record: the values it takes off the stack.
[[gnu::always_inline]] inline uint32_t argumentCount(Context* c, uint32_t written) {
  return __builtin_expect(c->ellipsisCount != 0, 0) ? spreadArguments(c, written) : written;
}

// The arguments of a call record, copied off the stack (the callee may run code that
// pushes on it again).
struct CallArgs {
  // Only the copied arguments are ever read: the room is not cleared first.
  union Room {
    Room() {}
    Value v[8];
  } local;
  GcVector<Value> heap;
  Args args;
  // count: argumentCount's.
  CallArgs(Context* c, uint32_t count) {
    Args popped = c->value.PopMany(count);
    if (popped.size() <= 8) {
      for (size_t i = 0; i < popped.size(); i++) local.v[i] = popped[i];
      args = Args(local.v, popped.size());
    } else {
      heap.assign(popped.begin(), popped.end());
      args = Args(heap.data(), heap.size());
    }
  }
};

void callValue(Context* c, const Instruct& ins, Value callee, Args args);

[[gnu::noinline]] void callRecordSlow(Context* c, const Instruct& ins, uint32_t count) {
  CallArgs a(c, count);
  if (c->value.Empty()) return;
  callValue(c, ins, c->value.Pop(), a.args);
}

// Apart, so that a call without spreads pays a test and saves no more registers.
[[gnu::noinline]] void callRecordSpread(Context* c, const Instruct& ins) {
  callRecordSlow(c, ins, spreadArguments(c, static_cast<uint32_t>(ins.argc())));
}

// Whether a call of f from a call record may take stackCall: nothing about it needs more than
// its parameters bound (the body's facts known and stack-safe, no `arguments` read, not many
// names declared, no bound `this`, plain parameters that the context's room holds) and no
// debugger is installed. facts are f's body's. Inline, so that every other call goes to
// Function::call at once.
constexpr uint32_t kStackCallRoom = kFormalsFew;
// Facts in also that refuse the call (a caller with a path of its own for them) may be given.
// kAnyThis: f may have a bound `this` (the caller binds it).
template <uint32_t kAlsoRefused = 0, bool kAnyThis = false>
[[gnu::always_inline]] inline bool plainStackCall(const Function* f, uint32_t facts) {
  if ((facts & (kFactsKnown | kStackSafe | kUsesArguments | kManyDeclarations | kAlsoRefused)) !=
      (kFactsKnown | kStackSafe)) {
    return false;
  }
  const NameList* formal = f->formal();
  // (The shared empty parameter list is only read.)
  if (formal->size &&
      !(std::atomic_ref<uint32_t>(const_cast<uint32_t&>(formal->reserved_)).load(std::memory_order_relaxed) &
        kFormalsFit)) {
    return false;
  }
  return (kAnyThis || !f->This()) && StackContextsAllowed();
}

// The call of f on the native stack as Function::call makes it, for a call plainStackCall
// allows (body and facts are f's body and its facts). The frame keeps nothing live across the
// walk but the context itself, so it saves few registers.
// The walk of stackCall, of the list walked (the body, or its spliced copy), with kFrom from the
// record at start.
// With kThis, self (not null) is bound to `this` after the parameters, as Function::call
// declares it (the caller has seen that the room holds the parameters and it).
template <bool kFrom, bool kThis = false>
[[gnu::always_inline]] inline Value stackWalk(const Function* f, Args args, const InstructList* walked,
                                              uint32_t facts, uint32_t start, Object* self = nullptr) {
  StackVarRoom<kStackCallRoom, 512> vars;
  // Positions inside the body belong to the file that defined the function.
  Context c(Context::OnStack{}, f->ctx(), walked, kCtxCall);
  if constexpr (kFrom) c.index = start;
  const NameList* formal = f->formal();
  if constexpr (kThis) {
    static String* const kThisName = Intern("this");
    c.vars.AdoptInitialBlockWithOneMore(vars.Room(), kStackCallRoom, formal->data(), formal->size, args,
                                        static_cast<uint8_t>(Modifier::None), kThisName, Value(self),
                                        static_cast<uint8_t>(Modifier::Const));
  } else if (uint32_t n = formal->size) {
    c.vars.AdoptInitialBlockWith(vars.Room(), kStackCallRoom, formal->data(), n, args,
                                 static_cast<uint8_t>(Modifier::None));
  } else if (facts & kDeclares) {
    vars.AdoptInto(&c);
  }
  try {
    ExecUnhooked(&c);
  } catch (...) {
    HandFailureToParent(&c, c.parent);
    throw;
  }
  return c.value.TakeTop();
}

[[gnu::noinline]] Value stackCall(const Function* f, Args args, const InstructList* body, uint32_t facts) {
  if (facts & kBodySplices) {
    body = SplicedFunctionBody(body);
    facts = body->EngineFlags();
  }
  return stackWalk<false>(f, args, body, facts, 0);
}

// stackCall of f with its bound `this` self, for a call plainStackCall<..., true> allows; when
// the room cannot hold `this` after the parameters, Function::call.
[[gnu::noinline]] Value thisStackCall(Function* f, Args args, const InstructList* body, uint32_t facts, Object* self,
                                      Context* caller) {
  if (__builtin_expect(f->formal()->size >= kStackCallRoom, 0)) return f->call(args, caller);
  if (facts & kBodySplices) {
    body = SplicedFunctionBody(body);
    facts = body->EngineFlags();
  }
  return stackWalk<false, true>(f, args, body, facts, 0, self);
}

// stackCall of a walked list with kGuardedBody, from the record the guard's `if` goes on with
// when it does not return.
[[gnu::noinline]] Value stackCallFrom(const Function* f, Args args, const InstructList* walked, uint32_t start) {
  return stackWalk<true>(f, args, walked, walked->EngineFlags(), start);
}

// A call record's stack call of f whose body has kArithmeticBody, kGuardedBody,
// kMemberGuardedBody or kReturnsLiteral (below).
Value quickBodyCall(const Function* f, Args args, const InstructList* body, uint32_t facts);

// Bodies whose stack calls go through quickBodyCall.
constexpr uint32_t kQuickBody = kArithmeticBody | kGuardedBody | kMemberGuardedBody | kReturnsLiteral;

void callRecord(Context* c, const Instruct& ins) {
  if (__builtin_expect(c->ellipsisCount != 0, 0)) return callRecordSpread(c, ins);
  // A plain call of a script function copies its arguments into its own table before it
  // runs anything, so they are passed where they lie on this stack; the callee's place
  // takes the result.
  uint32_t count = static_cast<uint32_t>(ins.argc());
  uint32_t size = c->value.Size();
  if (ins.state() == CallPlain && !ins.isConstructor() && size > count) {
    Value callee = c->value.At(size - count - 1);
    if (IsKind(callee, Kind::Function)) {
      Args args = c->value.PopKnown(count);
      Function* f = callee.As<Function>();
      const InstructList* body = f->body();
      uint32_t facts = body->EngineFlags();
      Value r = plainStackCall<kQuickBody>(f, facts)                  ? stackCall(f, args, body, facts)
                : (facts & kQuickBody) && plainStackCall(f, facts) ? quickBodyCall(f, args, body, facts)
                                                                      : f->call(args, c);
      c->value.SetTop(r.IsEmpty() ? Value::Undefined() : r);
      return;
    }
  }
  callRecordSlow(c, ins, count);
}

// A marked `o.name(...)` read: for a method-table method, the receiver and the method
// itself instead of a bound function made for this one call; otherwise the empty value
// and what the read gives.
//
// For arrays, texts and numbers the answer depends only on the receiver's kind and the
// name (their method tables are fixed once built, and neither has own properties of a
// method's name), so the first method found is kept in the record's slot beside the mark:
// the table entry's address, the kind in bits 1-2.
enum : uintptr_t { kMethodOfArray = 1, kMethodOfText = 2, kMethodOfNumber = 3 };

inline uintptr_t methodKindOf(Value v) {
  if (v.IsNumber()) return kMethodOfNumber;
  if (v.IsString()) return kMethodOfText;
  if (IsKind(v, Kind::Array)) return kMethodOfArray;
  return 0;
}

// A plain object's member is read as a property read would, with the position its name had
// in the last object met kept in the slot beside the mark (bits 1-2 clear, position + 1
// from bit 3, so never equal to the bare mark).
inline uintptr_t objectHintSlot(uint32_t hint) { return (static_cast<uintptr_t>(hint) + 1) << 3 | kFusedMethod; }

// A plain object's member for a marked read whose slot holds slot (a kept position or not).
[[gnu::always_inline]] inline void objectMethodRead(Context* c, const Instruct& ins, Object* o, uintptr_t slot) {
  bool kept = ((slot >> 1) & 3) == 0 && slot != kFusedMethod;
  uint32_t hint = kept ? static_cast<uint32_t>((slot >> 3) - 1) : 0, before = hint;
  Value v = o->Get(ins.name(), hint);
  if (hint != before || !kept) ins.SetEngineSlot(objectHintSlot(hint));
  c->value.SetTop(Value());
  c->value.Push(v.IsEmpty() ? Value::Undefined() : v);
}

[[gnu::noinline]] void methodReadSlow(Context* c, const Instruct& ins, bool debugging) {
  Value recv = c->value.Peek();
  if (IsKind(recv, Kind::Object)) return objectMethodRead(c, ins, recv.As<Object>(), ins.EngineSlot());
  if (nullish(recv)) propertyRead(c, ins);  // raises
  NativeMethod m;
  Value v = jsGetPropertyOrMethod(recv, ins.name(), c, m);
  if (m && !debugging) {
    c->value.Push(Value::FromBits(reinterpret_cast<uint64_t>(m)));
    if (uintptr_t kind = methodKindOf(recv)) {
      const Property* p = nullptr;
      if (kind == kMethodOfArray) p = ArrayProperties()->Find(ins.name());
      else if (kind == kMethodOfNumber) p = NumberProperties()->Find(ins.name());
      else p = recv.AsCell()->GetLocalProperties()->Find(ins.name());
      if (p && p->method == m && (reinterpret_cast<uintptr_t>(p) & 7) == 0) {
        ins.SetEngineSlot(reinterpret_cast<uintptr_t>(p) | kind << 1 | kFusedMethod);
      }
    }
    return;
  }
  if (m) v = NewBoundMethod(ins.name(), m, recv);
  c->value.SetTop(Value());
  c->value.Push(v.IsEmpty() ? Value::Undefined() : v);
}

// Inline: the kept method, or a plain object's member at its kept position, is a few
// instructions, less than the call would cost.
[[gnu::always_inline]] inline void methodRead(Context* c, const Instruct& ins, bool debugging) {
  uintptr_t slot = ins.EngineSlot();
  uintptr_t kind = (slot >> 1) & 3;  // 0: nothing kept, or an object's position
  Value recv = c->value.Peek();
  if (kind != 0) {
    if (!debugging && kind == methodKindOf(recv)) {
      auto* p = reinterpret_cast<const Property*>(slot & ~uintptr_t{7});
      c->value.Push(Value::FromBits(reinterpret_cast<uint64_t>(p->method)));
      return;
    }
  } else if (IsKind(recv, Kind::Object)) {
    return objectMethodRead(c, ins, recv.As<Object>(), slot);
  }
  methodReadSlow(c, ins, debugging);
}

// valueCall of other callees: the arguments copied off the stack first. Apart, so that the
// script call saves no more registers than it needs.
[[gnu::noinline]] void valueCallSlow(Context* c, const Instruct& ins, Value callee, uint32_t count) {
  CallArgs a(c, count);
  c->value.PopMany(2);
  callValue(c, ins, callee, a.args);
}

// The call of a marked read that gave a value (the empty receiver below it): a script
// function is called as callRecord calls one, its arguments where they lie and its result
// in the place of the two values the read left.
[[gnu::noinline]] void valueCall(Context* c, const Instruct& ins, uint32_t count) {
  Value callee = c->value.At(c->value.Size() - count - 1);
  if (ins.state() == CallPlain && !ins.isConstructor() && IsKind(callee, Kind::Function)) {
    Args args = c->value.PopKnown(count);
    Function* f = callee.As<Function>();
    const InstructList* body = f->body();
    uint32_t facts = body->EngineFlags();
    Object* self = f->This();
    // As callRecord chooses, with a bound `this` bound like a parameter (a quick body with
    // one goes to Function::call), and a number expression of members worked out at once.
    Value r;
    if (__builtin_expect(facts & kMemberArithmeticBody, 0) && plainStackCall<0, true>(f, facts)) {
      r = MemberArithmeticCall(f->formal(), self, body, args);
      if (r.IsEmpty()) r = self ? thisStackCall(f, args, body, facts, self, c) : stackCall(f, args, body, facts);
    } else if (plainStackCall<kQuickBody, true>(f, facts)) {
      r = self ? thisStackCall(f, args, body, facts, self, c) : stackCall(f, args, body, facts);
    } else if (!self && (facts & kQuickBody) && plainStackCall(f, facts)) {
      r = quickBodyCall(f, args, body, facts);
    } else {
      r = f->call(args, c);
    }
    c->value.PopKnown(1);  // the callee; the empty receiver below takes the result
    c->value.SetTop(r.IsEmpty() ? Value::Undefined() : r);
    return;
  }
  valueCallSlow(c, ins, callee, count);
}

// The call of a marked read that gave a method-table method, its receiver recv at top -
// count - 2: the method runs on its receiver directly (plain and `sync` calls of a fresh
// bound function are the same call).
[[gnu::noinline]] void nativeMethodCall(Context* c, Value recv, uint32_t count, uint32_t top) {
  // A method-table method reads its arguments where they lie above the stack's new top:
  // natives never push on the stack of the context whose walk calls them, and the walk
  // waits for the call (a callback runs in a context of its own).
  auto m = reinterpret_cast<NativeMethod>(c->value.At(top - count - 1).bits());
  Args args = c->value.PopKnown(count);
  c->value.Truncate(top - count - 2);
  // Array, text and number methods keep no context; others may (a server's route table).
  bool keepsNone = recv.IsString() || recv.IsNumber() || IsKind(recv, Kind::Array);
  Value r = m(recv, args, keepsNone ? c : Materialize(c));
  c->value.Push(r.IsEmpty() ? Value::Undefined() : r);
}

// A marked call whose stack holds fewer values than its read and arguments would leave.
[[gnu::noinline]] void methodCallSlow(Context* c, const Instruct& ins, uint32_t count) {
  CallArgs a(c, count);
  Value callee = c->value.Pop();
  Value recv = c->value.Pop();
  if (recv.IsEmpty()) return callValue(c, ins, callee, a.args);
  Value r = reinterpret_cast<NativeMethod>(callee.bits())(recv, a.args, Materialize(c));
  c->value.Push(r.IsEmpty() ? Value::Undefined() : r);
}

// The call of a marked read: told apart by the value below the callee before anything is
// saved, so each kind enters its own function straight away.
[[gnu::noinline]] void methodCall(Context* c, const Instruct& ins) {
  uint32_t count = argumentCount(c, static_cast<uint32_t>(ins.argc()));
  uint32_t top = c->value.Size();
  if (top > count + 1) {
    Value recv = c->value.At(top - count - 2);
    if (recv.IsEmpty()) return valueCall(c, ins, count);
    return nativeMethodCall(c, recv, count, top);
  }
  methodCallSlow(c, ins, count);
}

void callValue(Context* c, const Instruct& ins, Value callee, Args args) {
  if (ins.isConstructor()) {
    if (!callee.IsCell() || !callee.AsCell()->Has(CapClass)) ThrowTypeError(kMsgNotClass, c);
    Value r = callee.AsCell()->Constructor(args, Materialize(c));
    c->value.Push(r.IsEmpty() ? Value::Undefined() : r);
    return;
  }
  if (callee.IsCell() && callee.AsCell()->Has(CapFunction)) {
    Value r = callee.AsCell()->Call(ins.state(), args, contextFor(callee, c));
    c->value.Push(r.IsEmpty() ? Value::Undefined() : r);
    return;
  }
  if (ins.isOptional()) {
    c->isSkip = true;
    c->value.Push(Value::Undefined());
    return;
  }
  ThrowTypeError(kMsgNotFunction, c);
}

// A literal's record keeps in its engine slot the number of members it declares by name,
// plus one (so 0 means not looked at yet), in the low 32 bits, and kLiteralAtOnce while
// it is built at once (see literalAtOnce).
constexpr uintptr_t kLiteralAtOnce = uintptr_t{1} << 32;
// With kLiteralAtOnce: each member is one variable read, constant or function
// (`{ x: x, y: null, f() {} }`).
constexpr uintptr_t kLiteralPairs = uintptr_t{1} << 33;
// With kLiteralAtOnce: the literal makes functions (built by the form that can).
constexpr uintptr_t kLiteralMakes = uintptr_t{1} << 34;
// With kLiteralAtOnce: each member is one variable read or constant, or two and a number
// operator between them, one member at least of the second kind (`{ x: i, y: i + 1, z: 2 }`).
constexpr uintptr_t kLiteralSteps = uintptr_t{1} << 35;
// The values a member of a literal built at once may stack up.
constexpr uint32_t kAtOnceDepth = 4;

// Whether a direct literal may be built without walking its list: at most
// kLargestInitialBlock distinct keys, each member's value made of variable reads, constants,
// number operators, static reads of plain objects and functions only. Nothing there runs
// script code or can see the object, and the literal's own keys are never read (a direct
// literal), so the values come out as the walk would make them.
bool literalAtOnce(const InstructList* list, uint32_t count) {
  uint32_t facts = ListFacts(list);
  if (!(facts & kDirectLiteral) || !(facts & kDistinctKeys)) return false;
  if (count == 0 || count > PropertyMap::kLargestInitialBlock) return false;
  uint32_t depth = 0;
  for (const Instruct& r : *list) {
    switch (r.tag()) {
      case Tag::LoadVal:
      case Tag::LoadVar:
      case Tag::Function:
        if (++depth > kAtOnceDepth) return false;
        break;
      case Tag::Operate:
        if (r.code() < OpPlus || r.code() > OpLessThanEquals || depth < 2) return false;
        depth--;
        break;
      case Tag::Property:
        if (r.flags() != 0 || r.name()->empty() || depth == 0) return false;
        break;
      case Tag::CreateVar:
        if (depth != 1) return false;
        depth = 0;
        break;
      default:
        return false;
    }
  }
  return depth == 0;
}

// Whether each member of a literal built at once is a variable read or a constant, or two
// of them and an operator (see kLiteralSteps), with an operator somewhere.
bool literalSteps(const InstructList* list) {
  auto operand = [](const Instruct& r) { return r.tag() == Tag::LoadVal || r.tag() == Tag::LoadVar; };
  bool step = false;
  for (uint32_t i = 0; i < list->size;) {
    const Instruct* r = list->data() + i;
    if (!operand(r[0]) || i + 1 >= list->size) return false;
    if (r[1].tag() == Tag::CreateVar) {
      i += 2;
    } else if (i + 3 < list->size && operand(r[1]) && r[2].tag() == Tag::Operate && r[3].tag() == Tag::CreateVar) {
      step = true;
      i += 4;
    } else {
      return false;
    }
  }
  return step;
}

[[gnu::noinline]] uint32_t examineLiteral(const Instruct& ins) {
  uint32_t count = 0;
  for (const Instruct& r : *ins.list()) count += r.tag() == Tag::CreateVar;
  uintptr_t shape = 0;
  if (literalAtOnce(ins.list(), count)) {
    shape = kLiteralAtOnce;
    if (ins.list()->size == 2 * count) shape |= kLiteralPairs;  // a load before each store
    if (!(ListFacts(ins.list()) & kFlatLiteral)) shape |= kLiteralMakes;
    else if (literalSteps(ins.list())) shape |= kLiteralSteps;
  }
  ins.SetEngineSlot((count + 1) | shape);
  return count;
}

uint32_t literalSize(const Instruct& ins) {
  uintptr_t n = ins.EngineSlot();
  if (n) return static_cast<uint32_t>(n) - 1;
  return examineLiteral(ins);
}

// Function values of a built literal see the object as `this`, bound in property order.
// The object is not shared yet: its members are walked in place, not copied.
[[gnu::noinline]] void bindMembersThis(Object* obj) {
  obj->Props().ForEach([obj](String*, Value v) {
    if (IsKind(v, Kind::Function)) v.As<Function>()->SetThis(obj);
  });
}

// Inlined: the dispatch loop compiles measurably worse with it out of line.
[[gnu::always_inline]] inline void createObject(Context* c, const Instruct& ins) {
  const InstructList* list = ins.list();
  if ((ListFacts(list) & kDirectLiteral) && StackContextsAllowed()) {
    // Nothing observes the literal's context: its members go straight into the object.
    Object* obj = NewObject(literalSize(ins));
    Context local(Context::OnStack{}, c, list, kCtxPlain);
    local.isLiteral = true;
    local.building = obj;
    RunStackContext(&local, c);
    // Function values see the object as `this` once it is built.
    if (local.builtFunction) bindMembersThis(obj);
    c->value.Push(obj);
    return;
  }
  Context* child = NewCtx(c);
  SetCode(child, ins.list());
  child->isLiteral = true;
  Exec(child);
  Object* obj = NewObject(child->vars.Size());
  // The table's names are distinct and the object is not shared yet.
  child->vars.ForEach([&](String* name, Variable* var) {
    Value v = loadVarValue(var);
    if (IsKind(v, Kind::Function)) v.As<Function>()->SetThis(obj);
    obj->Props().AppendFresh(name, v);
  });
  c->value.Push(obj);
}

// LookupVar inline, for the dispatch loop's reads and stores; c is never null.
[[gnu::always_inline]] inline Variable* lookupVar(Context* c, String* name) {
  return VarTable::FindInChain(
      c, name, [](Context* x) { return &x->vars; }, [](Context* x) { return x->parent; });
}

// A read found in the chain (inlined into the dispatch loop); false leaves the stack alone
// for loadVarMiss.
[[gnu::always_inline]] inline bool loadVar(Context* c, const Instruct& ins) {
  if (Variable* v = lookupVar(c, ins.name())) {
    c->value.Push(loadVarValue(v));
    return true;
  }
  return false;
}

// A variable read of a literal built at once: the chain, then the globals, as the walk's
// loadVar; the empty value when the name is in neither (the walk then raises).
[[gnu::always_inline]] inline Value atOnceRead(Context* c, const Instruct& r, bool& found) {
  if (Variable* v = lookupVar(c, r.name())) return loadVarValue(v);
  Value g = LookupGlobal(r.name());
  found = !g.IsEmpty();
  return g;
}

// Room for n values, left unwritten (a Value clears itself): only what is stored is read.
template <uint32_t n>
union ValueRoom {
  ValueRoom() {}
  Value at[n];
};

// A function made by a literal built at once: defined where the literal's own context would
// hand it on, past every literal context.
[[gnu::noinline]] Value atOnceFunction(Context* c, const Instruct& r) {
  Context* def = c;
  while (def->isLiteral && def->parent) def = def->parent;
  return GcNew<Function>(r.formal(), r.body(), def);
}

// A member of a literal built at once, stored in place i of its object (made first, for the
// member count, and not shared until pushed): a function value takes the key as its name and
// the object as `this` at once, as the walk names it and then binds it in property order.
[[gnu::always_inline]] inline void putAtOnce(PropertyMap::FreshFill& fill, Object* obj, uint32_t i, String* name,
                                             Value v) {
  if (v.IsEmpty()) v = Value::Undefined();
  if (IsKind(v, Kind::Function)) {
    v.As<Function>()->SetName(name);
    v.As<Function>()->SetThis(obj);
  }
  fill.Put(i, name, v);
}

[[gnu::noinline]] bool giveUpAtOnce(const Instruct& ins) {
  ins.SetEngineSlot(ins.EngineSlot() & ~(kLiteralAtOnce | kLiteralPairs | kLiteralMakes | kLiteralSteps));
  return false;
}

// How a literal built at once reads a variable: through a context's chain (the walk's
// loadVar), or for a call whose body returns the literal, its parameters first (a call
// context holding only them) and then its defining context's chain.
struct ChainRead {
  Context* c;
  Value operator()(const Instruct& r, bool& found) const { return atOnceRead(c, r, found); }
};
struct CallRead {
  const NameList* formal;  // distinct plain names
  Args args;
  Context* parent;
  Value operator()(const Instruct& r, bool& found) const {
    String* name = r.name();
    for (uint32_t i = 0; i < formal->size; i++) {
      if ((*formal)[i] == name) return i < args.size() ? args[i] : Value::Undefined();
    }
    return atOnceRead(parent, r, found);
  }
};

// A literal marked kLiteralAtOnce built without walking its list: each record's work done
// as the walk would do it, the members stored into the new object as they come and
// published at once by one size store. False, with nothing seen, when a name is not found,
// an operator meets a value that is not a number (or needs the generic rules) or a read's
// receiver is not a plain object: the mark is dropped and the list walked, now and from then
// on, raising what it raises (the object made is left to the collector).
// kMakes: the literal makes functions (the form without them keeps its registers).
template <bool kMakes, class Read>
[[gnu::always_inline]] inline Object* atOnceObject(Context* c, const Read& read, const Instruct& ins,
                                                   uint32_t count) {
  ValueRoom<kAtOnceDepth> room;
  Value* stack = room.at;
  Object* obj = NewSmallObject(count);
  PropertyMap::FreshFill fill = obj->Props().Fill();
  uint32_t d = 0, n = 0;
  bool found = true;
  for (const Instruct& r : *ins.list()) {
    switch (r.tag()) {
      case Tag::LoadVal:
        stack[d++] = r.value();
        break;
      case Tag::LoadVar:
        stack[d++] = read(r, found);
        if (!found) return giveUpAtOnce(ins), nullptr;
        break;
      case Tag::Operate: {
        Value b = stack[--d], a = stack[d - 1];
        if (!a.IsNumber() || !b.IsNumber()) return giveUpAtOnce(ins), nullptr;
        Value out = NumberOperate(r.code(), a.AsNumber(), b.AsNumber());
        if (out.IsEmpty()) return giveUpAtOnce(ins), nullptr;
        stack[d - 1] = out;
        break;
      }
      case Tag::Property: {
        uintptr_t slot = r.EngineSlot();
        if (!IsKind(stack[d - 1], Kind::Object) || IsFusedMethod(slot)) return giveUpAtOnce(ins), nullptr;
        stack[d - 1] = objectMember(stack[d - 1].As<Object>(), r, slot);
        break;
      }
      default: {
        // A function (the form without them has no case for it, which keeps its switch a
        // few compares), else createVar, as it stores into a literal being built.
        if (kMakes && r.tag() == Tag::Function) {
          stack[d++] = atOnceFunction(c, r);
          break;
        }
        putAtOnce(fill, obj, n++, r.name(), stack[--d]);
      }
    }
  }
  fill.Publish(n);
  return obj;
}

// The object of a literal marked kLiteralPairs, a load and a store per member, or null when
// the mark is dropped. c: where a function member is defined (kMakes only).
template <bool kMakes, class Read>
[[gnu::always_inline]] inline Object* literalPairs(Context* c, const Read& read, const Instruct& ins, uint32_t n) {
  Object* obj = NewSmallObject(n);
  PropertyMap::FreshFill fill = obj->Props().Fill();
  bool found = true;
  const Instruct* r = ins.list()->data();
  for (uint32_t i = 0; i < n; i++, r += 2) {
    Value v;
    if (r->tag() == Tag::LoadVal) {
      v = r->value();
    } else if (!kMakes || r->tag() == Tag::LoadVar) {
      v = read(*r, found);
      if (!found) return giveUpAtOnce(ins), nullptr;
    } else {
      v = atOnceFunction(c, *r);
    }
    putAtOnce(fill, obj, i, r[1].name(), v);
  }
  fill.Publish(n);
  return obj;
}

// The object of a literal marked kLiteralSteps, per member a load and a store, or two loads,
// an operator and a store; null when the mark is dropped.
template <class Read>
[[gnu::always_inline]] inline Object* literalSteps(const Read& read, const Instruct& ins, uint32_t n) {
  Object* obj = NewSmallObject(n);
  PropertyMap::FreshFill fill = obj->Props().Fill();
  bool found = true;
  auto operand = [&](const Instruct& r) { return r.tag() == Tag::LoadVal ? r.value() : read(r, found); };
  const Instruct* r = ins.list()->data();
  for (uint32_t i = 0; i < n; i++) {
    Value v = operand(r[0]);
    if (!found) return giveUpAtOnce(ins), nullptr;
    if (r[1].tag() == Tag::CreateVar) {
      r += 1;
    } else {
      Value b = operand(r[1]);
      if (!found || !v.IsNumber() || !b.IsNumber()) return giveUpAtOnce(ins), nullptr;
      v = NumberOperate(r[2].code(), v.AsNumber(), b.AsNumber());
      if (v.IsEmpty()) return giveUpAtOnce(ins), nullptr;
      r += 3;
    }
    putAtOnce(fill, obj, i, r->name(), v);
    r += 1;
  }
  fill.Publish(n);
  return obj;
}

// The forms for the dispatch loop: the object pushed, or false with nothing pushed.
[[gnu::always_inline]] inline bool pushBuilt(Context* c, Object* obj) {
  if (!obj) return false;
  c->value.Push(obj);
  return true;
}
template <bool kMakes>
[[gnu::noinline]] bool buildLiteralAtOnce(Context* c, const Instruct& ins, uint32_t count) {
  return pushBuilt(c, atOnceObject<kMakes>(c, ChainRead{c}, ins, count));
}
template <bool kMakes>
[[gnu::noinline]] bool buildLiteralPairs(Context* c, const Instruct& ins, uint32_t n) {
  return pushBuilt(c, literalPairs<kMakes>(c, ChainRead{c}, ins, n));
}
[[gnu::noinline]] bool buildLiteralSteps(Context* c, const Instruct& ins, uint32_t n) {
  return pushBuilt(c, literalSteps(ChainRead{c}, ins, n));
}

// A literal marked kLiteralAtOnce, given its record's slot (one call from the dispatch loop).
[[gnu::noinline]] bool buildAtOnce(Context* c, const Instruct& ins, uintptr_t shape) {
  auto n = static_cast<uint32_t>(shape) - 1;
  if (shape & kLiteralMakes) {
    return shape & kLiteralPairs ? buildLiteralPairs<true>(c, ins, n) : buildLiteralAtOnce<true>(c, ins, n);
  }
  if (shape & kLiteralPairs) return buildLiteralPairs<false>(c, ins, n);
  return shape & kLiteralSteps ? buildLiteralSteps(c, ins, n) : buildLiteralAtOnce<false>(c, ins, n);
}

// The slot of the literal record opening a body with kReturnsLiteral, examined if it was not
// yet; 0 when the call should walk (at the depth or stack limit the walk raises).
[[gnu::always_inline]] inline uintptr_t returnedLiteralShape(const Instruct& ins) {
  char probe;
  if (t_depth >= kMaxDepth || reinterpret_cast<uintptr_t>(&probe) < t_stackLimit) return 0;
  uintptr_t shape = ins.EngineSlot();
  if (!shape) {
    literalSize(ins);
    shape = ins.EngineSlot();
  }
  return shape;
}

[[gnu::noinline]] Object* callLiteralSteps(const CallRead& read, const Instruct& ins, uint32_t n) {
  return literalSteps(read, ins, n);
}
[[gnu::noinline]] Object* callLiteralAtOnce(const CallRead& read, const Instruct& ins, uint32_t n) {
  return atOnceObject<false>(nullptr, read, ins, n);
}

}  // namespace

bool ReturnLiteralAtOnce(Context* c) {
  const Instruct& ins = c->code->data()[0];
  uintptr_t shape = returnedLiteralShape(ins);
  if (!(shape & kLiteralAtOnce) || !buildAtOnce(c, ins, shape)) return false;
  c->index = c->size + 1;  // where the return leaves a call's walk
  return true;
}

Value ReturnedLiteralOfCall(const InstructList* body, const NameList* formal, Args args, Context* parent) {
  return LiteralOfCall(body->data()[0], formal, args, parent);
}

Value LiteralOfCall(const Instruct& ins, const NameList* formal, Args args, Context* parent) {
  uintptr_t shape = returnedLiteralShape(ins);
  if ((shape & (kLiteralAtOnce | kLiteralMakes)) != kLiteralAtOnce) return Value();
  auto n = static_cast<uint32_t>(shape) - 1;
  CallRead read{formal, args, parent};
  Object* obj = shape & kLiteralPairs   ? literalPairs<false>(nullptr, read, ins, n)
                : shape & kLiteralSteps ? callLiteralSteps(read, ins, n)
                                        : callLiteralAtOnce(read, ins, n);
  return obj ? Value(obj) : Value();
}

namespace {

// A stack call of f whose body has kGuardedBody or kMemberGuardedBody: the guard worked out at
// once over the arguments (see GuardedCall), or the walk from where its `if` goes on; the
// whole walk when the walked list is not of that form or a value is not a number.
[[gnu::noinline]] Value guardedCall(const Function* f, Args args, const InstructList* body, uint32_t facts) {
  const InstructList* walked = (facts & kBodySplices) ? SplicedFunctionBody(body) : body;
  uint32_t from = 0;
  if (uint32_t guard = walked->EngineFlags() & (kGuardedBody | kMemberGuardedBody)) {
    Value v = guard & kGuardedBody ? GuardedCall(f->formal(), walked, args, from)
                                   : MemberGuardedCall(f->formal(), walked, args, from);
    if (!v.IsEmpty()) return v;
    if (from & kGuardReturnsLiteral) {
      v = LiteralOfCall(walked->data()[from & ~kGuardReturnsLiteral], f->formal(), args, f->ctx());
      if (!v.IsEmpty()) return v;
      from = 0;
    }
    if (from) return stackCallFrom(f, args, walked, from);
  }
  return stackCall(f, args, body, facts);
}

// A call record's stack call of f whose body has kArithmeticBody, kReturnsLiteral or a guard:
// its result at once when ArithmeticCall, ReturnedLiteralOfCall or guardedCall has one,
// otherwise the stack call. Apart, so that the common stack call tests nothing more for them.
[[gnu::noinline]] Value quickBodyCall(const Function* f, Args args, const InstructList* body, uint32_t facts) {
  Value v;
  if (facts & kArithmeticBody) {
    v = ArithmeticCall(f->formal(), body, args);
  } else if (facts & kReturnsLiteral) {
    v = ReturnedLiteralOfCall(body, f->formal(), args, f->ctx());
  } else {
    return guardedCall(f, args, body, facts);
  }
  return v.IsEmpty() ? stackCall(f, args, body, facts) : v;
}

[[gnu::noinline]] const Instruct* dropUpdateMark(const Instruct* ip) {
  ip->SetEngineSlot(0);
  return nullptr;
}

// dropUpdateMark for a statement a marked one before it went on to at once: the walk goes on
// with its records.
[[gnu::noinline]] const Instruct* droppedInChain(const Instruct* ip) {
  ip->SetEngineSlot(0);
  return ip;
}

// LookupVar for an update statement's fast path: no call on the way, so that path needs
// no saved registers. False when a table on the chain keeps an index (the caller then
// takes LookupVar). c is a running context, never null.
[[gnu::always_inline]] inline bool lookupVarUnindexed(Context* c, const String* name, Variable** out) {
  Context* x = c;
  do {
    if (!x->vars.FindUnindexed(name, out)) return false;
    if (*out) return true;
    x = x->parent;
  } while (x);
  return true;
}

template <bool kLeaf>
[[gnu::always_inline]] inline bool updateLookup(Context* c, String* name, Variable** out) {
  if constexpr (kLeaf) {
    return lookupVarUnindexed(c, name, out);
  } else {
    *out = LookupVar(c, name);
    return true;
  }
}

template <bool kLeaf, bool kValue>
const Instruct* fusedCondition(Context* c, const Instruct* ip, uintptr_t mark);

// The condition at test, reached by a loop's step (see kUpdateLoopsBack) of mark step that
// stored the number now into the variable named stepped: where its `while` sends the walk, or the
// condition's records when its mark was dropped or is dropped now.
[[gnu::noinline]] const Instruct* loopTest(Context* c, const Instruct* test, const String* stepped, Value now,
                                           uintptr_t step);

// A marked update statement run at once (see kUpdateStatement): the end of the walk, or
// nullptr when a variable is missing or constant or an operand is not a number, for the
// records to run one by one (nothing is changed then; the mark is dropped, so a statement
// working on texts does not try again). Out of line: the dispatch loop keeps its registers.
// The leaf form hands a chain with an indexed table to the general form.
template <bool kLeaf>
[[gnu::noinline]] const Instruct* updateStatement(Context* c, const Instruct* ip, uintptr_t mark,
                                                  uint32_t stackBase) {
  Variable* var;
  if (!updateLookup<kLeaf>(c, ip->name(), &var)) return updateStatement<false>(c, ip, mark, stackBase);
  if (!var || var->modifier == Modifier::Const) return dropUpdateMark(ip);
  Value x = loadVarValue(var);
  if (!x.IsNumber()) return dropUpdateMark(ip);
  // The operand: a constant after x (or after x read twice, x++), or another variable.
  const Instruct* k = ip + UpdateOperandOffset(mark);
  Value y = k->value();
  if (mark & kUpdateOperandVar) {
    Variable* other;
    if (!updateLookup<kLeaf>(c, k->name(), &other)) return updateStatement<false>(c, ip, mark, stackBase);
    if (!other) return dropUpdateMark(ip);
    y = loadVarValue(other);
    if (!y.IsNumber()) return dropUpdateMark(ip);
  }
  // Addition, the usual case, without the operator table (and it always has a result).
  uint8_t op = UpdateOperator(mark);
  Value r;
  if (__builtin_expect(op == OpPlus, 1)) {
    r = Value::Number(x.AsNumber() + y.AsNumber());
  } else {
    r = NumberOperate(op, x.AsNumber(), y.AsNumber());
    if (r.IsEmpty()) return nullptr;
  }
  storeVarValue(var, r);
  // The statement's end.
  c->value.Truncate(stackBase);
  c->ellipsisCount = 0;
  const Instruct* next = ip + UpdateStatementLength(mark);
  if (mark & kUpdateLoopsBack) return loopTest(c, next + next->distance(), ip->name(), r, mark);
  return next;
}

// The two-number result of an operator a marked property update runs that NumberOperate
// leaves to the generic path: the remainder and the power as that path gives them for two
// numbers. Out of line: the update's own path saves no registers for the calls.
[[gnu::noinline]] double numberArithmeticSlow(uint8_t op, double a, double b) {
  return op == OpModules ? std::fmod(a, b) : std::pow(a, b);
}

// The operator of a number program's step that is none of + - * / applied to two numbers, as
// the records apply it: the remainders and powers NumberOperate leaves to the generic path
// out of line.
[[gnu::noinline]] double programOperate(uint8_t op, double a, double b) {
  Value out = NumberOperate(op, a, b);
  return out.IsEmpty() ? numberArithmeticSlow(op, a, b) : out.AsNumber();
}

// A marked property update or number declaration (see kPropertyUpdate) run at once from its
// program (see NumberProgram): each name looked up once, then the steps, then the store or
// the declaration, then the next statement when the program is chained to it. The steps jump
// from one to the next through a table of their codes, the top of the stack kept in a
// register. The end of the walk, or nullptr for the records to run one by one when a variable
// is missing, a value met is not a number, a receiver is not a plain object, the store would
// go through a set hook or to a constant, or a declaration would not be new: nothing is
// changed before the store, so the records raise what they raise; the mark is dropped (kept
// for a repeated declaration, whose records raise), as it is for a statement without a
// program (more names than one holds). The leaf form hands a chain with an indexed table to
// the general form.
template <bool kLeaf>
[[gnu::noinline]] const Instruct* propertyUpdate(Context* c, const Instruct* ip, uintptr_t mark,
                                                 uint32_t stackBase) {
  const NumberProgram* prog = NumberProgramOf(ip, PropertyUpdateLength(mark));
  if (!prog) return dropUpdateMark(ip);  // more names than a program holds: the records run
  const Instruct* const first = ip;
  // A statement reached through a chain falls back where it stands (its mark dropped, so the
  // walk runs its records from there); the first one as the walk's caller expects. The
  // statement then starts a chain of its own, so the walk coming back to it still sees it
  // as the first.
#define ZARN_DROP() return ip == first ? dropUpdateMark(ip) : droppedInChain(ip)
  // The chain's variables (see NumberProgram::slot) and which of them this run has found.
  Variable* vars[NumberProgram::kSlots];
  uint32_t found = 0;
  for (;;) {
    const uint32_t names = prog->names;
    for (uint32_t i = 0; i < names; i++) {
      const uint32_t slot = prog->slot[i];
      if (found >> slot & 1) continue;
      if (!updateLookup<kLeaf>(c, prog->name[i], &vars[slot])) {
        // The general form for this statement, from the walk when a chain reached it.
        if (ip != first) return ip;
        return propertyUpdate<false>(c, ip, mark, stackBase);
      }
      if (!vars[slot]) ZARN_DROP();
      found |= 1u << slot;
    }
    // The values below the top; the first push stores the unset top into st[1], never read.
    double st[kPropertyUpdateDepth + 1];
    double* sp = st;
    double acc = 0, b;
    const NumberProgram::Step* step = prog->step;
    static_assert(NumberProgram::kEnd == 4 * NumberProgram::kOps);
#define ZARN_STEP_LABELS(FROM) &&FROM##Push, &&FROM##Plus, &&FROM##Minus, &&FROM##Times, &&FROM##Divide, &&FROM##Other
    static const void* const kSteps[] = {ZARN_STEP_LABELS(Var), ZARN_STEP_LABELS(Member), ZARN_STEP_LABELS(Const),
                                         ZARN_STEP_LABELS(Stack), &&End};
#undef ZARN_STEP_LABELS
#define ZARN_NEXT_STEP() goto* kSteps[(++step)->code]
#define ZARN_STEPS(FROM, FETCH)             \
    FROM##Push:                             \
    FETCH;                                  \
    *++sp = acc;                            \
    acc = b;                                \
    ZARN_NEXT_STEP();                       \
    FROM##Plus:                             \
    FETCH;                                  \
    acc = acc + b;                          \
    ZARN_NEXT_STEP();                       \
    FROM##Minus:                            \
    FETCH;                                  \
    acc = acc - b;                          \
    ZARN_NEXT_STEP();                       \
    FROM##Times:                            \
    FETCH;                                  \
    acc = acc * b;                          \
    ZARN_NEXT_STEP();                       \
    FROM##Divide:                           \
    FETCH;                                  \
    acc = acc / b;                          \
    ZARN_NEXT_STEP();                       \
    FROM##Other:                            \
    FETCH;                                  \
    acc = programOperate(step->op, acc, b); \
    ZARN_NEXT_STEP();
    goto* kSteps[step->code];
    ZARN_STEPS(Var, {
      Value v = loadVarValue(vars[step->name]);
      if (!v.IsNumber()) ZARN_DROP();
      b = v.AsNumber();
    })
    ZARN_STEPS(Member, {
      Value v = loadVarValue(vars[step->name]);
      if (!IsKind(v, Kind::Object)) ZARN_DROP();
      std::atomic_ref<uint32_t> kept(step->hint);
      const uint32_t before = kept.load(std::memory_order_relaxed);
      uint32_t hint = before;
      v = v.As<Object>()->Get(step->key, hint);
      if (hint != before) kept.store(hint, std::memory_order_relaxed);
      if (!v.IsNumber()) ZARN_DROP();  // undefined for a missing member
      b = v.AsNumber();
    })
    ZARN_STEPS(Const, b = step->k)
    // The right operand is the top, the left one the value below it.
    ZARN_STEPS(Stack, {
      b = acc;
      acc = *sp--;
    })
#undef ZARN_STEPS
#undef ZARN_NEXT_STEP
  End:
    const Value result = Value::Number(acc);
    const Instruct* const next = ip + PropertyUpdateLength(mark);
    if (mark & kPropertyUpdateDeclare) {
      // As createVar declares a static name: new to the running context (a literal being
      // built or a spread count take the record's own path).
      if (c->building || c->ellipsisCount) ZARN_DROP();
      const Instruct* decl = next - 2;
      String* name = decl->name();
      uint8_t mod = static_cast<uint8_t>(decl->mod());
      Variable* made =
          c->stackChain ? c->vars.DeclareNewPrivate(name, result, mod) : c->vars.DeclareNew(name, result, mod);
      // A repeated name keeps the mark; a statement reached by a chain is handed to the walk,
      // which comes back to it as the first of its own.
      if (!made) return ip == first ? nullptr : ip;
      vars[prog->declaredSlot] = made;
      found |= 1u << prog->declaredSlot;
    } else {
      Variable* var = vars[prog->target];
      if (mark & kPropertyUpdateToVar) {
        if (var->modifier == Modifier::Const) ZARN_DROP();
        storeVarValue(var, result);
      } else {
        Value recv = loadVarValue(var);
        if (!IsKind(recv, Kind::Object) || recv.As<Object>()->HasSetHook()) ZARN_DROP();
        std::atomic_ref<uint32_t> kept(prog->targetHint);
        uint32_t before = kept.load(std::memory_order_relaxed), hint = before;
        recv.As<Object>()->Props().SetInline(prog->targetKey, result, hint);  // no set hook
        if (hint != before) kept.store(hint, std::memory_order_relaxed);
      }
    }
    // The statement's end.
    c->value.Truncate(stackBase);
    c->ellipsisCount = 0;
    // The next statement at once, as the walk's dispatch would take it.
    if (prog->chained) {
      uintptr_t nextMark = next->EngineSlot();
      if (IsPropertyUpdateMark(nextMark)) {
        if (const NumberProgram* nextProg = NumberProgramOf(next, PropertyUpdateLength(nextMark))) {
          ip = next;
          mark = nextMark;
          prog = nextProg;
          if (prog->restarts) found = 0;
          continue;
        }
      }
    }
    return next;
  }
#undef ZARN_DROP
}

[[gnu::noinline]] void loadVarMiss(Context* c, const Instruct& ins) {
  String* name = ins.name();
  Value g = LookupGlobal(name);
  if (g.IsEmpty()) ThrowReferenceError(name->str() + " 未定义", c);
  c->value.Push(g);
}

[[noreturn, gnu::noinline]] void modifyVarFailed(Context* c, const Instruct& ins, const Variable* var) {
  if (!var) ThrowReferenceError(ins.name()->str() + " 未定义", c);
  ThrowTypeError(kMsgConstAssign, c);
}

// An assignment to a variable of the chain that is not a constant (inlined into the dispatch
// loop); otherwise nothing is popped and the caller raises through modifyVarFailed.
[[gnu::always_inline]] inline Variable* modifyVar(Context* c, const Instruct& ins) {
  Variable* var = lookupVar(c, ins.name());
  if (__builtin_expect(!var || var->modifier == Modifier::Const, 0)) return nullptr;
  Value v = c->value.Pop();
  if (v.IsEmpty()) v = Value::Undefined();
  storeVarValue(var, v);
  return var;
}

// `t + a + b ...` where t is a text and each further operand a text or a number pushed by a
// constant or an unmarked variable read of the chain: ip is the first `+`, its operands on
// the stack. The run's pieces are taken at once and t grows once, instead of one new text
// per `+`. Nothing the skipped records do can be seen (reads only), and each piece's text
// is the one its `+` would append. Returns the record after the last `+` taken, or null
// (the stack untouched) when the run has no second `+`.
constexpr uint32_t kConcatRun = kConcatTextsMax;
[[gnu::noinline]] const Instruct* concatRun(Context* c, const Instruct* ip, const Instruct* end) {
  ValueRoom<kConcatRun> room;
  Value* pieces = room.at;
  pieces[0] = c->value.Peek();
  if (!pieces[0].IsString() && !pieces[0].IsNumber()) return nullptr;
  uint32_t n = 1;
  for (; n < kConcatRun && end - ip > 2; ip += 2) {
    const Instruct& load = ip[1];
    if (ip[2].tag() != Tag::Operate || ip[2].code() != OpPlus) break;
    Value v;
    if (load.tag() == Tag::LoadVal) {
      v = load.value();
    } else if (load.tag() == Tag::LoadVar && load.EngineSlot() == 0) {
      Variable* var = lookupVar(c, load.name());
      if (!var) break;
      v = loadVarValue(var);
    } else {
      break;
    }
    if (!v.IsString() && !v.IsNumber()) break;
    pieces[n++] = v;
  }
  if (n < 2) return nullptr;
  Value head = c->value.At(c->value.Size() - 2);
  c->value.Pop();
  c->value.SetTop(ConcatTexts(head.AsString(), pieces, n));
  return ip + 1;
}

void operate(Context* c, uint8_t code) {
  switch (code) {
    case OpNullish: {
      Value top = c->value.Peek();
      if (nullish(top)) {
        c->value.Pop();
        c->index += 2;
      } else {
        c->index += 1;
      }
      return;
    }
    case OpOr: {
      if (!truth(c->value.Peek())) {
        c->value.Pop();
        c->index += 2;
      } else {
        c->index += 1;
      }
      return;
    }
    case OpAnd: {
      if (truth(c->value.Peek())) {
        c->value.Pop();
        c->index += 2;
      } else {
        c->index += 1;
      }
      return;
    }
    case OpNot:
    case OpUnaryMinus:
    case OpUnaryPlus:
    case OpBitNot: {
      Value v = c->value.Pop();
      c->value.Push(jsToCalculate(v, Value(), code, c));
      c->index += 1;
      return;
    }
    default: {
      Value r = c->value.Pop();
      Value l = c->value.Pop();
      c->value.Push(jsToCalculate(l, r, code, c));
      c->index += 1;
      return;
    }
  }
}

// A context and a first block of n entries take 176 + 32 n bytes, a whole number of
// granules, so with the collector's byte past the end they would always take one granule
// more than they fill. The padding after the last record's modifier is not asked for: it
// holds nothing, and as the whole size is a multiple of 8 and the padding shorter, the
// object (the size asked, the byte past the end, rounded up to 16) still spans it.
constexpr size_t kLastRecordPadding = sizeof(Variable) - (offsetof(Variable, modifier) + sizeof(Modifier));
static_assert(sizeof(Context) % 8 == 0 && sizeof(Variable) % 8 == 0 && kLastRecordPadding < 8);

HeapContextSize heapContextSize(uint32_t entries, size_t context = sizeof(Context)) {
  return {entries, context + VarTable::BlockBytes(entries) - kLastRecordPadding};
}

}  // namespace

const HeapContextSize kHeapContextSizes[4] = {heapContextSize(1), heapContextSize(2), heapContextSize(4),
                                              heapContextSize(8)};
const HeapContextSize kHeapCallSizes[4] = {
    heapContextSize(1, kHeapCallContextBytes), heapContextSize(2, kHeapCallContextBytes),
    heapContextSize(4, kHeapCallContextBytes), heapContextSize(8, kHeapCallContextBytes)};

Context* NewCtxWithVars(Context* parent, const InstructList* list, uint32_t names) {
  const HeapContextSize& size = HeapContextSizeFor(names);
  void* mem = GC_MALLOC(size.bytes);
  if (!mem) throw std::bad_alloc();
  Context* c = new (mem) Context(Context::OnHeap{}, parent);
  SetCode(c, list);
  c->vars.AdoptInitialBlock(static_cast<char*>(mem) + sizeof(Context), size.entries);
  return c;
}

Context* MaterializeChain(Context* c) {
  Context* head = nullptr;
  Context** link = &head;
  Context* x = c;
  for (; x && x->stackChain; x = x->parent) {
    Context* s = GcNew<Context>();
    s->code = x->code;
    s->size = x->size;
    s->index = x->index;
    // A copy has no pass context beside it: a loop as any other.
    s->statement = x->statement == kCtxLoopWithPass ? kCtxLoop : x->statement == kCtxPass ? kCtxPlain : x->statement;
    s->vm = x->vm;
    s->sourceFile = x->sourceFile;
    *link = s;
    link = &s->parent;
  }
  *link = x;
  return head;
}

void HandFailureToParent(Context* local, Context* parent) {
  if (parent && parent->vm) {
    Context* self = local;
    parent->vm->error.compare_exchange_strong(self, parent, std::memory_order_relaxed);
  }
}

void ReserveDeclarations(Context* c) {
  if (c->index == 0 && !c->building) c->vars.Reserve(c->vars.Size() + CountDeclarations(c->code));
}

Variable* LookupVar(Context* c, String* name) { return lookupVar(c, name); }

bool BuildLiteralAtOnce(Context* c, const Instruct& ins) {
  uintptr_t shape = ins.EngineSlot();
  return (shape & kLiteralAtOnce) && buildAtOnce(c, ins, shape);
}

namespace {

// A block or loop context on the native stack with room for its first variables
// in the same frame, as a stack-safe call has: a pass whose block declares a name allocates
// nothing. Out of line so that the dispatch loop's own frame, which deep recursion repeats,
// does not grow by the room.
// A list with kManyDeclarations runs through Exec, which reserves its table first. The room
// holds 4 entries, or 8 or 16 for a list declaring more, so up to 16 names never grow the
// table (a block of 16 takes only its index from the heap).
template <void (*kRun)(Context*), uint32_t kEntries = kSmallDeclarationRoom, size_t kBytes = 256>
[[gnu::noinline]] void runStackSafeDeclaring(const InstructList* list, Context* c, uint16_t statement) {
  StackVarRoom<kEntries, kBytes> vars;
  Context local(Context::OnStack{}, c, list, statement);
  vars.AdoptInto(&local);
  RunStackContext(&local, c, kRun);
}

// runStackSafeDeclaring of a list declaring more names than the smallest room holds.
[[gnu::noinline]] void runStackSafeWide(const InstructList* list, uint32_t facts, Context* c, uint16_t statement) {
  if (facts & kManyDeclarations) return runStackSafeDeclaring<Exec>(list, c, statement);
  if (OwnDeclarations(facts) > 8) return runStackSafeDeclaring<ExecPrepared, 16, 640>(list, c, statement);
  runStackSafeDeclaring<ExecPrepared, 8, 512>(list, c, statement);
}

// facts are list's, read by the caller.
inline void runStackSafe(const InstructList* list, uint32_t facts, Context* c, uint16_t statement) {
  if (facts & (kDeclares | kManyDeclarations)) {
    if (__builtin_expect(facts & (kManyDeclarations | kWideDeclarations), 0)) {
      return runStackSafeWide(list, facts, c, statement);
    }
    return runStackSafeDeclaring<ExecPrepared>(list, c, statement);
  }
  Context local(Context::OnStack{}, c, list, statement);
  RunStackContext(&local, c, ExecPrepared);
}

// A loop context on the native stack whose list has kReusesPass, with the context its
// block's passes run in beside it: made at the first pass and started afresh at each next
// one (an empty table, stack and spread count, the walk from the first record), as nothing a
// stack-safe pass runs can keep it. A pass then costs no context set-up or frame of its own.
struct LoopFrame {
  LoopFrame(const InstructList* list, Context* parent) : loop(Context::OnStack{}, parent, list, kCtxLoopWithPass) {}
  Context loop;  // first: the frame is found from the loop context
  // The list of the block record the pass context walks once made, and its own walked list
  // (the spliced copy when there is one).
  const InstructList* block = nullptr;
  const InstructList* body = nullptr;
  alignas(Context) char passRoom[sizeof(Context)];
  StackVarRoom<kSmallDeclarationRoom, 256> loopVars;
  StackVarRoom<kPassRoom, 512> passVars;
  Context* pass() { return reinterpret_cast<Context*>(passRoom); }
};
static_assert(std::is_standard_layout_v<LoopFrame> && std::is_trivially_destructible_v<Context>);

void execLoopWithPass(Context* c);

[[gnu::noinline]] void runStackSafeLoop(const InstructList* list, Context* c) {
  LoopFrame f(list, c);
  f.loopVars.AdoptInto(&f.loop);
  RunStackContext(&f.loop, c, execLoopWithPass);
}

// The pass context of f as a fresh one for its next pass, but for its table.
[[gnu::always_inline]] inline void restartPass(LoopFrame* f) { RestartStackContext(f->pass(), f->body); }

// The context beside the loop context c (of kind kCtxLoopWithPass) started for a pass of the
// block record, of the kind given, to be walked next; nullptr when the block is not the one that context is for,
// or a debugger is installed, for the caller to run it as any block.
[[gnu::noinline]] Context* startPass(const Instruct& record, Context* c, uint16_t kind) {
  LoopFrame* f = reinterpret_cast<LoopFrame*>(c);
  const InstructList* list = record.list();
  Context* pass = f->pass();
  if (__builtin_expect(list != f->block, 0)) {
    if (f->block || !StackContextsAllowed()) return nullptr;
    uint32_t facts = ListFacts(list);
    if (!(facts & (kNoCapture | kStackSafe)) || !(facts & kDeclares) || (facts & kManyDeclarations) ||
        OwnDeclarations(facts) > kPassRoom) {
      return nullptr;
    }
    f->body = (facts & kSplicesBlocks) ? SplicedBody(record) : list;
    new (pass) Context(Context::OnStack{}, c, f->body, kCtxPlain);
    f->block = list;
  } else {
    if (!StackContextsAllowed()) return nullptr;
    restartPass(f);
  }
  f->passVars.AdoptInto(pass);
  pass->statement = kind;
  return pass;
}

// A pass of the block record in the loop context c in its own walk (the walk with the
// debugger's hook runs passes so); false as startPass says.
[[gnu::noinline]] bool runReusedPass(const Instruct& record, Context* c) {
  Context* pass = startPass(record, c, kCtxPlain);
  if (!pass) return false;
  RunStackContext(pass, c, ExecUnhooked);
  return true;
}

// A heap child of c walking list (facts are its facts): one that declares (a closure's pass
// in a loop) gets its first variables with its context.
Context* newListCtx(Context* c, const InstructList* list, uint32_t facts) {
  if (facts & kDeclares) return NewCtxWithVars(c, list, OwnDeclarations(facts));
  Context* child = NewCtx(c);
  SetCode(child, list);
  return child;
}

}  // namespace

Context* ExecBlock(const InstructList* list, Context* c, bool keep) {
  uint32_t facts = keep ? 0 : ListFacts(list);
  if ((facts & kNoCapture) || ((facts & kStackSafe) && StackContextsAllowed())) {
    // Nothing in the block can keep its context, so it lives on the native stack (which the
    // collector scans) instead of the heap.
    runStackSafe(list, facts, c, kCtxPlain);
    return nullptr;
  }
  Context* child = newListCtx(c, list, facts);
  Exec(child);
  return keep ? child : nullptr;
}

namespace {

// ExecBlock of a `block` record's list: a context on the native stack walks the list with
// its flat blocks in place, when it has any (see SplicedBody).
[[gnu::noinline]] void execBlockRecord(const Instruct& record, Context* c) {
  const InstructList* list = record.list();
  uint32_t facts = ListFacts(list);
  if ((facts & kNoCapture) || ((facts & kStackSafe) && StackContextsAllowed())) {
    if ((facts & kSplicesBlocks) && StackContextsAllowed()) {
      list = SplicedBody(record);
      facts = list->EngineFlags();
    }
    runStackSafe(list, facts, c, kCtxPlain);
    return;
  }
  Exec(newListCtx(c, list, facts));
}

// A comparison's result taken by the `if` (109) or `while` (108) record at next: where the
// walk goes on, as those records would send it (end when a `while` ends the loop), or nullptr
// when the record at next is neither.
[[gnu::always_inline]] inline const Instruct* fusedBranch(Context* c, const Instruct* next, const Instruct* end,
                                                          Value result) {
  if (!result.IsBool() || next >= end || next->tag() != Tag::Command) return nullptr;
  switch (next->code()) {
    case 109: return result.IsTrue() ? next + 2 : next + 1;
    case 108:
      if (result.IsTrue()) return next + 1;
      c->End();
      return end;
    default: return nullptr;
  }
}

[[gnu::noinline]] const Instruct* dropConditionMark(const Instruct* ip) {
  ip->SetEngineSlot(0);
  return nullptr;
}

// The arithmetic step of a marked condition on two numbers, as the operator gives it, into
// out; false for a remainder the records must work out (fmod, called from here, would cost
// every condition saved registers). For a whole dividend below 2^53 and a whole divisor,
// fmod is the integer remainder with the dividend's sign (a zero's sign is lost, which no
// comparison sees).
[[gnu::always_inline]] inline bool conditionArithmetic(uintptr_t mark, double a, double b, double& out) {
  uint8_t op = ConditionArithmetic(mark);
  if (op == OpModules) {  // the usual step in a condition, tested first
    if (!(mark & kConditionWholeDivisor) && !WholeDivisor(b)) return false;
    double m = std::fabs(a);
    if (!(m < 9007199254740992.0)) return false;
    // Both below 2^53: the signed conversions are single instructions.
    auto u = static_cast<int64_t>(m), k = static_cast<int64_t>(b);
    if (static_cast<double>(u) != m) return false;
    // Divisions of 32-bit operands are the quicker ones.
    int64_t r = (u | k) >> 32 ? u % k : static_cast<int64_t>(static_cast<uint32_t>(u) % static_cast<uint32_t>(k));
    out = std::copysign(static_cast<double>(r), a);
    return true;
  }
  switch (op) {
    case OpPlus: out = a + b; return true;
    case OpMinus: out = a - b; return true;
    case OpMultiply: out = a * b; return true;
    case OpDivide: out = a / b; return true;
    default: return false;  // a mark of a property or of `&&` and `||` (see kConditionProperty)
  }
}

// The relation of two numbers (see kCondition).
[[gnu::always_inline]] inline uint32_t relationOf(double a, double b) {
  return a < b ? kRelationLess : a > b ? kRelationGreater : a == b ? kRelationEqual : kRelationUnordered;
}

// How a fused condition's operand was read (see conditionOperand).
enum class Operand { kNumber, kIndexed, kNone };

// A fused condition's operand at r into out: the record's number constant, or the number
// its variable holds; kIndexed when the leaf lookup meets a table with an index, kNone when
// the variable is missing or holds no number (seen then keeps the value it holds, if any).
template <bool kLeaf>
[[gnu::always_inline]] inline Operand conditionOperand(Context* c, const Instruct* r, bool isVar, double& out,
                                                       Value& seen) {
  Value y = r->value();
  if (isVar) {
    Variable* var;
    if (!updateLookup<kLeaf>(c, r->name(), &var)) return Operand::kIndexed;
    if (!var) return Operand::kNone;
    y = loadVarValue(var);
    if (!y.IsNumber()) {
      seen = y;
      return Operand::kNone;
    }
  }
  out = y.AsNumber();
  return Operand::kNumber;
}
template <bool kLeaf>
[[gnu::always_inline]] inline Operand conditionOperand(Context* c, const Instruct* r, bool isVar, double& out) {
  Value seen;
  return conditionOperand<kLeaf>(c, r, isVar, out, seen);
}

// Where the records from t on send a fused test's truth v, as they would take it from the
// stack: `&&` and `||` with their `to` either go on with their right operand or pass v on
// to where the `to` goes, an `if` with its `to` and a `while` branch on it, and any other
// record finds v pushed.
[[gnu::noinline]] const Instruct* landTruth(Context* c, const Instruct* t, bool v) {
  const Instruct* end = c->code->data() + c->size;
  while (t + 1 < end) {
    if (t->tag() == Tag::Operate && (t->code() == OpAnd || t->code() == OpOr) && t[1].tag() == Tag::To) {
      if (t->code() == OpAnd ? v : !v) return t + 2;
      t += 1 + t[1].distance();
    } else if (t->tag() == Tag::Command && t->code() == 109 && t[1].tag() == Tag::To) {
      return v ? t + 2 : t + 1 + t[1].distance();
    } else {
      break;
    }
  }
  if (t < end && t->tag() == Tag::Command && t->code() == 108) {
    if (v) return t + 1;
    c->End();
    return end;
  }
  c->value.Push(Value::Bool(v));
  return t;
}

// A marked condition's truth for the record after it to read (see kConditionValue). Out of
// line: the conditions' paths save no registers for the push.
[[gnu::noinline]] const Instruct* pushTruth(Context* c, const Instruct* next, bool yes) {
  c->value.Push(Value::Bool(yes));
  return next;
}

// Where a marked condition's `if` or `while` at cmd sends the walk for the test's truth yes
// (or the record after it, which takes the truth pushed: see kConditionValue).
template <bool kValue>
[[gnu::always_inline]] inline const Instruct* conditionBranch(Context* c, const Instruct* cmd, uintptr_t mark,
                                                              bool yes) {
  if constexpr (kValue) return pushTruth(c, cmd, yes);
  if (mark & kConditionWhile) {
    if (yes) return cmd + 1;
    c->End();
    return c->code->data() + c->size;
  }
  // `if`: on past its `to` when true, where the `to` goes when false.
  return yes ? cmd + 2 : cmd + 1 + cmd[1].distance();
}

// The truth of a marked condition read by `&&` or `||` at t with its `to` (see
// kConditionLogic): on with the right operand, or the truth handed on where the `to` goes.
[[gnu::always_inline]] inline const Instruct* logicBranch(Context* c, const Instruct* t, uintptr_t mark, bool yes) {
  if ((mark & kConditionOr) ? !yes : yes) return t + 2;
  return landTruth(c, t + 1 + t[1].distance(), yes);
}

// The `length` of recv, a text or not, through the general read, which runs no script code
// for a text; the empty value for other receivers. Out of line: the callers save no
// registers for its call.
[[gnu::noinline]] Value textLength(Context* c, Value recv, const Instruct* read) {
  if (!IsKind(recv, Kind::String)) return Value();
  NativeMethod m;
  return jsGetPropertyOrMethod(recv, read->name(), c, m);
}

// The static member at read of recv, a marked condition's receiver, as the records read it:
// a plain object's as the inline read does, an array's `length` as its getter gives it, a
// text's (see textLength); the empty value for other receivers and members.
[[gnu::always_inline]] inline Value conditionMember(Context* c, Value recv, const Instruct* read, uintptr_t mark) {
  if (IsKind(recv, Kind::Object)) {
    uintptr_t slot = read->EngineSlot();
    if (IsFusedMethod(slot)) return Value();
    return objectMember(recv.As<Object>(), *read, slot);  // never empty
  }
  if (!(mark & kConditionLength)) return Value();
  if (IsKind(recv, Kind::Array)) return Value::Number(static_cast<double>(recv.As<Array>()->Length()));
  return textLength(c, recv, read);
}

// A marked condition on a property of recv (see kConditionProperty), as fusedCondition runs
// one: the member read as conditionMember reads it, then compared with a number as the
// number path does, or with null or undefined as the operator's shortcut for them does (both
// nullish: equal; one nullish, the other an object, array or function: not). Anything else
// drops the mark.
template <bool kValue>
[[gnu::noinline]] const Instruct* propertyCondition(Context* c, const Instruct* ip, uintptr_t mark, Value recv) {
  Value v = conditionMember(c, recv, ip + 1, mark);
  if (v.IsEmpty()) return dropConditionMark(ip);
  const Instruct* r = ip + 2;
  uint32_t relation;
  if (mark & kConditionNullish) {
    if (v.IsNullish()) {
      relation = kRelationEqual;
    } else if (IsKind(v, Kind::Object) || IsKind(v, Kind::Array) || IsKind(v, Kind::Function)) {
      relation = kRelationUnordered;  // in the set of `!=` only
    } else {
      return dropConditionMark(ip);
    }
  } else {
    double b;
    if (!v.IsNumber() || conditionOperand<false>(c, r, mark & kConditionRightVar, b) != Operand::kNumber) {
      return dropConditionMark(ip);
    }
    relation = relationOf(v.AsNumber(), b);
  }
  bool yes = (ConditionRelations(mark) & relation) != 0;
  return mark & kConditionLogic ? logicBranch(c, r + 2, mark, yes) : conditionBranch<kValue>(c, r + 2, mark, yes);
}

// A marked condition comparing the number a with a static property of recv, a variable's
// value (see kConditionRightProperty; empty when the variable is missing): the member read
// as conditionMember reads it, then compared as the number path does. A missing variable,
// another receiver or a member that is not a number drops the mark.
template <bool kValue>
[[gnu::noinline]] const Instruct* rightPropertyCondition(Context* c, const Instruct* ip, uintptr_t mark, double a,
                                                         Value recv) {
  const Instruct* read = ip + 2;
  Value v = conditionMember(c, recv, read, mark);
  if (!v.IsNumber()) return dropConditionMark(ip);
  bool yes = (ConditionRelations(mark) & relationOf(a, v.AsNumber())) != 0;
  const Instruct* t = read + 2;
  return mark & kConditionLogic ? logicBranch(c, t, mark, yes) : conditionBranch<kValue>(c, t, mark, yes);
}

// A marked condition read by `&&` or `||` whose first operand, a number, is a: the compared
// operand and the test as fusedCondition takes them. The general lookup keeps its call off
// the path of a constant.
[[gnu::noinline]] const Instruct* logicCondition(Context* c, const Instruct* ip, uintptr_t mark, double a) {
  const Instruct* r = ip + 1;
  double b;
  Operand got = conditionOperand<true>(c, r, mark & kConditionRightVar, b);
  if (got == Operand::kIndexed) got = conditionOperand<false>(c, r, true, b);
  if (got != Operand::kNumber) return dropConditionMark(ip);
  return logicBranch(c, r + 2, mark, (ConditionRelations(mark) & relationOf(a, b)) != 0);
}

// A marked condition run at once (see kCondition): where the walk goes on, as the `if` and
// its `to` or the `while` would send it (the end when a `while` ends the loop), or nullptr
// when a variable is missing or an operand is not a number, for the records to run one by
// one (nothing is changed then; the mark is dropped, so a condition on texts does not try
// again). Out of line, as update statements are: the dispatch loop keeps its registers. The
// leaf form hands a chain with an indexed table to the general form.
template <bool kLeaf, bool kValue>
[[gnu::noinline]] const Instruct* fusedCondition(Context* c, const Instruct* ip, uintptr_t mark) {
  Variable* var;
  if (!updateLookup<kLeaf>(c, ip->name(), &var)) return fusedCondition<false, kValue>(c, ip, mark);
  if (!var) return dropConditionMark(ip);
  Value x = loadVarValue(var);
  // A property's receiver is never a number here: its mark's arithmetic step has no
  // operator, which a number meets and drops the mark with.
  if (!x.IsNumber()) return mark & kConditionProperty ? propertyCondition<kValue>(c, ip, mark, x) : dropConditionMark(ip);
  double a = x.AsNumber();
  const Instruct* r = ip + 1;
  if (mark & kConditionArithmetic) {
    double k;
    Value seen;
    Operand got = conditionOperand<kLeaf>(c, r, mark & kConditionArithmeticVar, k, seen);
    if (got == Operand::kIndexed) return fusedCondition<false, kValue>(c, ip, mark);
    // The receiver of a compared property is met here, not a number (see kConditionRightProperty).
    if (got == Operand::kNone) {
      return mark & kConditionRightProperty ? rightPropertyCondition<kValue>(c, ip, mark, a, seen) : dropConditionMark(ip);
    }
    if (!conditionArithmetic(mark, a, k, a)) {
      // A mark read by `&&` or `||` has a step with no operator: it goes on there.
      bool logic = (mark & (kConditionLogic | kConditionProperty | kConditionRightProperty)) == kConditionLogic;
      return logic ? logicCondition(c, ip, mark, a) : dropConditionMark(ip);
    }
    r += 2;
  }
  double b;
  Operand got = conditionOperand<kLeaf>(c, r, mark & kConditionRightVar, b);
  if (got == Operand::kIndexed) return fusedCondition<false, kValue>(c, ip, mark);
  if (got == Operand::kNone) return dropConditionMark(ip);
  return conditionBranch<kValue>(c, r + 2, mark, (ConditionRelations(mark) & relationOf(a, b)) != 0);
}

// The marked condition opening a loop's body at body (see kUpdateLoopsIntoCondition): where
// it sends the walk, or body for its records to run (also when its mark was dropped).
[[gnu::noinline]] const Instruct* openingCondition(Context* c, const Instruct* body) {
  uintptr_t mark = body->EngineSlot();
  if (!IsConditionMark(mark)) return body;
  const Instruct* next = fusedCondition<true, false>(c, body, mark);
  return next ? next : body;
}

const Instruct* loopTest(Context* c, const Instruct* test, const String* stepped, Value now, uintptr_t step) {
  uintptr_t mark = test->EngineSlot();
  if (!IsConditionMark(mark)) return test;
  // The test compares the variable the step just stored with a variable or a constant
  // (i < n, j <= 10): the value stored is the one its lookup would find (the same name from
  // the same context), so only the other operand is read.
  if ((mark & (kConditionArithmetic | kConditionProperty)) == 0 && test->name() == stepped) {
    double b;
    const Instruct* r = test + 1;
    if (conditionOperand<true>(c, r, mark & kConditionRightVar, b) == Operand::kNumber) {
      bool yes = (ConditionRelations(mark) & relationOf(now.AsNumber(), b)) != 0;
      // A body opening with a marked condition of its own (if (i % 3 == 0) ...) has it run
      // at once too, saving the walk a dispatch of it.
      if ((step & kUpdateLoopsIntoCondition) && yes) return openingCondition(c, r + 3);
      return conditionBranch<false>(c, r + 2, mark, yes);
    }
  }
  const Instruct* next = fusedCondition<true, false>(c, test, mark);
  return next ? next : test;
}

// A marked declaration of a value read (see kReadDeclarationElement) run at once: the end of the
// statement, or nullptr for its records to run one by one (nothing is changed then) when a
// variable is missing, the receiver is not of the kind marked for, a literal is being built
// or a spread counted (the mark dropped) or the name is declared already (the records raise).
// The value is declared as createVar declares it, a function value taking its name.
[[gnu::noinline]] const Instruct* readDeclaration(Context* c, const Instruct* ip, uintptr_t mark,
                                                  uint32_t stackBase) {
  if (c->building || c->ellipsisCount) return dropUpdateMark(ip);
  Variable* var = lookupVar(c, ip->name());
  if (!var) return dropUpdateMark(ip);
  Value recv = loadVarValue(var);
  Value v;
  const Instruct* decl;
  if (mark & kReadDeclarationElement) {
    Variable* at = lookupVar(c, ip[1].name());
    uint32_t index;
    if (!at || !IsKind(recv, Kind::Array) || !arrayIndex(loadVarValue(at), index)) return dropUpdateMark(ip);
    v = recv.As<Array>()->At(index);
    if (v.IsEmpty()) v = Value::Undefined();
    decl = ip + 3;
  } else {
    if (!IsKind(recv, Kind::Object)) return dropUpdateMark(ip);
    v = objectMember(recv.As<Object>(), ip[1], ip[1].EngineSlot());
    decl = ip + 2;
  }
  String* name = decl->name();
  uint8_t mod = static_cast<uint8_t>(decl->mod());
  if (!(c->stackChain ? c->vars.DeclareNewPrivate(name, v, mod) : c->vars.DeclareNew(name, v, mod))) return nullptr;
  if (IsKind(v, Kind::Function)) v.As<Function>()->SetName(name);
  c->value.Truncate(stackBase);
  c->ellipsisCount = 0;
  const Instruct* next = decl + 2;
  if (mark & kReadDeclarationChained) {
    // The next statement's program at once; where it hands the records back, the walk
    // dispatches that statement itself.
    if (uintptr_t nextMark = next->EngineSlot(); IsPropertyUpdateMark(nextMark)) {
      if (const Instruct* after = propertyUpdate<true>(c, next, nextMark, stackBase)) return after;
    }
  }
  return next;
}

// A marked comparison whose left operand is on the stack (see kRareStackedCondition) run at
// once: where the walk goes on, as fusedCondition says, or nullptr for the records to run one
// by one (nothing is changed then; the mark is dropped) when the stack holds nothing, a value
// met is not a number, a variable is missing or the receiver or the step is not of the kind
// fusedCondition takes.
[[gnu::noinline]] const Instruct* stackedCondition(Context* c, const Instruct* ip, uintptr_t mark) {
  if (c->value.Empty()) return dropConditionMark(ip);
  Value left = c->value.Peek();
  Variable* var = lookupVar(c, ip->name());
  if (!left.IsNumber() || !var) return dropConditionMark(ip);
  Value x = loadVarValue(var);
  const Instruct* r = ip + 1;
  double b;
  if (mark & kConditionProperty) {
    Value v = conditionMember(c, x, r, mark);
    if (!v.IsNumber()) return dropConditionMark(ip);
    b = v.AsNumber();
    r += 1;
  } else {
    if (!x.IsNumber()) return dropConditionMark(ip);
    b = x.AsNumber();
    if (mark & kConditionArithmetic) {
      double k;
      if (conditionOperand<false>(c, r, mark & kConditionArithmeticVar, k) != Operand::kNumber ||
          !conditionArithmetic(mark, b, k, b)) {
        return dropConditionMark(ip);
      }
      r += 2;
    }
  }
  c->value.Pop();
  bool yes = (ConditionRelations(mark) & relationOf(left.AsNumber(), b)) != 0;
  if (mark & kConditionLogic) return logicBranch(c, r + 1, mark, yes);
  if (mark & kConditionValue) return pushTruth(c, r + 1, yes);
  return conditionBranch<false>(c, r + 1, mark, yes);
}

// A marked declaration or a condition read as a value (see kRareStatement): the form for it.
[[gnu::noinline]] const Instruct* rareStatement(Context* c, const Instruct* ip, uintptr_t mark, uint32_t stackBase) {
  // The kind's two bits tested one at a time, the most common kinds first: kinds 1-3 have
  // one of them set, 2-3 the high one, 3 both.
  static_assert(kRareNumberDeclaration == 0 && kRareValueCondition == 1 && kRareReadDeclaration == 2 &&
                kRareStackedCondition == 3);
  if (!(mark & RareKindMark(3))) return propertyUpdate<true>(c, ip, mark, stackBase);
  if (!(mark & RareKindMark(2))) return fusedCondition<true, true>(c, ip, mark);
  if (!(mark & RareKindMark(1))) return readDeclaration(c, ip, mark, stackBase);
  return stackedCondition(c, ip, mark);
}

// Back from a flat block to the enclosing list at its block record, with the values and the
// spread count the list had.
[[gnu::noinline]] void leaveFlat(Context* c, const InstructList* list, const Instruct* blockRecord,
                                 int32_t ellipsisCount, uint32_t stackBase) {
  c->code = list;
  c->size = list->size;
  c->index = static_cast<uint32_t>(blockRecord - list->data());
  c->value.Truncate(stackBase);
  c->ellipsisCount = ellipsisCount;
  c->isSkip = false;
}

// A `return` in a flat block: the context goes back to its own list with the values and the
// spread count it had at the block record, then it and every context up to the call end, the
// call taking v (when there is one), as the block's own context would have handed it on. The
// index ends one past the end, where the block record's step would have left it.
[[gnu::noinline]] void returnFromFlat(Context* c, const InstructList* list, const Instruct* blockRecord,
                                      int32_t ellipsisCount, uint32_t stackBase, Value v) {
  leaveFlat(c, list, blockRecord, ellipsisCount, stackBase);
  for (Context* x = c; x; x = x->parent) {
    x->End();
    if (x->statement == kCtxCall) {
      if (!v.IsEmpty()) x->value.Push(v);
      break;
    }
  }
  c->index += 1;
}

// Skip mode passes over every record but `skip` without running it or consulting the
// debugger: going straight to the next `skip` record (or the end) is the same walk.
inline const Instruct* skipAhead(const Instruct* ip, const Instruct* end) {
  while (ip < end && ip->tag() != Tag::Skip) ip++;
  return ip;
}

}  // namespace

// Dispatch is threaded: every handler ends with its own copy of the dispatch sequence
// (bounds test, debugger test, indirect jump), so the branch predictor learns each record
// kind's successor instead of sharing one jump for all. The list's length and the debugger
// hook are read once per walk; only `property` and `call` set the skip flag, and they move
// to the next `skip` record themselves.
// The loop is built twice, with and without the debugger's hook, so the walk without one
// tests nothing for it. The handler table is indexed by the tag itself (tags below the
// first are never decoded), which saves the offset and its widening.
//
// The running record is a pointer held in a register (ip); the context's index is written
// from it (ZARN_SYNC) only before records that can raise, run script code or look at the
// context from outside, and read back (ZARN_RELOAD) after those that can move or end it.
// Loads, stores, jumps, number operators and end-of-statement never touch it.
// The list's start and length are read from the context there, not kept: fewer values live
// across the handlers leave registers for their own work.
#define ZARN_SYNC() (c->index = static_cast<uint32_t>(ip - c->code->data()))
#define ZARN_RELOAD()                    \
  do {                                   \
    uint32_t at_ = c->index;             \
    if (at_ >= c->size) goto L_Ended;    \
    ip = c->code->data() + at_;          \
  } while (0)
#define ZARN_DISPATCH()                                                              \
  do {                                                                               \
    if (ip >= end) goto L_Done;                                                      \
    if constexpr (kDebug) {                                                          \
      ZARN_SYNC();                                                                   \
      debugger->debug(c);                                                            \
      ZARN_RELOAD();                                                                 \
    }                                                                                \
    goto* kHandlers[static_cast<uint8_t>(ip->tag())];                                \
  } while (0)
// Into a flat level walking list (see Level below) from the record at ip.
#define ZARN_ENTER_FLAT(list_)                            \
  do {                                                    \
    if (flat.depth == 0) {                                \
      flat.ellipsisCount = c->ellipsisCount;              \
      flat.ended = false;                                 \
    }                                                     \
    flat.levels[flat.depth++] = {c->code, ip, stackBase}; \
    stackBase = c->value.Size();                          \
    c->ellipsisCount = 0;                                 \
    c->code = (list_);                                    \
    c->size = (list_)->size;                              \
    ip = (list_)->data();                                 \
    end = ip + (list_)->size;                             \
    ZARN_DISPATCH();                                      \
  } while (0)
// After a record that may have moved or ended the context: on with the record its index
// names.
#define ZARN_NEXT_FROM_CONTEXT() \
  do {                           \
    ZARN_RELOAD();               \
    ZARN_DISPATCH();             \
  } while (0)

// kPasses: the walk of a loop context of kind kCtxLoopWithPass, which walks its block's passes
// itself (see L_Block); only there does c change during a walk, so other walks keep the
// registers that a fixed c leaves them.
template <bool kDebug, bool kPasses = false>
void execLoop(Context* c, DebuggerHook* const debugger) {
  checkStack(c);
  DepthGuard depth(c);
  // Tags are checked when lists are decoded; the first 20 slots are never reached.
  static void* const kHandlers[] = {
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
      &&L_Operate, &&L_Command, &&L_Block, &&L_Iteration, &&L_CreateObject, &&L_To, &&L_Array,
      &&L_LoadVal, &&L_LoadVar, &&L_Cmd, &&L_ModifyVar, &&L_CreateVar, &&L_ModifyProperty,
      &&L_Property, &&L_Call, &&L_ImportModule, &&L_ExportItem, &&L_Function, &&L_Try, &&L_Skip,
      &&L_ForOf, &&L_SplicedBlock,
  };
  static_assert(sizeof(kHandlers) / sizeof(kHandlers[0]) == kTagSplicedBlock + 1);
  const Instruct* end = c->code->data() + c->size;
  const Instruct* ip = c->code->data() + (c->index < c->size ? c->index : c->size);
  // Flat blocks walked in this context (see kFlatBlock), up to two nested: the walk of a
  // block's list stands in for its block record, the context showing the block's list and
  // position meanwhile, as the block's own context would. The values below stackBase are the
  // enclosing lists'. Only contexts on the native stack do this: no other thread ever reads
  // them, so none can see the list and the position change apart.
  struct Level {
    const InstructList* list;  // the enclosing list
    const Instruct* ip;        // the block record in it
    uint32_t stackBase;        // the enclosing list's
  };
  // The context's own literal state at a flat literal's level (see kFlatLiteral), given back
  // when the literal's list is done: its object being built, builtFunction in bit 0 (one
  // word, so deep recursion's frames stay small). The new object is the context's meanwhile.
  auto saveLiteral = [](Context* c) {
    return reinterpret_cast<uintptr_t>(c->building) | static_cast<uintptr_t>(c->builtFunction);
  };
  auto restoreLiteral = [](Context* c, uintptr_t saved) {
    c->building = reinterpret_cast<Object*>(saved & ~uintptr_t{1});
    c->builtFunction = (saved & 1) != 0;
  };
  struct {
    uint32_t depth = 0;
    Level levels[2];
    uintptr_t literals[2];
    int32_t ellipsisCount;  // the outer list's
    // Script code run by a record of a block ended the context (a callee's break into the
    // loop it was made in): the blocks go on, as their own contexts would, and the outer
    // list ends after them.
    bool ended;
  } flat;
  uint32_t stackBase = 0;
  try {
    if (__builtin_expect(c->isSkip, 0)) ip = skipAhead(ip, end);
    ZARN_DISPATCH();

  L_Operate: {
    uint8_t op = ip->code();
    // Two numbers: the operators' own number rules, without the generic dispatch.
    if (op >= OpPlus && op <= OpLessThanEquals && c->value.Size() >= 2) {
      Value r = c->value.Peek();
      Value l = c->value.At(c->value.Size() - 2);
      if (l.IsNumber() && r.IsNumber()) {
        Value out = NumberOperate(op, l.AsNumber(), r.AsNumber());
        if (!out.IsEmpty()) {
          c->value.Pop();
          if constexpr (!kDebug) {
            if (const Instruct* next = fusedBranch(c, ip + 1, end, out)) {
              c->value.Pop();
              ip = next;
              ZARN_DISPATCH();
            }
          }
          c->value.SetTop(out);
          ip += 1;
          ZARN_DISPATCH();
        }
      } else if (op == OpEquals || op == OpNotEquals) {
        // `x == null`: two nullish values are equal; a nullish value never equals an
        // object, array or function.
        bool ln = l.IsNullish(), rn = r.IsNullish();
        if (ln || rn) {
          Value other = ln ? r : l;
          bool eq = false;
          bool known = true;
          if (ln && rn) {
            eq = true;
          } else if (IsKind(other, Kind::Object) || IsKind(other, Kind::Array) || IsKind(other, Kind::Function)) {
            eq = false;
          } else {
            known = false;
          }
          if (known) {
            c->value.Pop();
            c->value.SetTop(Value::Bool(op == OpEquals ? eq : !eq));
            ip += 1;
            ZARN_DISPATCH();
          }
        }
      } else if (op == OpPlus && l.IsString()) {
        if constexpr (!kDebug) {
          if (const Instruct* next = concatRun(c, ip, end)) {
            ip = next;
            ZARN_DISPATCH();
          }
        }
      }
    }
    ZARN_SYNC();
    operate(c, op);
    ZARN_NEXT_FROM_CONTEXT();
  }
  L_Command:
    switch (ip->code()) {
      case 110:
        c->value.Truncate(stackBase);
        c->ellipsisCount = 0;
        ip += 1;
        ZARN_DISPATCH();
      case 109:
        ip += truth(c->value.Pop()) ? 2 : 1;
        ZARN_DISPATCH();
      case 113:
        c->value.Push(c->value.Peek());
        ip += 1;
        ZARN_DISPATCH();
      case 108: {
        Value v = c->value.Pop();
        bool go;
        if (v.IsBool()) {
          go = v.IsTrue();
        } else {
          bool hasTruth = !v.IsEmpty() && (!v.IsCell() || v.AsCell()->Has(CapBool));
          go = hasTruth && jsToBool(v);
        }
        if (!go) {
          c->End();
          goto L_Ended;
        }
        ip += 1;
        ZARN_DISPATCH();
      }
      default:
        break;
    }
    switch (ip->code()) {
      case 101: ZARN_SYNC(); ellipsis(c); break;
      case 103: ZARN_SYNC(); continueCmd(c); break;
      case 112:
        // A return cannot raise, and it ends the running context (and any up to the call)
        // before anything reads the index: the index is not written first.
        if constexpr (!kDebug) {
          if (flat.depth) {
            // The returned value is the block's own top value, none when it pushed nothing.
            Value v = c->value.Size() > stackBase ? c->value.Peek() : Value();
            const Level& outer = flat.levels[0];
            uint32_t base = flat.depth > 1 ? flat.levels[1].stackBase : stackBase;
            if (c->statement == kCtxCall) {
              // The call's own context: its list and values back, the value on top.
              c->code = outer.list;
              c->size = outer.list->size;
              c->value.Truncate(base);
              if (!v.IsEmpty()) c->value.Push(v);
              c->ellipsisCount = flat.ellipsisCount;
              c->isSkip = false;
              c->index = c->size + 1;
              return;
            }
            returnFromFlat(c, outer.list, outer.ip, flat.ellipsisCount, base, v);
            return;
          }
        }
        // A return in the call's own list leaves its value where the call takes it, and ends
        // the walk one past the end, as the record's step after End would.
        if (c->statement == kCtxCall) {
          c->index = c->size + 1;
          return;
        }
        retFromNested(c);
        break;
      default: ZARN_SYNC(); refuseCommand(ip->code(), c);
    }
    c->index += 1;
    ZARN_NEXT_FROM_CONTEXT();
  L_Cmd:
    if (ip->code() == 105) {
      if constexpr (!kDebug) {
        // A marked number statement starting with `this` (`this.n = this.n + 1`).
        if (uintptr_t mark = ip->EngineSlot(); __builtin_expect(mark != 0, 0)) {
          if (const Instruct* next = propertyUpdate<true>(c, ip, mark, stackBase)) {
            ip = next;
            ZARN_DISPATCH();
          }
        }
      }
      // `this`, found: a read like any variable's, which runs nothing and cannot raise.
      static String* const kThisName = Intern("this");
      if (Variable* v = lookupVar(c, kThisName)) {
        c->value.Push(loadVarValue(v));
        ip += 1;
        ZARN_DISPATCH();
      }
    }
    ZARN_SYNC();
    switch (ip->code()) {
      case 102: breakCmd(c); break;
      case 104: {
        Value v = c->value.Pop();
        Throw(v.IsEmpty() ? Value::Undefined() : v);
      }
      case 105: {
        static String* const kThis = Intern("this");
        Variable* v = LookupVar(c, kThis);
        if (!v) ThrowReferenceError(kMsgThisUndefined, c);
        c->value.Push(loadVarValue(v));
        break;
      }
      case 106: ExportDefault(c); break;
      case 107: ExportDeclaration(c); break;
      default: break;
    }
    c->index += 1;
    ZARN_NEXT_FROM_CONTEXT();
  L_Block:
    if constexpr (kPasses) {
      // The next pass of the block its context was made for, the usual case, first (that
      // block declares, so it is never flat); the first pass and the others further down.
      if (c->statement == kCtxLoopWithPass && flat.depth == 0) {
        LoopFrame* f = reinterpret_cast<LoopFrame*>(c);
        if (ip->list() == f->block && StackContextsAllowed()) {
          ZARN_SYNC();
          restartPass(f);
          f->passVars.AdoptInto(f->pass());
          c = f->pass();
          ip = c->code->data();
          end = ip + c->size;
          ZARN_DISPATCH();
        }
      }
    }
    if constexpr (!kDebug) {
      // (A flat block's list is never empty: an empty list has facts of its own.)
      const InstructList* list = ip->list();
      if ((ListFacts(list) & kFlatBlock) && c->stackChain && flat.depth < 2) ZARN_ENTER_FLAT(list);
    }
    ZARN_SYNC();
    if constexpr (kPasses) {
      // A loop's pass walked here, in the context beside the loop's, started afresh: no walk
      // of its own to enter and leave. The loop's index stays at the block record meanwhile.
      // (At a flat level the walk keeps one context; no declaring block stands there.)
      if (c->statement == kCtxLoopWithPass && flat.depth == 0) {
        if (Context* pass = startPass(*ip, c, kCtxPass)) {
          c = pass;
          ip = c->code->data();
          end = ip + c->size;
          ZARN_DISPATCH();
        }
      }
      execBlockRecord(*ip, c);
    } else {
      if (c->statement != kCtxLoopWithPass || !runReusedPass(*ip, c)) execBlockRecord(*ip, c);
    }
    c->index += 1;
    ZARN_NEXT_FROM_CONTEXT();
  L_SplicedBlock:
    if constexpr (!kDebug) {
      // The block's records follow (see SplicedBody): walked in place when the values and the
      // spread count are as a statement's start leaves them, as a level of the block's list
      // would walk them; otherwise through that level, which goes on after them. Only a
      // loop's, a block's or a function body's spliced list holds such records, walked at no
      // level: its base is 0. A context on the heap (a call's) keeps its list as a flat block
      // record would, since others may read its position.
      if ((c->value.Size() | static_cast<uint32_t>(c->ellipsisCount)) == 0) {
        ip += 1;
        ZARN_DISPATCH();
      }
      if (flat.depth < 2 && c->stackChain) {
        const InstructList* list = ip->list();
        ip += SplicedLength(ip->EngineSlot());
        ZARN_ENTER_FLAT(list);
      }
    }
    // With the debugger's hook, in a context of its own.
    ZARN_SYNC();
    ExecBlock(ip->list(), c, false);
    c->index += 1 + SplicedLength(ip->EngineSlot());
    ZARN_NEXT_FROM_CONTEXT();
  L_Iteration: {
    ZARN_SYNC();
    const InstructList* body = ip->list();
    uint32_t facts = ListFacts(body);
    if ((facts & kStackSafe) && StackContextsAllowed()) {
      // Its flat blocks in place, when it has any. (One run: each inlined run would take a
      // context's room in this frame, which deep recursion repeats.)
      if (facts & kSplicesBlocks) {
        body = SplicedBody(*ip);
        facts = body->EngineFlags();
      }
      if ((facts & (kReusesPass | kManyDeclarations | kWideDeclarations)) == kReusesPass) {
        runStackSafeLoop(body, c);
      } else {
        runStackSafe(body, facts, c, kCtxLoop);
      }
    } else {
      Context* loop = newListCtx(c, body, facts);
      loop->statement = kCtxLoop;
      Exec(loop);
    }
    c->index += 1;
    ZARN_NEXT_FROM_CONTEXT();
  }
  L_CreateObject:
    if constexpr (!kDebug) {
      // A literal of loads, number steps and functions only: no walk at all.
      if (uintptr_t shape = ip->EngineSlot();
          (shape & kLiteralAtOnce) && StackContextsAllowed() && buildAtOnce(c, *ip, shape)) {
        ip += 1;
        ZARN_DISPATCH();
      }
      // A literal walked as a flat level: its records stand in the enclosing list, the
      // context building the object meanwhile, as the literal's own context would.
      const InstructList* list = ip->list();
      if ((ListFacts(list) & kFlatLiteral) && c->stackChain && flat.depth < 2 && StackContextsAllowed()) {
        Object* obj = NewObject(literalSize(*ip));
        flat.literals[flat.depth] = saveLiteral(c);
        c->building = obj;
        c->builtFunction = false;
        ZARN_ENTER_FLAT(list);
      }
    }
    ZARN_SYNC();
    createObject(c, *ip);
    c->index += 1;
    ZARN_NEXT_FROM_CONTEXT();
  L_To:
    ip += ip->distance();
    ZARN_DISPATCH();
  L_Array: {
    ZARN_SYNC();
    Args items = c->value.PopMany(argumentCount(c, ip->count()));
    c->value.Push(NewArray(items));
    ip += 1;
    ZARN_DISPATCH();
  }
  L_LoadVal:
    if constexpr (!kDebug) {
      // A number constant taken by a number operator at once (`i < 10`, `n - 1`), and a
      // comparison's result by the `if` or `while` after it, without the records between
      // going through the dispatch.
      if (ip + 1 < end && ip[1].tag() == Tag::Operate && ip->value().IsNumber() && !c->value.Empty()) {
        uint8_t op = ip[1].code();
        Value l = c->value.Peek();
        if (op >= OpPlus && op <= OpLessThanEquals && l.IsNumber()) {
          Value out = NumberOperate(op, l.AsNumber(), ip->value().AsNumber());
          if (!out.IsEmpty()) {
            if (const Instruct* next = fusedBranch(c, ip + 2, end, out)) {
              c->value.Pop();
              ip = next;
              ZARN_DISPATCH();
            }
            c->value.SetTop(out);
            ip += 2;
            ZARN_DISPATCH();
          }
        }
      }
    }
    c->value.Push(ip->value());
    ip += 1;
    ZARN_DISPATCH();
  L_LoadVar:
    if constexpr (!kDebug) {
      if (uintptr_t mark = ip->EngineSlot(); __builtin_expect(mark != 0, 0)) {
        const Instruct* next =
            mark & kUpdateStatement ? updateStatement<true>(c, ip, mark, stackBase)
            : mark & kCondition     ? fusedCondition<true, false>(c, ip, mark)
            : mark & kRareStatement ? rareStatement(c, ip, mark, stackBase)
                                    : propertyUpdate<true>(c, ip, mark, stackBase);
        if (next) {
          ip = next;
          ZARN_DISPATCH();
        }
      }
    }
    if (!loadVar(c, *ip)) {
      ZARN_SYNC();
      loadVarMiss(c, *ip);
    }
    ip += 1;
    ZARN_DISPATCH();
  L_ModifyVar:
    if (Variable* var = modifyVar(c, *ip); __builtin_expect(!var, 0)) {
      ZARN_SYNC();
      modifyVarFailed(c, *ip, LookupVar(c, ip->name()));
    }
    ip += 1;
    ZARN_DISPATCH();
  L_CreateVar:
    ZARN_SYNC();
    createVar(c, *ip);
    ip += 1;
    ZARN_DISPATCH();
  L_ModifyProperty:
    if (propertyStorePlain(c, *ip)) {
      ip += 1;
      ZARN_DISPATCH();
    }
    ZARN_SYNC();
    propertyStore(c, *ip);
    c->index += 1;
    ZARN_NEXT_FROM_CONTEXT();
  L_Property:
    if (uintptr_t slot = ip->EngineSlot(); !IsFusedMethod(slot) && propertyReadPlain(c, *ip, slot)) {
      ip += 1;
      ZARN_DISPATCH();
    }
    ZARN_SYNC();
    if (IsFusedMethod(ip->EngineSlot())) {
      methodRead(c, *ip, kDebug);
    } else {
      propertyReadSlow(c, *ip);
    }
    c->index += 1;
    ZARN_RELOAD();
    if (__builtin_expect(c->isSkip, 0)) ip = skipAhead(ip, end);
    ZARN_DISPATCH();
  L_Call:
    ZARN_SYNC();
    if (ip->EngineSlot() == kFusedMethod) {
      methodCall(c, *ip);
    } else {
      callRecord(c, *ip);
    }
    c->index += 1;
    ZARN_RELOAD();
    if (__builtin_expect(c->isSkip, 0)) ip = skipAhead(ip, end);
    ZARN_DISPATCH();
  L_ImportModule:
    ZARN_SYNC();
    ImportModuleRecord(c, ip->import());
    c->index += 1;
    ZARN_NEXT_FROM_CONTEXT();
  L_ExportItem:
    ZARN_SYNC();
    ExportItemRecord(c, ip->name(), ip->as());
    c->index += 1;
    ZARN_NEXT_FROM_CONTEXT();
  L_Function: {
    Context* def = c;
    while (def->isLiteral && def->parent) def = def->parent;
    ZARN_SYNC();
    c->value.Push(GcNew<Function>(ip->formal(), ip->body(), def));
    ip += 1;
    ZARN_DISPATCH();
  }
  L_Try:
    ZARN_SYNC();
    tryRecord(c, *ip);
    c->index += 1;
    ZARN_NEXT_FROM_CONTEXT();
  L_Skip:
    if (c->isSkip) {
      ip += ip->count();
      c->isSkip = false;
    }
    ip += 1;
    ZARN_DISPATCH();
  L_ForOf:
    ZARN_SYNC();
    forOfStep(c, *ip);
    c->index += 1;
    ZARN_NEXT_FROM_CONTEXT();
  L_Done:
    if constexpr (!kDebug) {
      if (flat.depth) {
        const Level& back = flat.levels[--flat.depth];
        leaveFlat(c, back.list, back.ip, flat.depth ? 0 : flat.ellipsisCount, stackBase);
        stackBase = back.stackBase;
        if (back.ip->tag() == Tag::CreateObject) {
          Object* obj = c->building;
          if (c->builtFunction) bindMembersThis(obj);
          restoreLiteral(c, flat.literals[flat.depth]);
          c->value.Push(obj);
        }
        if (flat.depth == 0 && flat.ended) {
          c->End();
          if (kPasses && c->statement == kCtxPass) goto L_PassDone;
          return;
        }
        ip = back.ip + 1;
        end = c->code->data() + c->size;
        ZARN_DISPATCH();
      }
      if (kPasses && c->statement == kCtxPass) goto L_PassDone;
    }
    // The walk ran off the list's end by itself (an index ended from elsewhere stays).
    ZARN_SYNC();
    return;
  L_Ended:
    if constexpr (!kDebug) {
      // Inside a flat block only script code run by one of its records can end the context
      // (its `return` ends the walk itself).
      if (flat.depth) {
        flat.ended = true;
        ip += 1;
        ZARN_DISPATCH();
      }
      if (kPasses && c->statement == kCtxPass) goto L_PassDone;
    }
    return;
  L_PassDone: __attribute__((unused));
    // The pass ended (ran off its list, or a continue, break or return ended it): on with
    // the loop after its block record, or the loop's end when the pass ended it too.
    c = c->parent;
    c->index += 1;
    end = c->code->data() + c->size;
    ZARN_NEXT_FROM_CONTEXT();
  } catch (...) {
    if (!kDebug && flat.depth) {
      const Level& outer = flat.levels[0];
      leaveFlat(c, outer.list, outer.ip, flat.ellipsisCount, flat.depth > 1 ? flat.levels[1].stackBase : stackBase);
      for (uint32_t i = 0; i < flat.depth; i++) {
        if (flat.levels[i].ip->tag() == Tag::CreateObject) {
          restoreLiteral(c, flat.literals[i]);
          break;
        }
      }
    } else if (c->index < c->size) {
      // Records that raise wrote the index first; one that did not is still the record at ip.
      ZARN_SYNC();
    }
    if (c->vm) {
      Context* expected = nullptr;
      c->vm->error.compare_exchange_strong(expected, c, std::memory_order_relaxed);
    }
    if (kPasses && c->statement == kCtxPass) {
      // As the pass's own walk would have left it: the loop, whose index names the block
      // record, stands for the pass about to vanish.
      HandFailureToParent(c, c->parent);
    }
    throw;
  }
}

#undef ZARN_NEXT_FROM_CONTEXT
#undef ZARN_ENTER_FLAT
#undef ZARN_DISPATCH
#undef ZARN_RELOAD
#undef ZARN_SYNC

void ExecUnhooked(Context* c) { execLoop<false>(c, nullptr); }

namespace {

// Exec of a loop context of kind kCtxLoopWithPass made after reading its list's facts.
void execLoopWithPass(Context* c) {
  if (DebuggerHook* d = g_debugger.load(std::memory_order_relaxed)) {
    execLoop<true>(c, d);
  } else {
    execLoop<false, true>(c, nullptr);
  }
}

}  // namespace

void ExecPrepared(Context* c) {
  if (DebuggerHook* d = g_debugger.load(std::memory_order_relaxed)) {
    execLoop<true>(c, d);
  } else {
    execLoop<false>(c, nullptr);
  }
}

namespace {

[[gnu::noinline]] void prepareList(Context* c) {
  if (ListFacts(c->code) & kManyDeclarations) ReserveDeclarations(c);
}

}  // namespace

void Exec(Context* c) {
  // Facts first: records of a list are marked (fused method calls) before any walk of it.
  // The usual case (known, not many declarations) is one load and test, saving no register.
  uint32_t f = c->code->EngineFlags();
  if (__builtin_expect((f & (kFactsKnown | kManyDeclarations)) != kFactsKnown, 0)) prepareList(c);
  ExecPrepared(c);
}

}  // namespace zarn
