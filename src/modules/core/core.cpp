// Registration of the native module "core".
#include "modules/core/core.h"

#include <algorithm>

#include "modules/core/core_member.h"
#include "util/startup.h"
#include "value/registry.h"

namespace zarn {

namespace {

int OrderOf(std::string_view name) {
  for (size_t i = 0; i < std::size(kCoreMemberOrder); i++) {
    if (kCoreMemberOrder[i] == name) return static_cast<int>(i);
  }
  return static_cast<int>(std::size(kCoreMemberOrder));
}

}  // namespace

Module* NewCoreModule() {
  // Registration order depends on link order: sort into the fixed order so every build
  // exports the same sequence.
  std::vector<CoreMemberEntry> members = CoreMembers();
  std::stable_sort(members.begin(), members.end(), [](const CoreMemberEntry& a, const CoreMemberEntry& b) {
    int oa = OrderOf(a.name), ob = OrderOf(b.name);
    return oa != ob ? oa < ob : a.name < b.name;
  });
  Module* m = GcNew<Module>();
  for (const CoreMemberEntry& e : members) m->Export(e.name, e.make());
  return m;
}

ZARN_STARTUP(Modules, 0) { RegisterModule("core", &NewCoreModule); }

}  // namespace zarn
