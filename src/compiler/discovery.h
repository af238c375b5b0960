#pragma once
// Import discovery: every file the entry file imports, directly or through other files,
// found without parsing. Each file is read as text and scanned line by line for import
// statements; each import text that names a file is resolved (relative to the importing
// file, or through the nearest "package.json" into the modules folder) and followed,
// several files at a time. Each path is scanned once, so import cycles end.
#include <string>
#include <string_view>
#include <vector>

#include "compiler/program.h"
#include "util/gc.h"

namespace zarn {

// One import statement found by the line scanner.
struct ScannedImport {
  std::string text;  // as written between the quotes
  int line = 0;      // counted from 1
};

// The import statements of a source text: one per line at most (the first), only on lines
// that start outside a block comment and a template string. A statement whose quoted module
// text is on a later line (a braced list over several lines) counts on its first line. `//` outside a string ends a
// line's scan; '...' and "..." strings end at the end of their line; `/*` and `*/` count only
// outside strings.
std::vector<ScannedImport> ScanImports(std::string_view content);

// How an import text resolves from a file: a native module (no record), or a path (empty
// when a package import matches no dependency).
struct ResolvedImport {
  bool native = false;
  std::string path;
};
// modules: the modules folder (ModulesFolder()). A package import takes the longest
// dependency name that is the whole text or is followed by a separator.
ResolvedImport ResolveImport(std::string_view importingFile, std::string_view text, std::string_view modules);

// The entry file's record first (absolute path, its content), then one record per import
// of a file found in any scanned file. Empty when the entry file cannot be read. Records
// are ordered by a breadth-first walk from the entry file, so the result does not depend
// on thread timing. Throws std::runtime_error when the path cannot be made absolute.
GcVector<SourceFile*> AnalyzeImport(std::string_view entry);

// The absolute, normalised form of a path (no "." or ".." steps).
std::string AbsolutePath(std::string_view path);

}  // namespace zarn
