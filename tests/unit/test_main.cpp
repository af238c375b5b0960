// Shared main for the unit-test binaries: the collector and start-up steps come first.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "util/gc.h"
#include "util/gc_roots.h"
#include "util/startup.h"

int main(int argc, char** argv) {
  zarn::GcLimitStaticRoots();
  zarn::GcPreInit();
  GC_INIT();
  zarn::GcSetup();
  zarn::RunStartup();
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  // Background threads (schedulers, pool workers) may still run: end without static
  // destructors, as the program itself does.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
