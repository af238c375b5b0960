#pragma once
// Script functions: name, parameters, body, the defining context (closure), an optional
// bound `this` object and a lock for `sync` calls (made on the first one).
#include <atomic>
#include <mutex>

#include "compiler/instruct.h"
#include "engine/context.h"
#include "value/cell.h"
#include "value/native.h"
#include "value/string.h"

namespace zarn {

class Object;

class Function final : public Cell {
 public:
  Function(const NameList* formal, const InstructList* body, Context* ctx)
      : Cell(Kind::Function, kCaps), formal_(formal), body_(body), ctx_(ctx) {}

  std::string_view GetName() const override { return Name()->view(); }
  String* Name() const {
    String* n = name_.load(std::memory_order_acquire);
    return n ? n : String::Empty();
  }
  void SetName(String* n) { name_.store(n, std::memory_order_release); }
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
  std::atomic<String*> name_{nullptr};
  std::atomic<Object*> this_{nullptr};
  const NameList* formal_;
  const InstructList* body_;
  Context* ctx_;
  SyncLock lock_;
};

}  // namespace zarn
