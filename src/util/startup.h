#pragma once
// Start-up steps registered by each library and run once, in stage order, before the
// command line is read. Static initialisers only record the step; nothing runs before main.
#include <functional>

namespace zarn {

// Stages in the order the subsystems start.
enum class StartupStage : int {
  Settings = 0,   // process-wide settings and the shared worker pool
  Values = 10,    // method tables, registries, value globals
  Logger = 20,    // console logger and the `log` object
  Globals = 30,   // global objects
  Modules = 40,   // native modules
};

struct StartupStep {
  StartupStep(StartupStage stage, int order, void (*fn)());
};

// Runs every registered step once, ordered by stage then order then registration.
void RunStartup();
// True while the steps run: on the main thread, before any other thread can read what
// they build (so the registries may grow their tables in place instead of copying them).
bool StartupRunning();

}  // namespace zarn

#define ZARN_STARTUP_CAT2(a, b) a##b
#define ZARN_STARTUP_CAT(a, b) ZARN_STARTUP_CAT2(a, b)
// ZARN_STARTUP(stage, order) { ...body... }
#define ZARN_STARTUP(stage, order)                                                      \
  static void ZARN_STARTUP_CAT(zarn_startup_fn_, __LINE__)();                          \
  static ::zarn::StartupStep ZARN_STARTUP_CAT(zarn_startup_step_, __LINE__)(            \
      ::zarn::StartupStage::stage, order, &ZARN_STARTUP_CAT(zarn_startup_fn_, __LINE__)); \
  static void ZARN_STARTUP_CAT(zarn_startup_fn_, __LINE__)()
