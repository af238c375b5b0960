// Parser throughput (lexing included) over a generated 10,000-line script of
// everyday code: imports, functions, objects, loops, calls, arrows, templates.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <string>

#include "syntax/parser.h"

namespace {

// Each iteration frees what the last one built; with glibc's default trim threshold the
// freed top of the heap goes back to the system and is faulted in again on the next
// iteration, which measures the kernel rather than the parser. The threshold is fixed
// here, for the benchmark only.
const int kFixedTrim = mallopt(M_TRIM_THRESHOLD, 256 << 20);

std::string MakeScript(int lines) {
  static const char* kBlock[] = {
      "import { HttpServer } from \"http\";",
      "// handler %d: parse the body and answer",
      "const handler%d = function (ctx) {",
      "  let body = ctx.request.body ?? {};",
      "  const name = body.name || 'anonymous\\t%d';",
      "  if (!/^[a-z_][a-z0-9_]*$/.test(name)) { throw new Error(`bad name ${name}`); }",
      "  let total = 0, ratio = 1.5e-3, mask = 0xFF_FF, big = 12345678901234567890n;",
      "  for (let i = 0; i < body.items.length; i++) { total += body.items[i].price * 2 / 3; }",
      "  for (const [k, v] of Object.entries(body)) { console.log(k, v) }",
      "  const msg = `total ${name} is ${total.toFixed(2)} (${ratio})`;",
      "  /* block comment */",
      "  ctx.header['Content-Type'] = \"application/json; charset=utf-8\";",
      "  ctx.body = { code: 200, message: msg, data: [1, 2, 3, 0b1010, 0o17], ok: true, f() { return this.code } };",
      "  const list = body.items.filter(x => x.price > 10).map((x, i) => ({ id: i, p: x.price }))",
      "  async notify(ctx.id, list)",
      "  return total >= 100 ? total - (total % 7) : total << 1 >>> 0;",
      "};",
      "export default { path: \"/api/v1/item%d\", method: \"POST\", handler: handler%d };",
  };
  std::string s;
  char buf[256];
  int n = 0;
  while (n < lines) {
    for (const char* l : kBlock) {
      std::snprintf(buf, sizeof buf, l, n, n);
      s += buf;
      s += '\n';
      ++n;  // whole blocks only, so the script stays valid
    }
  }
  return s;
}

void BM_Parse10kLines(benchmark::State& state) {
  std::string src = MakeScript(10000);
  if (!zarn::syntax::Parse(src, "bench.zjs").ok()) {
    state.SkipWithError(zarn::syntax::Parse(src, "bench.zjs").error()->report.c_str());
    return;
  }
  for (auto _ : state) {
    zarn::syntax::ParseResult r = zarn::syntax::Parse(src, "bench.zjs");
    benchmark::DoNotOptimize(r.program());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_Parse10kLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
