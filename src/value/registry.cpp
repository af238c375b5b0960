// The registries. Readers load one atomic pointer to an immutable table; writers after
// start-up (the runner's `config`) copy the table under a mutex and publish the copy, so a
// reader never sees a table being changed. Old tables stay alive for readers still holding
// them through the collector. The start-up steps, which run before any reader exists, grow
// the first table in place.
#include "value/registry.h"

#include <re2/re2.h>

#include <atomic>
#include <map>
#include <mutex>

#include "util/startup.h"
#include "value/error.h"

namespace zarn {

namespace {

using GlobalTable = GcHashMap<String*, Value, StringHash, StringEq>;

// Collected memory: the module, once made, is held from here.
struct ModuleEntry {
  String* name;
  ModuleMaker make;
  std::atomic<Module*> module;
  std::once_flag made;
};
using ModuleTable = GcVector<ModuleEntry*>;

// Static slots: the collector scans the data segment, so the published tables are roots.
std::atomic<GlobalTable*> gGlobals{nullptr};
std::atomic<ModuleTable*> gModules{nullptr};
std::mutex gWriteLock;

void publishGlobal(String* key, Value v, bool replace) {
  std::lock_guard<std::mutex> l(gWriteLock);
  GlobalTable* old = gGlobals.load(std::memory_order_acquire);
  if (old && !replace && old->count(key)) {
    throw StartupFailure{"对象" + key->str() + "已存在"};
  }
  // Start-up steps run before any reader exists: their names go into the table in place.
  GlobalTable* next = old;
  if (!next) next = GcNew<GlobalTable>();
  else if (!StartupRunning()) next = GcNew<GlobalTable>(*old);
  (*next)[key] = v;
  gGlobals.store(next, std::memory_order_release);
}

}  // namespace

void RegisterGlobal(std::string_view name, Value v) { publishGlobal(Intern(name), v, false); }

void SetGlobal(std::string_view name, Value v) { publishGlobal(Intern(name), v, true); }

Value LookupGlobal(String* name) {
  GlobalTable* t = gGlobals.load(std::memory_order_acquire);
  if (!t) return Value();
  auto it = t->find(name);
  return it == t->end() ? Value() : it->second;
}

Value LookupGlobal(std::string_view name) { return LookupGlobal(String::New(name)); }

GcVector<std::pair<String*, Value>> GlobalEntries() {
  GcVector<std::pair<String*, Value>> out;
  if (GlobalTable* t = gGlobals.load(std::memory_order_acquire)) {
    out.reserve(t->size());
    for (auto& [k, v] : *t) out.emplace_back(k, v);
  }
  return out;
}

namespace {

void publishModule(std::string_view name, ModuleMaker make, Module* m) {
  std::lock_guard<std::mutex> l(gWriteLock);
  ModuleTable* old = gModules.load(std::memory_order_acquire);
  if (old) {
    for (ModuleEntry* e : *old) {
      if (e->name->view() == name) throw StartupFailure{"模块" + std::string(name) + "已存在"};
    }
  }
  ModuleTable* next = old;
  if (!next) next = GcNew<ModuleTable>();
  else if (!StartupRunning()) next = GcNew<ModuleTable>(*old);
  auto* e = GcNew<ModuleEntry>();
  e->name = Intern(name);
  e->make = make;
  e->module.store(m, std::memory_order_relaxed);
  next->push_back(e);
  gModules.store(next, std::memory_order_release);
}

}  // namespace

void RegisterModule(std::string_view name, Module* m) { publishModule(name, nullptr, m); }

void RegisterModule(std::string_view name, ModuleMaker make) { publishModule(name, make, nullptr); }

Module* LookupModule(std::string_view name) {
  ModuleTable* t = gModules.load(std::memory_order_acquire);
  if (!t) return nullptr;
  for (ModuleEntry* e : *t) {
    if (e->name->view() != name) continue;
    if (Module* m = e->module.load(std::memory_order_acquire)) return m;
    std::call_once(e->made, [e] { e->module.store(e->make(), std::memory_order_release); });
    return e->module.load(std::memory_order_acquire);
  }
  return nullptr;
}

Module* NewDefaultModule(Value v) {
  Module* m = GcNew<Module>();
  m->Export("default", v);
  return m;
}

void Module::Export(std::string_view name, Value v) {
  exports->Set(Intern(name), GcNew<Variable>(Variable{v, Modifier::Const}));
}

// ---------------------------------------------------------------------------------------

namespace {
// Plain strings only (no collected values), so ordinary containers are fine here.
struct ModuleCacheData {
  mutable std::mutex mu;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> table;
};
ModuleCacheData& cacheData() {
  static ModuleCacheData* d = new ModuleCacheData();
  return *d;
}
}  // namespace

void ModuleCache::Set(std::string_view importer, std::string_view importText, std::string_view resolved) {
  auto& d = cacheData();
  std::lock_guard<std::mutex> l(d.mu);
  auto it = d.table.find(importer);
  if (it == d.table.end()) it = d.table.emplace(std::string(importer), std::map<std::string, std::string, std::less<>>{}).first;
  it->second[std::string(importText)] = std::string(resolved);
}

bool ModuleCache::Get(std::string_view importer, std::string_view importText, std::string& resolved) const {
  auto& d = cacheData();
  std::lock_guard<std::mutex> l(d.mu);
  auto it = d.table.find(importer);
  if (it == d.table.end()) return false;
  auto jt = it->second.find(importText);
  if (jt == it->second.end()) return false;
  resolved = jt->second;
  return true;
}

void ModuleCache::Clear() {
  auto& d = cacheData();
  std::lock_guard<std::mutex> l(d.mu);
  d.table.clear();
}

size_t ModuleCache::Size() const {
  auto& d = cacheData();
  std::lock_guard<std::mutex> l(d.mu);
  return d.table.size();
}

ModuleCache& moduleCache() {
  static ModuleCache c;
  return c;
}

namespace {
const re2::RE2& compilePattern(const char* pattern) {
  auto* re = new re2::RE2(pattern, re2::RE2::Quiet);
  if (!re->ok()) throw StartupFailure{"正则表达式错误: " + re->error()};
  return *re;
}
}  // namespace

const re2::RE2& multiLinePattern() {
  static const re2::RE2& re = compilePattern(R"((?s)/\*\*\s*(.*?)\s*\*/)");
  return re;
}

const re2::RE2& singleLinePattern() {
  static const re2::RE2& re = compilePattern(R"(/{2,}\s*(.+))");
  return re;
}

GcVector<Value>& variablesReference() {
  static GcVector<Value>* v = GcNew<GcVector<Value>>();
  return *v;
}

ZARN_STARTUP(Values, 1) {
  moduleCache();
  variablesReference();
  if (!gGlobals.load()) gGlobals.store(GcNew<GlobalTable>());
  if (!gModules.load()) gModules.store(GcNew<ModuleTable>());
}

}  // namespace zarn
