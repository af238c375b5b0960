#pragma once
// The start-up registries: global names and native modules, plus the compiler's module
// cache, the documentation-comment patterns and the debugger's variable groups. The two
// registries are written during start-up (and once more for the global `config`) and read
// without locks: each write publishes a new immutable table.
#include <string>
#include <string_view>
#include <utility>

#include "util/gc.h"
#include "value/cell.h"
#include "value/src_record.h"
#include "value/string.h"

namespace re2 {
class RE2;
}

namespace zarn {

// Enters a global; a name already present stops start-up with StartupFailure
// "对象" + name + "已存在".
void RegisterGlobal(std::string_view name, Value v);
// Enters a native module; a taken name stops start-up with "模块" + name + "已存在".
void RegisterModule(std::string_view name, Module* m);
// The same for a module made on its first look-up: most scripts import few of them, and
// making every export table at start-up is a good part of the start-up time. `make` runs
// once (a second thread looking up the module meanwhile waits for it); whatever the module
// needs of its own (method tables of the objects it makes) is set up there.
using ModuleMaker = Module* (*)();
void RegisterModule(std::string_view name, ModuleMaker make);
// A module whose one export, "default", is v (what most native modules are).
Module* NewDefaultModule(Value v);
// The value of a global, or the empty Value. Lock-free.
Value LookupGlobal(String* name);
Value LookupGlobal(std::string_view name);
// Replaces or adds a global after start-up (the runner's `config`), before scripts run.
void SetGlobal(std::string_view name, Value v);
// The module registered under an import name, or nullptr. Lock-free once the module is made.
Module* LookupModule(std::string_view name);
// All globals, for the debugger's variable view (no fixed order).
GcVector<std::pair<String*, Value>> GlobalEntries();

// Importing file path -> import text -> resolved path, filled by the compiler (from several
// compile tasks at once: every operation takes the cache's own lock).
class ModuleCache {
 public:
  void Set(std::string_view importer, std::string_view importText, std::string_view resolved);
  // The resolved path and true, or false when unknown.
  bool Get(std::string_view importer, std::string_view importText, std::string& resolved) const;
  void Clear();
  size_t Size() const;  // importing files
};
ModuleCache& moduleCache();

// Documentation comments: a block comment opening with two stars (group 1 its text) and a
// line comment of two or more slashes (group 1 the rest of the line). Compiled on first use
// (a script that reads no documentation comments never needs them).
const re2::RE2& multiLinePattern();
const re2::RE2& singleLinePattern();

// The debugger's list of variable groups, empty at start-up. Only the debugger's thread
// uses it.
GcVector<Value>& variablesReference();

}  // namespace zarn
