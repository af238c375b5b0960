// Parse and compile a generated 10,000-line script.
#include <benchmark/benchmark.h>

#include <string>

#include "compiler/compiler.h"
#include "syntax/parser.h"
#include "util/gc.h"
#include "util/startup.h"

namespace {

// About 10,000 lines mixing the statement and expression forms the compiler handles.
std::string Script() {
  // The first import line plus 500 blocks of 20 lines give 10,001 newlines, which is what the
  // "lines" counter reports. Adding or dropping a line in the block changes the 20 and the
  // benchmark name's promise with it.
  std::string s;
  s.reserve(400000);
  s += "import { a, b as c } from \"./lib\"\n";
  for (int i = 0; i < 500; ++i) {  // 20 lines each
    // The block number goes into each top-level name, so no two blocks declare the same one: block
    // 7 declares f7, r7, e7, s7 and t7.
    std::string n = std::to_string(i);
    s += "function f" + n + "(x, y = 1, ...rest) {\n";
    s += "  let total = 0\n";
    s += "  for (let i = 0; i < x; i++) {\n";
    s += "    if (i % 2 === 0) { total += i * y } else if (i > 10) { total -= 1 } else { continue }\n";
    s += "  }\n";
    s += "  for (const [k, v] of rest) { total = total + k + v?.w }\n";
    s += "  switch (total) { case 1: return 'one'; case 2: return \"two\\n\"; default: break }\n";
    s += "  const o = { name: `f" + n + "-${total}`, [x]: y, list: [1, 2, ...rest], run() { return this.name } }\n";
    s += "  try { o.run(total, a?.b(c)) } catch (e) { throw e } finally { total ?\?= 0 }\n";
    s += "  while (total > 100) total = total / 2\n";
    s += "  return total > 0 ? o : null\n";
    s += "}\n";
    s += "const r" + n + " = f" + n + "(" + n + ", 2, [1, 2])\n";
    s += "export const e" + n + " = r" + n + " && r" + n + ".name\n";
    s += "console.log(r" + n + "?.name ?? 'none', 0x1F + " + n + "n, /ab+c/, delete o.x)\n";
    s += "let s" + n + " = async f" + n + "(1), t" + n + " = sync f" + n + "(2)\n";
    s += "\n";
    s += "// comment line " + n + "\n";
    s += "\n";
    s += "\n";
  }
  return s;
}

// One statement reading a member chain of `links` links: `o.m.m.m...`.
std::string Chain(int links) {
  // Chain(3) gives `let v = o.m.m.m` and a newline. Each link adds one more member access around
  // the previous one, so the expression gets deeper while the script stays one line long.
  std::string s = "let v = o";
  for (int i = 0; i < links; ++i) s += ".m";
  s += "\n";
  return s;
}

// Throughput, plus the collected memory one compile allocates per source byte.
void ParseAndCompile(benchmark::State& state, const std::string& src) {
  size_t lines = 0;
  for (char ch : src) lines += ch == '\n';
  size_t allocated = 0;
  for (auto _ : state) {
    // The collector's running total counts bytes handed out and does not drop when memory is
    // freed, so the difference is right even if a collection happens during the compile.
    size_t before = GC_get_total_bytes();
    zarn::CompileResult r = zarn::CompileSource(src, "/bench/main.zjs");
    allocated += GC_get_total_bytes() - before;
    benchmark::DoNotOptimize(r.code);
  }
  double n = static_cast<double>(src.size());
  state.counters["lines"] = static_cast<double>(lines);
  // The sum over all iterations is divided by the iteration count, then by the source size:
  // 24,000,000 bytes over 3 iterations of a 400,000-byte script give 20.
  state.counters["gc_alloc/B"] = static_cast<double>(allocated) / static_cast<double>(state.iterations()) / n;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void BM_ParseAndCompile10kLines(benchmark::State& state) { ParseAndCompile(state, Script()); }
BENCHMARK(BM_ParseAndCompile10kLines)->Unit(benchmark::kMillisecond);

void BM_ParseAndCompileMemberChain(benchmark::State& state) {
  ParseAndCompile(state, Chain(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_ParseAndCompileMemberChain)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_CompileOnly10kLines(benchmark::State& state) {
  std::string src = Script();
  // Parsed once, outside the loop, so the timing holds only CompileProgram. The same tree is
  // compiled again on each iteration, and `parsed` stays in scope until the last one is done.
  zarn::syntax::ParseResult parsed = zarn::syntax::Parse(src, "/bench/main.zjs");
  for (auto _ : state) {
    zarn::CompileResult r = zarn::CompileProgram(parsed.program(), zarn::SourceFileInfo{"/bench/main.zjs", 0});
    benchmark::DoNotOptimize(r.code);
  }
}
BENCHMARK(BM_CompileOnly10kLines)->Unit(benchmark::kMillisecond);

}  // namespace
