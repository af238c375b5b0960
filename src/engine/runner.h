#pragma once
// The program runners the command line calls: compile a script (with the configuration
// script), run it in a machine's root context, and say how the run ended. Each returns the
// process exit status instead of exiting, so the caller decides: 0 after a normal end, 1
// after an uncaught script error or a failed test (compile-time failures end the process
// with status 1 from inside the compiler).
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/vm.h"

namespace zarn {

// Runs a script: "正在编译...", the compile, the configuration script,
// "编译完成,耗时 Nms", then the entry file in a new machine.
int RunJsFile(std::string_view script, std::string_view configPath);

// Runs a script and then its test functions (all top-level function declarations of the
// entry file in declaration order, or only testName), with the coloured report lines.
int RunTest(std::string_view script, std::string_view testName, std::string_view configPath);

// Runs body on the script thread: a thread with a large stack registered with the
// collector, so deep recursion ends in the engine's RangeError rather than a crash. Waits
// for it and returns body's status. A value raised out of body that is not an Error is
// reported on standard error and gives status 1.
int RunScriptMain(const std::function<int()>& body);

// Finds, compiles and runs the configuration script (configPath, else "config.zjs", else
// "config.js" beside the main script) and enters the global `config`: its default export,
// or an empty object. A global `config` that already exists is kept.
void GetConfigFile(std::string_view configPath);

// The test functions of an entry file's list: the hoisted top-level function declarations,
// in declaration order.
std::vector<String*> CollectTests(const InstructList* entry);

// Runs test n (named name) in the machine's root context after what ran so far; prints its
// green or red line and returns whether it passed.
bool RunTestFunction(VM* vm, int n, String* name);

// Reserved stack of the script thread: room for about 280,000 nested script calls.
inline constexpr size_t kScriptStack = size_t{128} << 20;

}  // namespace zarn
