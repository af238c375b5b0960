// Stand-ins until the real actions are linked in (see actions.h).
#include <cstdio>

#include "cli/actions.h"

namespace zarn {

namespace {
// The message goes to standard error, which keeps standard output free for program output; the 1
// becomes the exit status.
int notYet(const char* what) {
  std::fprintf(stderr, "zarn: %s is not available in this build yet\n", what);
  std::fflush(stderr);
  return 1;
}
}  // namespace

__attribute__((weak)) int RunBuild(const std::string&, const std::string&) { return notYet("build"); }
__attribute__((weak)) int RunBinFile(const std::string&, const std::string&) {
  return notYet("running a program file (.qn)");
}
__attribute__((weak)) int RunDebug(const std::string&, const std::string&) { return notYet("debug"); }
__attribute__((weak)) int PmInstall(const std::vector<std::string>&) { return notYet("install"); }
__attribute__((weak)) int PmUpdate(const std::vector<std::string>&) { return notYet("update"); }
// The root action returns on a nonzero status from here, so with this definition linked in, a run
// with --prof ends before its script starts.
__attribute__((weak)) int StartProfServer(const std::string&) { return notYet("the profiling server (--prof)"); }

}  // namespace zarn
