#pragma once
// The member `system` of "core": the machine, the process, its environment and child
// processes.
#include <atomic>
#include <string>
#include <string_view>

#include "util/gc.h"
#include "value/cell.h"
#include "value/native.h"
#include "value/string.h"

namespace zarn {

DefaultObject* NewUtilSystem();

// This build's names for the processor architecture and the operating system.
std::string_view SystemArch();
std::string_view SystemOs();

// A prepared child process ("core.system.exec.command"): started at most once by
// `output` or `combinedOutput`, which wait for it and give what it wrote.
class SystemCommand final : public Cell {
 public:
  SystemCommand() : Cell(Kind::Native, kCaps) {}
  std::string_view GetName() const override { return "core.system.exec.command"; }
  Value GetUserProperty(String* name, Context* ctx) override;

  // Runs the child with standard input from /dev/null and standard output (with standard
  // error too when `combined`, else error is dropped) collected; raises "Error" with the
  // platform's text on a failure or a non-zero exit.
  std::string Run(bool combined, Context* ctx);

  GcVector<String*> args;  // the program as written, then its arguments
  String* path = nullptr;  // the resolved program, or the text as written
  String* lookupError = nullptr;  // raised by the first run when the lookup failed

  static constexpr uint32_t kCaps = CapGetProp;

 private:
  std::atomic<bool> started_{false};
};

// Prepares a child: looks a program written without a folder up on the search path.
SystemCommand* NewSystemCommand(GcVector<String*> args);

}  // namespace zarn
