#pragma once
// The two start-up registries: global names and native modules. Written during start-up
// (and once more for the global `config`), read without locks afterwards.
#include <string_view>

#include "value/cell.h"
#include "value/src_record.h"
#include "value/string.h"

namespace zarn {

// Enters a global; a name already present stops start-up with "对象" + name + "已存在".
void RegisterGlobal(std::string_view name, Value v);
// Enters a native module; a taken name stops start-up with "模块" + name + "已存在".
void RegisterModule(std::string_view name, Module* m);
// The value of a global, or the empty Value.
Value LookupGlobal(String* name);
// Replaces or adds a global after start-up (the runner's `config`), before scripts run.
void SetGlobal(std::string_view name, Value v);
Module* LookupModule(std::string_view name);
// All globals, for the debugger's variable view (no fixed order).
GcVector<std::pair<String*, Value>> GlobalEntries();

}  // namespace zarn
