// zarn-dump: one option per view, each implemented in its own source file.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dump.h"

// The linker prefers a strong definition, so this one runs only in a build without tree.cpp.
__attribute__((weak)) int DumpTree(const char*) {
  std::fprintf(stderr, "zarn-dump: --tree not built\n");
  return 2;
}

bool ReadDumpInput(const char* path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "zarn-dump: cannot read %s\n", path);
    return false;
  }
  std::ostringstream ss;
  // An empty file sets failbit on ss, not on in, so it still yields an empty string and true.
  ss << in.rdbuf();
  *out = std::move(ss).str();
  return true;
}

namespace {
struct View {
  const char* option;
  int (*run)(const char*);
};
// Both the option lookup and the usage text walk this table, so a new row updates both.
const View kViews[] = {
    {"--tokens", DumpTokens},
    {"--tree", DumpTree},
    {"--code", DumpCode},
};
}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    // An unknown option falls out of the loop to the usage text and status 2.
    for (const View& v : kViews)
      if (std::strcmp(argv[1], v.option) == 0) return v.run(argv[2]);
  }
  std::fprintf(stderr, "usage: zarn-dump");
  for (const View& v : kViews) std::fprintf(stderr, " [%s FILE]", v.option);
  std::fprintf(stderr, "\n");
  return 2;
}
