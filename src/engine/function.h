#pragma once
// Script functions: name, parameters, body, the defining context (closure), an optional
// bound `this` object and a lock for `sync` calls (made on the first one). Seven words, so
// with the collector's byte past the end a value takes 64 bytes of heap, not 80.
#include <atomic>
#include <mutex>

#include "compiler/instruct.h"
#include "engine/context.h"
#include "value/cell.h"
#include "value/native.h"
#include "value/string.h"

namespace zarn {

class Object;

// A parameter list's spare word, written by the first call of a function with parameters:
// whether it is only distinct plain names, none of them `arguments` or `this` (bit 0: known,
// bit 1: plain). Such names go into a fresh table without a search.
inline constexpr uint32_t kFormalsKnown = 1;
inline constexpr uint32_t kFormalsPlain = 2;
// Bit 2: plain and at most kFormalsFew names, which a call context on the native stack binds
// in its first room.
inline constexpr uint32_t kFormalsFit = 4;
inline constexpr uint32_t kFormalsFew = 8;

class Function final : public Cell {
 public:
  Function(const NameList* formal, const InstructList* body, Context* ctx)
      : Cell(Kind::Function, kCaps), formal_(formal), body_(body), ctx_(ctx) {}

  std::string_view GetName() const override { return Name()->view(); }
  String* Name() const {
    uintptr_t w = name_.load(std::memory_order_acquire);
    String* n = (w & kSynced) ? synced(w)->name.load(std::memory_order_acquire) : reinterpret_cast<String*>(w);
    return n ? n : String::Empty();
  }
  void SetName(String* n);
  Object* This() const { return this_.load(std::memory_order_acquire); }
  void SetThis(Object* o) { this_.store(o, std::memory_order_release); }

  Value Call(int state, Args args, Context* ctx) override;
  String* ToString(Context* ctx) override;
  void MarshalJSON(std::string& out) override { out += "null"; }

  // One call on the calling thread.
  Value call(Args args, Context* caller);

  const NameList* formal() const { return formal_; }
  const InstructList* body() const { return body_; }
  Context* ctx() const { return ctx_; }

  static constexpr uint32_t kCaps = CapFunction | CapString | CapJSON;

 private:
  // The name and the lock of `sync` calls share a word: the name itself, or once a `sync`
  // call has been made, a record holding both (bit 0 set). Most functions never have a lock.
  struct Synced {
    std::atomic<String*> name;
    std::recursive_mutex lock;
  };
  static constexpr uintptr_t kSynced = 1;
  static Synced* synced(uintptr_t w) { return reinterpret_cast<Synced*>(w & ~kSynced); }
  std::recursive_mutex& syncLock();

  std::atomic<uintptr_t> name_{0};
  std::atomic<Object*> this_{nullptr};
  const NameList* formal_;
  const InstructList* body_;
  Context* ctx_;
};
static_assert(sizeof(Function) <= 56, "a function value takes 64 bytes of heap");

// For a walked list with kGuardedBody of a function with the plain parameters formal, called
// with args: the guard's returned value when its comparison holds; otherwise the empty value,
// with from the record the `if` goes on with when it does not hold, kGuardReturnsLiteral and
// the record's index when it holds and returns an object literal, or 0 when a value is not a
// number (the whole list is then to be walked).
inline constexpr uint32_t kGuardReturnsLiteral = 1u << 31;
Value GuardedCall(const NameList* formal, const InstructList* walked, Args args, uint32_t& from);
// GuardedCall of a walked list with kMemberGuardedBody.
Value MemberGuardedCall(const NameList* formal, const InstructList* walked, Args args, uint32_t& from);

// The result of a call, with args, of a function whose parameters are formal and whose body
// (walked list) has kArithmeticBody, when its variables are plain parameters and both operands
// are numbers: what the walk would give, without one (nothing in such a body can raise or
// observe its context). Otherwise the empty value, for the call to walk the body.
Value ArithmeticCall(const NameList* formal, const InstructList* body, Args args);

// The same for a body with kMemberArithmeticBody of a function whose bound `this` is self (or
// null): its member operands read from plain objects, all numbers.
Value MemberArithmeticCall(const NameList* formal, Object* self, const InstructList* body, Args args);

class Callback;
// Engine().prepareCallback: a script function whose body keeps nothing is called with its
// list and facts found once; other callees as RunFunctionIn calls them.
void PrepareCallback(Callback& cb);

}  // namespace zarn
