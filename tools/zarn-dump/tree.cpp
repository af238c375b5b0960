// zarn-dump --tree FILE: the parse tree as an indented listing, or the
// syntax-error report (exactly as the compiler prints it) and status 1.
#include <cstdio>
#include <string>

#include "dump.h"
#include "syntax/parser.h"
#include "syntax/tree_dump.h"

int DumpTree(const char* path) {
  std::string source;
  if (!ReadDumpInput(path, &source)) return 2;
  zarn::syntax::ParseResult r = zarn::syntax::Parse(source, path);
  if (!r.ok()) {
    const std::string& report = r.error()->report;
    std::fwrite(report.data(), 1, report.size(), stdout);
    return 1;
  }
  std::string listing = zarn::syntax::DumpParseTree(r.program());
  std::fwrite(listing.data(), 1, listing.size(), stdout);
  return 0;
}
