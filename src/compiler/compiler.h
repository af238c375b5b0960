#pragma once
// The statement and expression compiler: one parsed file in, one instruction list out.
//
// The compile pipeline calls CompileProgram once per file, on its own task; nothing is
// shared between calls but the interned names. A compile-time failure prints its red line
// ("编译错误: " and the fault) and ends the process with status 1 through the exit hook.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "compiler/instruct.h"
#include "syntax/syntax_error.h"
#include "util/gc.h"

namespace zarn {

namespace syntax {
struct ProgramContext;
class TokenStream;
}

// The file being compiled: its path (printed in location lines and handed to the import
// resolver) and its slot in the program.
struct SourceFileInfo {
  std::string_view path;
  int fileIndex = 0;
  // The tokens the tree was parsed from: position texts then share one joined copy of
  // them instead of each copying its node's tokens. Without it they are copied.
  const syntax::TokenStream* tokens = nullptr;
  // Positions carry their node's text and end, which only a run shows (error stacks); a
  // compile for a program file, which keeps start lines and columns alone, leaves them out
  // and lets records at one place share a position.
  bool positionTexts = true;
  // When set, each top-level statement is encoded into it as soon as it is compiled, and the
  // memory its records took serves the next one; the compiled list is then left empty.
  StreamedList* encodeInto = nullptr;
};

// (importing file path, import text as written) -> resolved path of the imported file, or
// the empty text when the import is not known (the import text is then used unchanged).
using ImportResolver = std::function<std::string(std::string_view importingFile, std::string_view importText)>;

struct CompileResult {
  const InstructList* code = nullptr;
  // The file-level import records, in source order; the same records stand in `code`.
  GcVector<ImportModule*> modules;
};

// Compiles the source elements of a parsed file. A file without statements gives the empty
// list. On a compile-time failure: the red line, then the exit hook with status 1.
CompileResult CompileProgram(syntax::ProgramContext* program, const SourceFileInfo& file,
                             const ImportResolver& resolver = {});

struct StreamedCompile {
  CompileResult result;
  std::optional<syntax::SyntaxError> syntax;  // the file's first syntax error; nothing printed
};

// Parses and compiles a source text, each top-level statement compiled as soon as it is
// parsed, so that one statement's parse tree is alive at a time (file.tokens is not read).
// Outputs are those of Parse then CompileProgram: a syntax error anywhere in the file comes
// back in `syntax` and outranks a compile failure of an earlier statement, whose lines are
// held back until the whole file has parsed, then printed as CompileProgram prints them.
StreamedCompile ParseAndCompile(std::string_view source, const SourceFileInfo& file,
                                const ImportResolver& resolver = {});

// Parses and compiles a source text. A syntax error prints the parser's report and goes to
// the exit hook with status 1.
CompileResult CompileSource(std::string_view source, std::string_view path, const ImportResolver& resolver = {},
                            int fileIndex = 0);

// The end of the process after a compile-time failure. The default flushes the standard
// streams and ends the process with the status. A replacement (tests) may return; the
// compile call then throws CompileAborted instead of returning a result.
using CompileExitHook = void (*)(int status);
// Installs a hook (nullptr: the default) and returns the previous one.
CompileExitHook SetCompileExitHook(CompileExitHook hook);

struct CompileAborted {
  int status;
};

}  // namespace zarn
