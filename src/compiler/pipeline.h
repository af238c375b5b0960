#pragma once
// The compile pipeline: an entry script in, a ZarnProgram out. Discovers the import graph,
// takes every file the compile cache holds fresh, parses and compiles the others on a small
// pool of threads (at most twice the processor count), and records which compiled list
// belongs to which path. Compile-time failures are printed on standard output and end the
// process with status 1 (standard output flushed first).
#include <string>
#include <string_view>

#include "compiler/program.h"

namespace zarn {

struct CompileOptions {
  // Record the start time and main path first (the entry script). The configuration
  // script is compiled without, so both keep referring to the entry script.
  bool recordMain = true;
  // A build that writes the program file: files that go to no compile cache are encoded
  // statement by statement as they are compiled (CompiledFile::Encoded).
  bool encodeAsCompiled = false;
};

ZarnProgram* Compile(std::string_view entry, bool build, const CompileOptions& options = {});

// The compiled file recorded as imported by file `fileIndex` under exactly `importText`,
// or nullptr.
CompiledFile* GetModule(const ZarnProgram* program, int fileIndex, std::string_view importText);

// The end of the process after a compile-time failure: flushes the standard streams and
// exits with the status. Tests may install a hook that returns; the pipeline then throws
// CompileAborted (compiler/compiler.h).
using PipelineExitHook = void (*)(int status);
PipelineExitHook SetPipelineExitHook(PipelineExitHook hook);
[[noreturn]] void ExitAfterCompileFailure(int status);

}  // namespace zarn
