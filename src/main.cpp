// Program entry: GC first, then every library's start-up steps, then the command line.
#include "util/gc.h"

#include <cstdio>
#include <cstring>

#include "engine/settings.h"
#include "util/startup.h"

int main(int argc, char** argv) {
  GC_INIT();
  zarn::GcSetup();
  zarn::RunStartup();
  zarn::SetVersion(zarn::kBuiltInVersion);
  if (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("zarn version 0.9.0\n");
    return 0;
  }
  std::printf("zarn 0.9.0: the script runner is not built yet\n");
  return 0;
}
