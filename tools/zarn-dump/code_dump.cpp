// --code: the disassembly of compiled code, one record per line. FILE is a program file
// (it begins with "ZARN": each source file's list under a "== index path" line) or a bare
// encoded instruction list (a compile-cache file); a script source (.zjs/.js) is compiled
// first.
#include <cstdio>
#include <string>

#include "compiler/compiler.h"
#include "compiler/disasm.h"
#include "compiler/program_file.h"
#include "dump.h"
#include "util/gc.h"
#include "util/startup.h"

int DumpCode(const char* path) {
  GC_INIT();
  zarn::GcSetup();
  zarn::RunStartup();  // constant readers (big integers, regular expressions, buffers)
  std::string bytes;
  if (!ReadDumpInput(path, &bytes)) return 1;
  std::string out;
  try {
    std::string_view p(path);
    bool source = p.size() > 4 && (p.substr(p.size() - 4) == ".zjs" || p.substr(p.size() - 3) == ".js");
    if (source) {
      out = zarn::Disassemble(zarn::CompileSource(bytes, path).code);
    } else if (bytes.compare(0, zarn::kProgramMagic.size(), zarn::kProgramMagic) == 0) {
      zarn::ProgramBin bin = zarn::DecodeProgramFile(bytes);
      std::printf("program version %d.%d.%d\n", bin.version.major, bin.version.minor, bin.version.patch);
      for (size_t i = 0; i < bin.files.size(); ++i) {
        out += "== " + std::to_string(i) + " " + bin.files[i].path->str() + "\n";
        zarn::Disassemble(bin.files[i].code->span(), out, 0);
      }
    } else {
      out = zarn::Disassemble(zarn::UnmarshalBinArray(bytes));
    }
  } catch (const zarn::DecodeError& e) {
    std::fprintf(stderr, "zarn-dump: %s: %s\n", path, e.message.c_str());
    return 1;
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
