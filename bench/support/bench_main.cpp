// The shared main of the benchmark binaries: collector and start-up steps first. A
// benchmark file that needs its own set-up defines main itself and this one is not linked.
#include <benchmark/benchmark.h>

#include "util/gc.h"
#include "util/startup.h"

int main(int argc, char** argv) {
  zarn::GcPreInit();
  GC_INIT();
  zarn::GcSetup();
  zarn::RunStartup();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
