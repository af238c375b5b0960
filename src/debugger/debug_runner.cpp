// The debug runner: the script compiled and its configuration script run as for a plain
// run, then the debugger installed before the program's first instruction (so the
// configuration script never stops at a breakpoint).
#include <chrono>
#include <cstdio>

#include "compiler/pipeline.h"
#include "debugger/debugger.h"
#include "engine/runner.h"

namespace zarn {

int RunDebug(const std::string& script, const std::string& configPath) {
  return RunScriptMain([&]() -> int {
    auto start = std::chrono::steady_clock::now();
    std::fputs("正在编译...\n", stdout);
    std::fflush(stdout);
    ZarnProgram* p = Compile(script, false);
    GetConfigFile(configPath);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("编译完成,耗时 %lldms\n", static_cast<long long>(ms));
    std::fflush(stdout);
    VM* vm = NewVM(p);
    NewDebugger(vm);
    bool ok = vm->runProgram();
    std::fflush(stdout);
    return ok ? 0 : 1;
  });
}

}  // namespace zarn
