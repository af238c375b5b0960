// Program entry: GC first, then every library's start-up steps, then the command line.
#include "util/gc.h"
#include "util/gc_pages.h"
#include "util/gc_roots.h"

#include <cstdio>

#include "cli/cli.h"
#include "engine/settings.h"
#include "log/exit.h"
#include "util/startup.h"
#include "value/error.h"

int main(int argc, char** argv) {
  zarn::GcLimitStaticRoots();
  zarn::GcPreInit();
  GC_INIT();
  // The first heap on huge pages where the kernel makes them on request.
  zarn::GcGrowOnHugePages(zarn::GcSetup);
  try {
    zarn::RunStartup();
  } catch (const zarn::StartupFailure& f) {
    // A start-up step that cannot go on (a name registered twice) ends the process.
    std::fprintf(stderr, "%s\n", f.message.c_str());
    zarn::ExitProcess(2);
  }
  zarn::SetVersion(zarn::kBuiltInVersion);
  // Worker threads may still run when the command returns: end without static destructors.
  zarn::ExitProcess(zarn::Start(argc, argv));
}
