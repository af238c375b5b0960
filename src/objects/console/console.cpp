// console.log and the `console` global.
#include "objects/console/console.h"

#include <cstdio>

#include "util/startup.h"
#include "value/native.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {

std::string ConsoleLine(Args args, Context* ctx) {
  std::string line;
  for (size_t i = 0; i < args.size(); i++) {
    // The space goes before each argument except the first, so no line ends in a stray blank.
    if (i) line += ' ';
    line += JsToPrint(args[i], "", ctx);
  }
  line += '\n';
  return line;
}

void WriteConsoleLine(std::string_view line) {
  std::FILE* out = stdout;
  // Holding the stream lock across both calls is what permits the faster unlocked variants.
  flockfile(out);
  fwrite_unlocked(line.data(), 1, line.size(), out);
  fflush_unlocked(out);
  funlockfile(out);
}

ZARN_STARTUP(Globals, 10) {
  DefaultObject* console = NewDefaultObject("console");
  console->AddProperty("log", NewNativeFunction("log", [](Args args, Context* ctx) -> Value {
                         // The line is complete before the stream is locked, so formatting a value
                         // never holds up other writers.
                         WriteConsoleLine(ConsoleLine(args, ctx));
                         return Value::Undefined();
                       }));
  RegisterGlobal("console", console);
}

}  // namespace zarn
