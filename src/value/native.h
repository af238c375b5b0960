#pragma once
// Method tables and the three native values through which native code shows itself to
// scripts: DefaultObject (named object of getters), DefaultClass (named native constructor)
// and DefaultFunction (named native function with its own lock for `sync` calls).
#include <atomic>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/array_map.h"
#include "value/cell.h"
#include "value/string.h"

namespace zarn {

// A getter receives the receiving value and the calling context.
using Getter = Value (*)(Value self, Context* ctx);
// A method body receives the receiver, the arguments and the calling context.
using NativeMethod = Value (*)(Value self, Args args, Context* ctx);

// One entry of a method table: a getter, a method (read as a fresh DefaultFunction bound to
// the receiver, callable directly by the engine without that allocation) or a fixed value.
struct Property {
  Getter get = nullptr;
  NativeMethod method = nullptr;
  Value value;  // used when both pointers are null
  // The method never keeps the context it is called with (see DefaultFunction).
  bool keepsNoContext = false;
};

// An ordered table from an interned name to a property; key order is fixed per type.
struct PropertyTable {
  // Only collected memory may hold a table (GcNew): the collector must see its entries.
  static void* operator new(std::size_t) = delete;
  static void* operator new(std::size_t, void* p) noexcept { return p; }

  ArrayMap<String*, Property, StringHash, StringEq> map;
  // Set before adding methods that only use their calling context while they run.
  bool methodsKeepNoContext = false;

  void AddGetter(std::string_view name, Getter g) { map.Set(Intern(name), Property{g, nullptr, {}}); }
  void AddMethod(std::string_view name, NativeMethod m) {
    map.Set(Intern(name), Property{nullptr, m, {}, methodsKeepNoContext});
  }
  void AddValue(std::string_view name, Value v) { map.Set(Intern(name), Property{nullptr, nullptr, v}); }
  const Property* Find(String* name) const { return map.Find(name); }
  size_t Size() const { return map.Size(); }
};

// The value a property read yields for an entry (a bound function for a method).
Value ReadProperty(String* name, const Property& p, Value self, Context* ctx);

// The lock of a function's `sync` calls (recursive: a `sync` call made from inside the same
// function's `sync` call on the same thread passes, other threads wait), made on the first
// such call: most functions never have one, and a mutex is five words.
class SyncLock {
 public:
  std::recursive_mutex& Get() {
    std::recursive_mutex* m = m_.load(std::memory_order_acquire);
    if (m) return *m;
    // Collected memory the function points to; a pthread mutex needs no destruction.
    auto* fresh = GcNewAtomic<std::recursive_mutex>();
    if (m_.compare_exchange_strong(m, fresh, std::memory_order_acq_rel)) return *fresh;
    return *m;
  }

 private:
  std::atomic<std::recursive_mutex*> m_{nullptr};
};

class DefaultFunction;
using NativeFn = Value (*)(DefaultFunction* self, Args args, Context* ctx);

class DefaultFunction : public Cell {
 public:
  DefaultFunction(String* name, NativeFn fn, Value bound = Value(), void* data = nullptr)
      : Cell(Kind::DefaultFunction, kCaps), name_(name), fn_(fn), bound_(bound), data_(data) {}

  std::string_view GetName() const override { return name_->view(); }
  String* Name() const { return name_; }
  Value Call(int state, Args args, Context* ctx) override;
  std::string Print(Context* ctx) override;

  // The body, called in the plain mode.
  Value Invoke(Args args, Context* ctx) { return fn_(this, args, ctx); }
  Value Bound() const { return bound_; }  // the receiver of a method
  void* Data() const { return data_; }    // native payload (collected memory or static)
  // True when the body uses its calling context only while it runs (never stores it for
  // later or hands it to another thread): the engine may then pass a context that lives
  // on the native stack instead of a heap copy.
  bool KeepsNoContext() const { return keepsNoContext_; }
  void SetKeepsNoContext() { keepsNoContext_ = true; }

  static constexpr uint32_t kCaps = CapFunction | CapPrint;

 private:
  String* name_;
  NativeFn fn_;
  Value bound_;
  void* data_;
  bool keepsNoContext_ = false;
  SyncLock lock_;
};

// A native function from a name and a C++ callable `Value(Args, Context*)`. The callable
// is copied into collected memory, so values it captures stay alive; it must not own
// memory outside the collected heap.
template <class F>
DefaultFunction* NewNativeFunction(std::string_view name, F&& f) {
  using Fn = std::decay_t<F>;
  Fn* stored = GcNew<Fn>(std::forward<F>(f));
  return GcNew<DefaultFunction>(
      Intern(name),
      [](DefaultFunction* self, Args a, Context* c) -> Value {
        return (*static_cast<Fn*>(self->Data()))(a, c);
      },
      Value(), stored);
}

// A method body bound to a receiver.
DefaultFunction* NewBoundMethod(String* name, NativeMethod m, Value self);

using NativeCtor = Value (*)(Args args, Context* ctx);

class DefaultClass : public Cell {
 public:
  DefaultClass(String* name, NativeCtor ctor, void* data = nullptr)
      : Cell(Kind::DefaultClass, kCaps), name_(name), ctor_(ctor), data_(data) {}
  std::string_view GetName() const override { return name_->view(); }
  Value Constructor(Args args, Context* ctx) override { return ctor_(args, ctx); }
  std::string Print(Context* ctx) override;
  void* Data() const { return data_; }

  static constexpr uint32_t kCaps = CapClass | CapPrint;

 private:
  String* name_;
  NativeCtor ctor_;
  void* data_;
};

class DefaultObject : public Cell {
 public:
  explicit DefaultObject(String* name) : Cell(Kind::DefaultObject, kCaps), name_(name) {}
  std::string_view GetName() const override { return name_->view(); }
  const PropertyTable* GetLocalProperties() const override { return &prop_; }
  // Stores a getter that returns v; a present name keeps its place.
  void AddProperty(std::string_view name, Value v) { prop_.AddValue(name, v); }
  void AddGetter(std::string_view name, Getter g) { prop_.AddGetter(name, g); }
  void AddMethod(std::string_view name, NativeMethod m) { prop_.AddMethod(name, m); }
  PropertyTable& Table() { return prop_; }

  static constexpr uint32_t kCaps = CapLocalProps;

 private:
  String* name_;
  PropertyTable prop_;
};

DefaultObject* NewDefaultObject(std::string_view name);

}  // namespace zarn
