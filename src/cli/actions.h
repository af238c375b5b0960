#pragma once
// What the subcommands call. Each returns the process exit status. The definitions here
// are weak stand-ins that report "not yet" with status 1; the build, program-file, debug,
// package-manager and profiling code replace them with strong definitions of the same
// signature.
#include <string>
#include <vector>

namespace zarn {

// Compiles script and its imports into a program file (output empty: derived).
int RunBuild(const std::string& script, const std::string& output);
// Runs a compiled program file.
int RunBinFile(const std::string& file, const std::string& configPath);
// Runs a script under the websocket debugger.
int RunDebug(const std::string& script, const std::string& configPath);
// Installs / updates script packages.
int PmInstall(const std::vector<std::string>& args);
int PmUpdate(const std::vector<std::string>& args);
// Starts the profiling server on addr in a task of its own and returns at once: 0 when
// it was started (a later failure to listen ends the task silently).
int StartProfServer(const std::string& addr);

}  // namespace zarn
