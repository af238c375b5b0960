#pragma once
// Imports and exports at run time.
#include "compiler/instruct.h"
#include "engine/context.h"

namespace zarn {

void ImportModuleRecord(Context* c, const ImportModule* m);
void ExportItemRecord(Context* c, String* name, String* as);
void ExportDefault(Context* c);      // command 106
void ExportDeclaration(Context* c);  // command 107

}  // namespace zarn

namespace zarn {
// A read-only view of a module's exports, for `import * as name`.
Value NewModuleNamespace(Module* m);
}  // namespace zarn
