// The script workloads of bench/scripts run in-process (compile once, run many times), so
// engine changes can be measured without process start-up. `print_result` discards.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "compiler/compiler.h"
#include "engine/vm.h"
#include "util/gc.h"
#include "util/startup.h"
#include "value/native.h"
#include "value/registry.h"

namespace {

std::string readFile(const std::filesystem::path& p) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reading, compiling and building the program happen once, before the timed loop. The path is
// taken by value because the registration in main binds its own copy of a temporary string.
void runScript(benchmark::State& state, std::string path) {
  std::string src = readFile(path);
  zarn::CompileResult r = zarn::CompileSource(src, path);
  zarn::ZarnProgram* p = zarn::NewProgram();
  auto* sf = zarn::GcNew<zarn::SourceFile>();
  sf->FilePath = zarn::String::New(path);
  auto* cf = zarn::GcNew<zarn::CompiledFile>();
  cf->Code = r.code;
  p->AddFile(sf, cf);
  for (auto _ : state) {
    // The program and its code are shared by the iterations, but each one gets a new VM, whose
    // creation is part of the measured time.
    zarn::VM* vm = zarn::NewVM(p);
    vm->run(r.code);
  }
}

}  // namespace

int main(int argc, char** argv) {
  zarn::GcPreInit();
  GC_INIT();
  zarn::GcSetup();
  zarn::RunStartup();
  // Registered after the start-up steps and before any script runs, since the workloads report
  // through this global.
  zarn::RegisterGlobal("print_result", zarn::NewNativeFunction("print_result", [](zarn::Args, zarn::Context*) {
                         return zarn::Value::Undefined();
                       }));
  std::filesystem::path dir = std::filesystem::path(ZARN_BENCH_DIR) / "scripts";
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".js") continue;
    // A file fib.js would appear as script/fib. The fixed count of 3 skips the library's search
    // for a suitable number of iterations.
    benchmark::RegisterBenchmark(("script/" + e.path().stem().string()).c_str(), runScript, e.path().string())
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
