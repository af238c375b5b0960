// The member `objects` of "core".
#include "modules/core/objects/objects.h"

#include "modules/core/core_member.h"
#include "value/array.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/object.h"

namespace zarn {

namespace {

// Gives scripts functions to list, merge, test and clone the members of objects. Apart from
// deepClone, each function checks its argument count, converts its operand with ToObject and works
// on the result. deepClone passes its argument unconverted to DeepClone, which walks nested
// objects with an explicit stack of frames and a map from the objects being copied to their
// copies.
void NeedArgs(Args args, size_t n, Context* ctx) {
  if (args.size() < n) ThrowError("Error", kArgError, ctx);
}

Value ObjKeys(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  Object* o = ToObject(args[0], ctx);
  GcVector<Value> items;
  for (String* k : o->Keys()) items.push_back(k);
  return NativeToArray(items);
}

Value ObjValues(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  Object* o = ToObject(args[0], ctx);
  GcVector<Value> items;
  for (auto& [k, v] : o->Snapshot()) items.push_back(v);
  return NativeToArray(items);
}

Value ObjEntries(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  Object* o = ToObject(args[0], ctx);
  GcVector<Value> items;
  for (auto& [k, v] : o->Snapshot()) {
    // Each entry is a two-element array, name first and value second.
    GcVector<Value> pair{k, v};
    items.push_back(NativeToArray(pair));
  }
  return NativeToArray(items);
}

// Sources are applied from left to right, so for plain members a later source overwrites an
// earlier one. The target is changed in place and returned; if converting a later source raises,
// what was already stored stays.
Value ObjAssign(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 2, ctx);
  Object* target = ToObject(args[0], ctx);
  for (size_t i = 1; i < args.size(); i++) {
    Object* source = ToObject(args[i], ctx);
    // Through the ordinary store, so a set hook of the target sees every member.
    for (auto& [k, v] : source->Snapshot()) target->SetUserProperty(k, v, ctx);
  }
  return target;
}

Value ObjHasOwnProperty(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 2, ctx);
  Object* o = ToObject(args[0], ctx);
  return Value::Bool(o->Has(ToString(args[1], ctx)));
}

Value ObjIsEmpty(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  return Value::Bool(ToObject(args[0], ctx)->Size() == 0);
}

Value ObjDeepClone(DefaultFunction*, Args args, Context* ctx) {
  NeedArgs(args, 1, ctx);
  return DeepClone(args[0]);
}

DefaultFunction* Fn(const char* name, NativeFn fn) { return GcNew<DefaultFunction>(Intern(name), fn); }

// One object whose copy is under way. `next` indexes the first member not yet handled, so the walk
// can go into a child and resume here afterwards.
struct CloneFrame {
  Object* src;
  Object* dst;
  GcVector<std::pair<String*, Value>> members;
  size_t next = 0;
};

}  // namespace

// At the top level only objects and arrays give a copy; a number, for example, gives undefined.
// The same number as a member of an object is stored in the copy as it is.
Value DeepClone(Value v) {
  if (IsKind(v, Kind::Array)) return v.As<Array>()->ShareCopy();
  if (!IsKind(v, Kind::Object)) return Value::Undefined();
  // Iterative, so deep nesting cannot exhaust the native stack. An object met again inside
  // itself refers to its own copy instead of being cloned without end.
  GcHashMap<Object*, Object*> onPath;
  GcVector<CloneFrame> stack;
  Object* root = NewObject();
  stack.push_back({v.As<Object>(), root, v.As<Object>()->Snapshot()});
  // The root is entered before the walk, so a member that refers straight back to it finds the
  // copy.
  onPath.emplace(v.As<Object>(), root);
  while (!stack.empty()) {
    CloneFrame& f = stack.back();
    if (f.next == f.members.size()) {
      // Only objects still being copied stay in the map. With {a: x, b: x}, x is finished and
      // erased before b is reached, so a and b get separate copies.
      onPath.erase(f.src);
      stack.pop_back();
      continue;
    }
    // `next` moves on before a child is pushed; otherwise the parent would handle the same member
    // again on its return.
    auto [name, member] = f.members[f.next++];
    if (IsKind(member, Kind::Object)) {
      Object* inner = member.As<Object>();
      if (auto it = onPath.find(inner); it != onPath.end()) {
        f.dst->Set(name, it->second);
        continue;
      }
      Object* copy = NewObject();
      // The copy is linked while still empty; its own frame fills it through the same pointer
      // later.
      f.dst->Set(name, copy);
      onPath.emplace(inner, copy);
      stack.push_back({inner, copy, inner->Snapshot()});  // f is not used past this point
    } else if (IsKind(member, Kind::Array)) {
      f.dst->Set(name, member.As<Array>()->ShareCopy());
    } else {
      f.dst->Set(name, member);
    }
  }
  return root;
}

DefaultObject* NewUtilObject() {
  DefaultObject* o = NewDefaultObject("objects");
  o->AddProperty("keys", Fn("keys", ObjKeys));
  o->AddProperty("values", Fn("values", ObjValues));
  o->AddProperty("entries", Fn("entries", ObjEntries));
  o->AddProperty("assign", Fn("assign", ObjAssign));
  o->AddProperty("hasOwnProperty", Fn("hasOwnProperty", ObjHasOwnProperty));
  o->AddProperty("isEmpty", Fn("isEmpty", ObjIsEmpty));
  o->AddProperty("deepClone", Fn("deepClone", ObjDeepClone));
  return o;
}

ZARN_CORE_MEMBER("objects", [] { return Value(NewUtilObject()); });

}  // namespace zarn
