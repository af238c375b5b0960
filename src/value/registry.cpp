// Placeholder bodies; the registries are completed with the value kernel.
#include "value/registry.h"

namespace zarn {
void RegisterGlobal(std::string_view, Value) {}
void RegisterModule(std::string_view, Module*) {}
Value LookupGlobal(String*) { return Value(); }
void SetGlobal(std::string_view, Value) {}
Module* LookupModule(std::string_view) { return nullptr; }
GcVector<std::pair<String*, Value>> GlobalEntries() { return {}; }
void Module::Export(std::string_view name, Value v) {
  exports->Set(Intern(name), GcNew<Variable>(Variable{v, Modifier::Const}));
}
}  // namespace zarn
