// Placeholder bodies; the native value behaviour is completed with the value kernel.
#include "value/native.h"

namespace zarn {
Value DefaultFunction::Call(int state, Args args, Context* ctx) { return Invoke(args, ctx); }
std::string DefaultFunction::Print(Context*) { return "[Function: " + std::string(GetName()) + "]"; }
std::string DefaultClass::Print(Context*) { return "[Class: " + std::string(GetName()) + "]"; }
DefaultObject* NewDefaultObject(std::string_view name) { return GcNew<DefaultObject>(Intern(name)); }
DefaultFunction* NewBoundMethod(String* name, NativeMethod m, Value self) {
  return GcNew<DefaultFunction>(
      name, [](DefaultFunction* f, Args a, Context* c) -> Value {
        return reinterpret_cast<NativeMethod>(f->Data())(f->Bound(), a, c);
      },
      self, reinterpret_cast<void*>(m));
}
Value ReadProperty(String* name, const Property& p, Value self, Context* ctx) {
  if (p.method) return NewBoundMethod(name, p.method, self);
  if (p.get) return p.get(self, ctx);
  return p.value;
}
}  // namespace zarn
