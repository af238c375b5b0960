#include "util/lazy_library.h"

#include <dlfcn.h>
// The collector's dlopen: a collection must not read the list of loaded objects while
// dlopen changes it.
#include "util/gc.h"

namespace zarn {

void* LazyLibrary(const char* soname) {
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    std::fprintf(stderr, "zarn: %s\n", dlerror());
    std::_Exit(127);
  }
  return h;
}

std::string OpenLazyLibrary(const char* soname) {
  // The handle stays open for good: the forwarders' own dlopen finds it loaded.
  if (dlopen(soname, RTLD_NOW | RTLD_LOCAL)) return {};
  const char* why = dlerror();
  return why ? why : std::string("cannot open ") + soname;
}

void* LazySymbol(void* library, const char* name) {
  void* f = dlsym(library, name);
  if (!f) {
    std::fprintf(stderr, "zarn: %s\n", dlerror());
    std::_Exit(127);
  }
  return f;
}

}  // namespace zarn
