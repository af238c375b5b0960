#include "engine/vm.h"

#include <cstdio>

#include "engine/engine_errors.h"
#include "engine/function.h"
#include "engine/module_loader.h"
#include "util/startup.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/json.h"
#include "value/protocol.h"

namespace zarn {

// The logger installs the real one; until then an uncaught error is still reported.
__attribute__((weak)) void PrintLog(const Error* e) {
  std::string line = e->Name()->str() + ":" + e->Message()->str();
  std::fprintf(stdout, "%s\n", line.c_str());
}

VM* NewVM(ZarnProgram* program) {
  VM* vm = GcNew<VM>();
  vm->program = program;
  Context* root = GcNew<Context>();
  root->vm = vm;
  root->code = InstructList::Empty();
  vm->ctx = root;
  return vm;
}

void VM::run(const InstructList* list) {
  ctx->code = list;
  ctx->size = list->size;
  ctx->index = 0;
  Exec(ctx);
}

bool VM::runProgram() {
  if (!program || program->Compiler.empty()) return true;
  // The entry file is known as a module from the start, so a file that imports it while it
  // runs (an import cycle) gets its partly filled module instead of running it again.
  {
    Module* entry = GcNew<Module>();
    entry->exports = ctx->Exports();
    entry->vars = &ctx->vars;
    std::lock_guard l(program->modulesMu);
    program->Modules.emplace(program->FilePath(0), entry);
  }
  try {
    run(program->Compiler[0]->Code);
    return true;
  } catch (const ScriptException& e) {
    Value v = e.value();
    if (IsKind(v, Kind::Error)) {
      PrintLog(v.As<Error>());
      return false;
    }
    throw;
  }
}

SrcMap GetSrcMap(const Context* c) {
  SrcMap m;
  m.src = c->CurrentSrc();
  if (m.src && c->vm && c->vm->program) m.file = c->vm->program->FilePath(c->sourceFile);
  if (!m.src) m.file = String::Empty();
  return m;
}

namespace {

// RunFunctionIn of anything but a script function. Apart, so that a script callback's call
// saves no registers.
[[gnu::noinline]] Value runOtherIn(Context* ctx, Value fn, Args args) {
  if (!fn.IsCell() || !fn.AsCell()->Has(CapFunction)) ThrowTypeError(kMsgNotFunction, ctx);
  Context* c = NewCtx(Materialize(ctx));
  Value r = fn.AsCell()->Call(CallPlain, args, c);
  return r.IsEmpty() ? Value::Undefined() : r;
}

}  // namespace

Value RunFunctionIn(Context* ctx, Value fn, Args args) {
  if (IsKind(fn, Kind::Function)) {
    // A script call runs in a child of its defining context and reads nothing of the
    // calling one: no context is made for it (callbacks of array methods run per element).
    Value r = fn.As<Function>()->call(args, ctx);
    return r.IsEmpty() ? Value::Undefined() : r;
  }
  return runOtherIn(ctx, fn, args);
}

namespace {

class ModuleNamespace final : public Cell {
 public:
  explicit ModuleNamespace(Module* m) : Cell(Kind::Native, CapGetProp | CapSetProp | CapJSON), m_(m) {}
  // Read-only: a store through the namespace is refused as for a value that takes none.
  void SetUserProperty(String* name, Value, Context* ctx) override {
    ThrowTypeError("不能给 7 设置属性 '" + name->str() + "'", ctx);
  }
  std::string_view GetName() const override { return "module"; }
  Value GetUserProperty(String* name, Context*) override {
    Variable* v = m_->exports->Find(Intern(name));
    return v ? v->value : Value::Undefined();
  }
  void MarshalJSON(std::string& out) override {
    out += '{';
    bool first = true;
    m_->exports->ForEach([&](String* n, Variable* v) {
      if (!first) out += ',';
      first = false;
      AppendJsonString(out, n->view());
      out += ':';
      AppendJson(out, v->value);
    });
    out += '}';
  }

 private:
  Module* m_;
};

void captureStack(Context* c, GcVector<const Src*>& stack, GcVector<String*>& files) {
  for (Context* x = c; x; x = x->parent) {
    if (!x->code || x->index >= x->code->size) continue;
    const Src* s = (*x->code)[x->index].src();
    if (!s) continue;
    stack.push_back(s);
    ZarnProgram* p = x->vm ? x->vm->program : nullptr;
    files.push_back(p ? p->FilePath(x->sourceFile) : String::Empty());
  }
}

}  // namespace

Value NewModuleNamespace(Module* m) { return GcNew<ModuleNamespace>(m); }

void InstallEngineHooks() {
  EngineHooks& h = Engine();
  h.runFunction = &RunFunctionIn;
  h.prepareCallback = &PrepareCallback;
  h.captureStack = &captureStack;
  h.contextForTask = [](Context* c) -> Context* { return c ? NewCtx(Materialize(c)) : nullptr; };
}

ZARN_STARTUP(Settings, 10) { InstallEngineHooks(); }

}  // namespace zarn
