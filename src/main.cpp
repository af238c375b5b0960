// Program entry: GC first, then every library's start-up steps, then the command line.
#include "util/gc.h"

#include <cstdio>
#include <cstring>

#include "engine/settings.h"
#include "util/startup.h"
#include "value/error.h"

int main(int argc, char** argv) {
  GC_INIT();
  zarn::GcSetup();
  try {
    zarn::RunStartup();
  } catch (const zarn::StartupFailure& f) {
    // A start-up step that cannot go on (a name registered twice) ends the process.
    std::fprintf(stderr, "%s\n", f.message.c_str());
    return 2;
  }
  zarn::SetVersion(zarn::kBuiltInVersion);
  if (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("zarn version 0.9.0\n");
    return 0;
  }
  std::printf("zarn 0.9.0: the script runner is not built yet\n");
  return 0;
}
