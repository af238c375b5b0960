// Encoding and decoding instruction lists (compile-cache and program-file loads).
#include <benchmark/benchmark.h>

#include "compiler/instruct.h"
#include "util/gc.h"
#include "util/startup.h"

using namespace zarn;

namespace {

// A function body of n statements of the shape `let vK = a.b(vK-1, 1) + "s";`.
const InstructList* SampleList(int n) {
  // Each statement adds nine instructions in evaluation order: the callee `a.b`, its two
  // arguments, the call, the text operand, the plus, the declaration and the end-of-statement
  // command. A list for n = 1000 therefore has 9,000 of them in the body.
  CodeBuilder body;
  for (int k = 0; k < n; ++k) {
    std::string name = "v" + std::to_string(k);
    body.Append(Instruct::LoadVar("a", NewSrc(k + 1, 8)));
    body.Append(Instruct::Property("b", false, false, NewSrc(k + 1, 8)));
    // Statement 0 has no earlier variable to read, so it takes the parameter x; statement 5 reads
    // v4.
    body.Append(Instruct::LoadVar(k ? "v" + std::to_string(k - 1) : "x", NewSrc(k + 1, 12)));
    body.Append(Instruct::LoadVal(Value::Number(1)));
    body.Append(Instruct::Call(2, CallModePlain, false, false, NewSrc(k + 1, 8)));
    body.Append(Instruct::LoadVal(String::New("s")));
    body.Append(Instruct::Operate(OpPlus));
    body.Append(Instruct::CreateVar(Modifier::Let, name, NewSrc(k + 1, 4)));
    body.Append(Instruct::Command(CmdEos));
  }
  String* params[] = {Intern("a"), Intern("x")};
  CodeBuilder top;
  // The body is nested inside a single Function instruction, so encoding and decoding must also go
  // through an inner list rather than one flat run.
  top.Append(Instruct::Function(NameList::Make(params), body.Finish()));
  top.Append(Instruct::CreateVar(Modifier::None, "f", NewSrc(1, 0)));
  top.Append(Instruct::Command(CmdEos));
  return top.Finish();
}

void BM_MarshalBinArray(benchmark::State& state) {
  const InstructList* l = SampleList(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = MarshalBinArray(l);
    // The sizes are summed as they are produced, so the byte rate refers to encoded output.
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_MarshalBinArray)->Arg(100)->Arg(1000);

void BM_UnmarshalBinArray(benchmark::State& state) {
  // Encoded once before timing; the loop measures decoding of the same bytes.
  std::string in = MarshalBinArray(SampleList(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(UnmarshalBinArray(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_UnmarshalBinArray)->Arg(100)->Arg(1000);

}  // namespace
