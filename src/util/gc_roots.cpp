#include "util/gc_roots.h"

#include <string_view>

#include "util/gc.h"

namespace zarn {
namespace {

int GC_CALLBACK OwnData(const char* name, void*, size_t) {
  // The main program is the object without a name.
  if (name == nullptr || *name == '\0') return 1;
  std::string_view path(name);
  std::string_view file = path.substr(path.rfind('/') + 1);
  return file.starts_with("libgc.") ? 1 : 0;
}

}  // namespace

void GcLimitStaticRoots() { GC_register_has_static_roots_callback(OwnData); }

}  // namespace zarn
