#pragma once
// Contexts: one activation of an instruction list (program, module, block, loop, object
// literal, catch body or function call) with its own index, variable table and value stack,
// linked to its enclosing context. The execution loop walks a context's list; each
// instruction moves the index itself.
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <new>

#include "compiler/instruct.h"
#include "compiler/program.h"
#include "util/gc.h"
#include "value/cell.h"
#include "value/src_record.h"
#include "value/var_table.h"

namespace zarn {

struct VM;
class Object;

// Kinds of context (`statement`): ordinary, loop (the `while` code) and function call.
inline constexpr uint16_t kCtxPlain = 0;
inline constexpr uint16_t kCtxLoop = 108;
inline constexpr uint16_t kCtxCall = 111;
// A loop context on the native stack with the context of its block's passes beside it
// (see LoopFrame in exec.cpp): a loop for every walk that looks for one.
inline constexpr uint16_t kCtxLoopWithPass = kCtxLoop | 1;
// The context of such a loop's pass walked by the loop's own walk in place of the loop
// context (a plain context for everything else): its end goes back to the loop.
inline constexpr uint16_t kCtxPass = 2;
static_assert((kCtxLoop & 1) == 0 && kCtxCall != kCtxLoopWithPass);
inline bool IsLoopContext(uint16_t kind) { return (kind | 1) == kCtxLoopWithPass; }

// The value stack of one context. Only the thread running the context touches it. The first
// few values live inside the context so most contexts never allocate a stack buffer.
class ValueStack {
 public:
  static constexpr uint32_t kInline = 6;
  ValueStack() = default;
  // A stack without room yet (a call context on the heap, see OnHeapCall): Attach gives it
  // room before anything is pushed.
  struct Unattached {};
  explicit ValueStack(Unattached) : data_(nullptr), cap_(0) {}
  // Takes kInline values of room outside the context (the calling frame's) for a walk, and
  // gives it up after it (no values, no room: a push would make a buffer of its own).
  void Attach(Value* room) {
    data_ = room;
    cap_ = kInline;
  }
  void Detach() {
    data_ = nullptr;
    size_ = 0;
    cap_ = 0;
  }
  [[gnu::always_inline]] void Push(Value v) {
    if (__builtin_expect(size_ == cap_, 0)) grow();
    data_[size_++] = v;
  }
  // The top value, or the empty value when there is none (and the stack is unchanged).
  [[gnu::always_inline]] Value Pop() { return size_ ? data_[--size_] : Value(); }
  Value Peek() const { return size_ ? data_[size_ - 1] : Value(); }
  // Replaces the top value (the stack must not be empty).
  void SetTop(Value v) { data_[size_ - 1] = v; }
  uint32_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear() { size_ = 0; }
  // Drops the values above the first n (n must not exceed the size).
  void Truncate(uint32_t n) { size_ = n; }
  // The top n values (fewer when the stack holds fewer) in push order; removes them.
  // The span stays valid until the next push.
  Args PopMany(uint32_t n) {
    if (n > size_) n = size_;
    size_ -= n;
    return Args(data_ + size_, n);
  }
  // PopMany of n values the caller knows are there (n <= Size()).
  Args PopKnown(uint32_t n) {
    size_ -= n;
    return Args(data_ + size_, n);
  }
  // The top value of a stack about to be dropped (nothing is removed), or the empty value.
  Value TakeTop() const { return size_ ? data_[size_ - 1] : Value(); }
  const Value* Data() const { return data_; }
  Value At(uint32_t i) const { return data_[i]; }
  // Replaces the value at i (below Size()).
  void Set(uint32_t i, Value v) { data_[i] = v; }

 private:
  void grow();
  // The inline room is left unwritten: only values below size_ are ever read, and a context
  // on the native stack is made per call.
  union InlineRoom {
    InlineRoom() {}
    Value v[kInline];
  };
  Value* data_ = inline_.v;
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
  // Last: a call context on the heap is made without it (see kHeapCallContextBytes).
  InlineRoom inline_;
};

// Room for a ValueStack's values outside it, left unwritten as its own room is.
union ValueStackRoom {
  ValueStackRoom() {}
  Value v[ValueStack::kInline];
};

struct Context {
  Context() = default;
  // A context on the native stack: a child of parent walking list, every field written once.
  struct OnStack {};
  Context(OnStack, Context* parent, const InstructList* list, uint16_t kind)
      : code(list),
        size(list->size),
        parent(parent),
        vm(parent->vm),
        sourceFile(parent->sourceFile),
        statement(kind),
        stackChain(true) {}

  // A context on the heap, a child of parent (none for a root) with its machine, file and
  // stack mark; made without clearing memory the collector gives cleared.
  struct OnHeap {};
  Context(OnHeap, Context* parent)
      : parent(parent),
        vm(parent ? parent->vm : nullptr),
        sourceFile(parent ? parent->sourceFile : 0),
        stackChain(parent && parent->stackChain) {}

  // A call context on the heap: a child of parent (never null) walking list, its kind and
  // code written with the other fields, as a context on the native stack is. It is made in
  // kHeapCallContextBytes, without the value stack's own room: the call lends room from its
  // frame to the walk (ValueStack::Attach), the only thing that pushes values in it; a
  // context kept after the call (by closures, or natives for positions) holds no values.
  struct OnHeapCall {};
  Context(OnHeapCall, Context* parent, const InstructList* list)
      : code(list),
        size(list->size),
        parent(parent),
        vm(parent->vm),
        sourceFile(parent->sourceFile),
        statement(kCtxCall),
        stackChain(parent->stackChain),
        value(ValueStack::Unattached{}) {}

  const InstructList* code = nullptr;
  uint32_t size = 0;
  uint32_t index = 0;
  VariableTable vars;
  Context* parent = nullptr;
  VariableTable* exports = nullptr;  // made on first export
  VM* vm = nullptr;
  Iterator* iter = nullptr;          // the iterator of a for-of loop context
  int32_t ellipsisCount = 0;
  int32_t sourceFile = 0;
  uint16_t statement = kCtxPlain;
  bool isSkip = false;
  // An object literal's context: functions made in it close over its parent instead, so
  // a method never sees the literal's other properties as variables.
  bool isLiteral = false;
  // This context or one of its parents lives on the native stack (see Materialize).
  bool stackChain = false;
  // A function value went into `building` (its `this` is bound when the object is done).
  bool builtFunction = false;
  // A direct object literal's new object: declarations of the list go straight into it.
  Object* building = nullptr;
  // Last, its room at the very end (see OnHeapCall).
  ValueStack value;

  VariableTable* Exports() {
    if (!exports) exports = GcNew<VariableTable>();
    return exports;
  }
  void End() { index = size; }
  // The position of the running instruction and its file, or nullptr.
  const Src* CurrentSrc() const {
    return code && index < code->size ? (*code)[index].src() : nullptr;
  }
};

// The bytes of a call context on the heap (OnHeapCall): all but its value stack's room, the
// last thing in a context.
inline constexpr size_t kHeapCallContextBytes = sizeof(Context) - sizeof(ValueStackRoom);
static_assert(sizeof(ValueStack) == 16 + sizeof(ValueStackRoom) && kHeapCallContextBytes % 8 == 0 &&
              offsetof(Context, value) + sizeof(ValueStack) == sizeof(Context));

// A fresh child of parent: empty tables, parent's machine and file.
inline Context* NewCtx(Context* parent) { return GcNew<Context>(Context::OnHeap{}, parent); }

// A heap context and the first block of its variable table in one allocation, sized for
// the names it is known to declare: 1, 2, 4 or 8 entries (a table that outgrows its first
// block grows as any other).
struct HeapContextSize {
  uint32_t entries;
  size_t bytes;  // the context and its block
};
extern const HeapContextSize kHeapContextSizes[4];
inline const HeapContextSize& HeapContextSizeFor(uint32_t names) {
  return kHeapContextSizes[names <= 1 ? 0 : names <= 2 ? 1 : names <= 4 ? 2 : 3];
}
// The same for a call context on the heap (kHeapCallContextBytes and its block).
extern const HeapContextSize kHeapCallSizes[4];
inline const HeapContextSize& HeapCallSizeFor(uint32_t names) {
  return kHeapCallSizes[names <= 1 ? 0 : names <= 2 ? 1 : names <= 4 ? 2 : 3];
}
// NewCtx walking list, with room in the same allocation for `names` first variables.
Context* NewCtxWithVars(Context* parent, const InstructList* list, uint32_t names);

// c itself when no context of its chain lives on the native stack; otherwise heap copies of
// the chain's contexts up to the first plain heap one (code, position, kind, machine and
// file; empty tables), for native code that may keep a context beyond the call. Natives
// use a kept context for positions, the machine and the parent chain, never its variables.
Context* MaterializeChain(Context* c);
inline Context* Materialize(Context* c) { return c && c->stackChain ? MaterializeChain(c) : c; }

struct DebuggerHook;
extern std::atomic<DebuggerHook*> g_debugger;

// Whether contexts may be made on the native stack now (not while a debugger is installed:
// it shows and keeps contexts).
inline bool StackContextsAllowed() { return g_debugger.load(std::memory_order_relaxed) == nullptr; }

// A context on the native stack walked again from the start of list (a loop's pass, a
// prepared callback's call): what a walk may leave changed (its list and end, position,
// values, a spread count, an optional chain's skip, a literal being built) is put back as a
// fresh context has it.
[[gnu::always_inline]] inline void RestartStackContext(Context* c, const InstructList* list) {
  c->code = list;
  c->size = list->size;
  c->index = 0;
  new (&c->value) ValueStack;
  c->ellipsisCount = 0;
  c->isSkip = false;
  c->builtFunction = false;
  c->building = nullptr;
}

inline void SetCode(Context* c, const InstructList* code) {
  c->code = code;
  c->size = code->size;
  c->index = 0;
}

// Room for the first variables of a context made on the native stack, in the frame that
// makes it. Entries are written before the size that publishes them: no need to clear it.
template <uint32_t kCount, size_t kBytes>
struct StackVarRoom {
  static constexpr uint32_t kEntries = kCount;
  alignas(16) char data[kBytes];
  void AdoptInto(Context* c) { c->vars.AdoptInitialBlock(Room(), kCount); }
  // The room for a table adopting it another way (kEntries entries).
  void* Room() {
    assert(VarTable::BlockBytes(kCount) <= kBytes);
    return data;
  }
};

// The execution loop.
void Exec(Context* c);
// Points the failing-context record at parent where it names local (a context on the
// native stack about to vanish).
void HandFailureToParent(Context* local, Context* parent);
// Exec of a call context on the native stack, made after StackContextsAllowed() said no
// debugger was installed: the walk without the debugger's hook. The caller has read the
// list's facts and called ReserveDeclarations when they hold kManyDeclarations.
void ExecUnhooked(Context* c);
// For a fresh call context without a debugger whose list has kReturnsLiteral: the literal
// built at once and left on c's stack, the walk's end taken as its return takes it; false,
// with nothing changed, when that literal is walked (the caller then runs the list).
bool ReturnLiteralAtOnce(Context* c);
// The same for a call on the native stack before its context is made, when that context
// would hold only its parameters (distinct plain names, the values in args) under parent and
// the literal makes no function: the object, or the empty value when the
// call should make its context and go on as ReturnLiteralAtOnce or its walk goes.
Value ReturnedLiteralOfCall(const InstructList* body, const NameList* formal, Args args, Context* parent);
// ReturnedLiteralOfCall of the literal record ins anywhere in a body the call with those
// parameters walks before it declares anything (a guard's returned literal).
Value LiteralOfCall(const Instruct& ins, const NameList* formal, Args args, Context* parent);
// Room in c's table for every declaration of its list at once, before its walk starts.
void ReserveDeclarations(Context* c);
// Exec of a context whose list's facts were read, with ReserveDeclarations called when they
// hold kManyDeclarations.
void ExecPrepared(Context* c);
// Runs a context on the native stack whose parent is parent (with Exec, or ExecUnhooked for a
// stack call): a raise leaves the failing-context record naming parent instead.
inline void RunStackContext(Context* local, Context* parent, void (*run)(Context*) = Exec) {
  try {
    run(local);
  } catch (...) {
    HandFailureToParent(local, parent);
    throw;
  }
}
// A literal record of c's list built at once, as the dispatch loop builds one marked so
// (see kLiteralAtOnce), its object pushed on c's values; false, nothing pushed, when it is
// not so marked or the build is refused (the walk then builds it). No debugger installed.
bool BuildLiteralAtOnce(Context* c, const Instruct& ins);
// Runs list in a child of c; returns the child when keep is true.
Context* ExecBlock(const InstructList* list, Context* c, bool keep);

// Calls a callable value from native code in a fresh child of ctx (plain mode).
Value RunFunctionIn(Context* ctx, Value fn, Args args);

// The position of the running instruction of c with the path of its file.
struct SrcMap {
  const Src* src = nullptr;
  String* file = nullptr;
};
SrcMap GetSrcMap(const Context* c);

// Looks a name up through the context chain, then the globals.
Variable* LookupVar(Context* c, String* name);

}  // namespace zarn
