// Shared main for the unit-test binaries: the collector and start-up steps come first.
#include "util/gc.h"
#include <gtest/gtest.h>

#include "util/startup.h"

int main(int argc, char** argv) {
  zarn::GcPreInit();
  GC_INIT();
  zarn::GcSetup();
  zarn::RunStartup();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
