#pragma once
// The virtual machine: a root context, the innermost context a travelling raised value left
// first, and the program.
#include <atomic>

#include "compiler/program.h"
#include "engine/context.h"

namespace zarn {

struct VM {
  Context* ctx = nullptr;
  std::atomic<Context*> error{nullptr};
  ZarnProgram* program = nullptr;

  // Runs list in the root context from index 0. A raised value passes out.
  void run(const InstructList* list);
  // Runs the entry file and settles an uncaught error (logged, then returns normally).
  // Returns false when an uncaught error ended the run.
  bool runProgram();
};

VM* NewVM(ZarnProgram* program);

// Debugger hook consulted before each instruction when installed.
struct DebuggerHook {
  virtual void debug(Context* c) = 0;
};
extern std::atomic<DebuggerHook*> g_debugger;

// Installs the engine's entries into the value subsystem (RunFunction, stack capture).
void InstallEngineHooks();

}  // namespace zarn
