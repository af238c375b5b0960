// Lexer throughput over a generated 10,000-line script of everyday code:
// declarations, calls, objects, strings with escapes, templates, regular
// expressions, numbers of every base, comments and some non-ASCII text.
#include <benchmark/benchmark.h>

#include <string>

#include "syntax/lexer.h"

namespace {

// Walks the block of 16 entries over and over. The 10,000 lines asked for below are 625 whole
// blocks; a count that is not a multiple of 16 would stop partway through a block, possibly inside
// the block comment or the function.
std::string MakeScript(int lines) {
  static const char* kBlock[] = {
      "import { HttpServer } from \"http\";",
      "// 处理请求 %d: parse the body and answer",
      "const handler%d = async function (ctx) {",
      "  let body = ctx.request.body ?? {};",
      "  const name = body.name || 'anonymous\\t%d';",
      "  if (!/^[a-z_][a-z0-9_]*$/i.test(name)) { throw new Error(`bad name ${name}`); }",
      "  let total = 0, ratio = 1.5e-3, mask = 0xFF_FF, big = 12345678901234567890n;",
      "  for (let i = 0; i < body.items.length; i++) { total += body.items[i].price * 2 / 3; }",
      "  const msg = `用户 ${name} 的总数是 ${total.toFixed(2)} (${ratio})`;",
      "  /* block comment with a * star",
      "     spanning two lines */",
      "  ctx.header['Content-Type'] = \"application/json; charset=utf-8\";",
      "  ctx.body = { code: 200, message: msg, data: [1, 2, 3, 0b1010, 0o17], ok: true };",
      "  return total >= 100 ? total - (total % 7) : total << 1 >>> 0;",
      "};",
      "export default { path: \"/api/v1/item%d\", method: \"POST\", handler: handler%d };",
  };
  constexpr int kBlockLines = sizeof(kBlock) / sizeof(kBlock[0]);
  std::string out;
  out.reserve(static_cast<size_t>(lines) * 60);
  // Must hold the longest formatted entry in bytes, not characters, as the non-ASCII ones take
  // several bytes per character. snprintf cuts longer text at 255 bytes without complaint.
  char buf[256];
  // The remainder picks the entry and the quotient numbers the block: i = 34 gives entry 2 of
  // block 2, which declares handler2.
  for (int i = 0; i < lines; ++i) {
    std::snprintf(buf, sizeof buf, kBlock[i % kBlockLines], i / kBlockLines, i / kBlockLines);
    out += buf;
    out += '\n';
  }
  return out;
}

const std::string& Script() {
  // Built on first use and shared by both benchmarks, so the repeated calls the library makes to
  // settle on an iteration count do not generate the text again.
  static const std::string s = MakeScript(10000);
  return s;
}

void BM_LexNextToken(benchmark::State& state) {
  const std::string& src = Script();
  size_t tokens = 0;
  for (auto _ : state) {
    // A lexer is used up by one pass, so each iteration starts a new one at the beginning of the
    // text.
    zarn::syntax::Lexer lx(src);
    for (;;) {
      zarn::syntax::Token t = lx.NextToken();
      // Counted before the end test, so the end token is included in the figure.
      ++tokens;
      if (t.type == zarn::syntax::tok::EOF_) break;
      benchmark::DoNotOptimize(t);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * src.size());
  // kIsRate divides the total over all iterations by the elapsed time, giving tokens per second.
  state.counters["tokens"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LexNextToken)->Unit(benchmark::kMillisecond);

// Unlike BM_LexNextToken, which drops each token, this also pays for collecting them all in one
// container.
void BM_LexTokenize(benchmark::State& state) {
  const std::string& src = Script();
  for (auto _ : state) {
    zarn::syntax::Lexer lx(src);
    auto v = lx.Tokenize();
    benchmark::DoNotOptimize(v.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * src.size());
}
BENCHMARK(BM_LexTokenize)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
