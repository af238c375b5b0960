#pragma once
// The build and program-file runners: `build` compiles a script and its imports into a
// program file (".qn"); a program file runs later without its sources, with the
// configuration script. Each returns the process exit status: a build that writes no file
// and a program file that cannot be read or decoded log their error line and give 1.
// (The debug runner lives with the debugger: debugger/debugger.h.)
#include <string>
#include <string_view>

namespace zarn {

// output empty: the script path without its extension + ".qn".
int RunBuild(const std::string& script, const std::string& output);
int RunBinFile(const std::string& file, const std::string& configPath);

// The derived output path of a build: the text from the last "." after the last "/" or
// "\" replaced by ".qn" (a name without an extension gets ".qn" appended).
std::string BuildOutputPath(std::string_view script);

}  // namespace zarn
