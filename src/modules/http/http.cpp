// Registration of the native module "http".
#include "modules/http/http.h"

#include <algorithm>

#include "util/startup.h"
#include "value/registry.h"
#include "value/src_record.h"

namespace zarn {

namespace {

int orderOf(std::string_view name) {
  for (size_t i = 0; i < std::size(kHttpExportOrder); i++) {
    if (kHttpExportOrder[i] == name) return static_cast<int>(i);
  }
  return static_cast<int>(std::size(kHttpExportOrder));
}

}  // namespace

Module* NewHttpModule() {
  // Registration order follows link order: sort into the fixed export order.
  std::vector<HttpClassEntry> classes = HttpClasses();
  std::stable_sort(classes.begin(), classes.end(), [](const HttpClassEntry& a, const HttpClassEntry& b) {
    int oa = orderOf(a.name), ob = orderOf(b.name);
    return oa != ob ? oa < ob : a.name < b.name;
  });
  Module* m = GcNew<Module>();
  for (const HttpClassEntry& e : classes) m->Export(e.name, GcNew<DefaultClass>(Intern(e.name), e.ctor));
  return m;
}

ZARN_STARTUP(Modules, 0) { RegisterModule("http", &NewHttpModule); }

}  // namespace zarn
