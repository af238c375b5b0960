/*
 * Carries out import and export records by passing Variable pointers between contexts. An import
 * picks a native module or a compiled user file from the spelling of its source, then binds the
 * wanted exports into the importing context; the export functions fill the tables those lookups
 * read. User modules are kept per program in Modules, guarded by modulesMu.
 */
#include "engine/module_loader.h"

#include <string>

#include "engine/engine_errors.h"
#include "engine/vm.h"
#include "value/error.h"
#include "value/registry.h"

namespace zarn {
namespace {

Module* loadNativeModule(Context* c, const ImportModule* m) {
  Module* mod = LookupModule(m->From->view());
  if (!mod) ThrowSyntaxError("模块 " + m->From->str() + " 不存在", c);
  return mod;
}

// Marks a module that is still running, so a file imported again while it loads (an
// import cycle) gets its partly filled module instead of being run again without end.
struct LoadingMark {};

Module* loadUserModule(Context* c, const ImportModule* m) {
  ZarnProgram* p = c->vm->program;
  String* file = m->File ? m->File : m->From;
  int index;
  {
    std::lock_guard l(p->modulesMu);
    auto it = p->ModuleIndex.find(file);
    if (it == p->ModuleIndex.end()) ThrowReferenceError("模块" + m->From->str() + "不存在", c);
    index = it->second;
    auto mit = p->Modules.find(file);
    if (mit != p->Modules.end()) return mit->second;
  }
  // The root is built new rather than from c, so the module takes only the VM from its importer.
  Context* root = GcNew<Context>();
  root->vm = c->vm;
  root->sourceFile = index;
  Context* child = NewCtx(root);
  SetCode(child, p->Compiler[index]->Code);
  Module* mod = GcNew<Module>();
  mod->exports = child->Exports();
  mod->vars = &child->vars;
  {
    // Stored before Exec so that a cycle ends: if a imports b and b imports a, the inner lookup
    // finds this entry. The lock is released before Exec because nested imports take it again.
    std::lock_guard l(p->modulesMu);
    p->Modules[file] = mod;
  }
  try {
    Exec(child);
  } catch (...) {
    // A failed module is not kept: a later import runs it again.
    std::lock_guard l(p->modulesMu);
    p->Modules.erase(file);
    throw;
  }
  return mod;
}

void declareShared(Context* c, String* name, Variable* v) { c->vars.Set(name, v); }

}  // namespace

void ImportModuleRecord(Context* c, const ImportModule* m) {
  std::string_view from = m->From->view();
  // Neither a dot nor a slash means native: "fs" goes to the registry, while "./a.js" and "lib/x"
  // are looked up among the compiled files.
  bool native = from.find('.') == std::string_view::npos && from.find('/') == std::string_view::npos;
  Module* mod = native ? loadNativeModule(c, m) : loadUserModule(c, m);
  if (m->DefaultName && !m->DefaultName->empty()) {
    static String* const kDefault = Intern("default");
    Variable* v = mod->exports->Find(kDefault);
    if (!v) ThrowSyntaxError("模块 '" + m->From->str() + "' 没有提供默认导出对象", c);
    declareShared(c, m->DefaultName, v);
  }
  if (m->Items) {
    for (const ImportItem& item : *m->Items) {
      Variable* v = mod->exports->Find(item.name);
      if (!v) ThrowSyntaxError("模块 '" + m->From->str() + "' 没有提供 '" + item.name->str() + "' 的导出对象", c);
      // `a as b` finds a and binds b; with no local name, a itself is bound.
      declareShared(c, item.local && !item.local->empty() ? item.local : item.name, v);
    }
  }
  if (m->Namespace && !m->Namespace->empty()) {
    // The namespace name reads the module's exports (live, read-only).
    declareShared(c, m->Namespace, GcNew<Variable>(Variable{NewModuleNamespace(mod), Modifier::Const}));
  }
}

void ExportItemRecord(Context* c, String* name, String* as) {
  Variable* v = c->vars.Find(name);
  if (!v) ThrowSyntaxError("模块中没有导出 '" + name->str() + "' 对象", c);
  String* exported = as && !as->empty() ? as : name;
  // The exported name is what must be unique, so one variable may go out under two names.
  if (c->Exports()->Has(exported)) ThrowSyntaxError("重复导出 '" + exported->str() + "'", c);
  c->Exports()->Set(exported, v);
}

void ExportDefault(Context* c) {
  static String* const kDefault = Intern("default");
  Value v = c->value.Pop();
  if (v.IsEmpty()) v = Value::Undefined();
  Context* p = c->parent ? c->parent : c;
  if (p->Exports()->Has(kDefault)) ThrowSyntaxError("重复的 default 导出", c);
  // A new variable holds the value popped now, unlike named exports, which share the declared
  // variable.
  p->Exports()->Set(kDefault, GcNew<Variable>(Variable{v, Modifier::Const}));
}

void ExportDeclaration(Context* c) {
  Context* p = c->parent ? c->parent : c;
  GcVector<std::pair<String*, Variable*>> entries;
  // Names are gathered first, so the tables change and errors are raised only after ForEach has
  // finished.
  c->vars.ForEach([&](String* n, Variable* v) { entries.emplace_back(n, v); });
  for (auto& [name, v] : entries) {
    if (p->vars.Has(name)) ThrowSyntaxError("标识符 '" + name->str() + "' 已经声明", c);
    p->vars.Set(name, v);
    if (p->Exports()->Has(name)) ThrowSyntaxError("exports 标识符 '" + name->str() + "' 已声明", c);
    p->Exports()->Set(name, v);
  }
}

}  // namespace zarn
