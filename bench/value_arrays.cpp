// Arrays of 100k numbers: push, index read (plain and by property name), join and the
// default (text-order) and comparator sorts; buffer appends for comparison.
#include <benchmark/benchmark.h>

#include <random>

#include "util/gc.h"
#include "util/startup.h"
#include "value/array.h"
#include "value/buffer.h"
#include "value/hooks.h"
#include "value/native.h"
#include "value/string.h"

namespace zarn {
namespace {

constexpr size_t kN = 100000;

// The fixed seed gives the same numbers on every run and platform, as the generator's output is
// set by the standard; a library distribution in place of the remainder would not promise that.
// Values lie between 0 and 999,999 and may repeat.
Array* Shuffled() {
  std::mt19937 rng(42);
  Array* a = NewArray(kN);
  for (size_t i = 0; i < kN; i++) a->Push(Value::Number(static_cast<double>(rng() % 1000000)));
  return a;
}

// Takes the method straight from the array's property table, without the engine's call path. The
// name must be a method entry there, because the found entry is used directly. Methods get a null
// context.
Value CallMethod(Array* a, std::string_view name, Args args) {
  const Property* p = ArrayProperties()->Find(Intern(name));
  return p->method(a, args, nullptr);
}

void BM_ArrayPush(benchmark::State& state) {
  for (auto _ : state) {
    // A new empty array each time, so the cost of growing to 100,000 elements is included.
    Array* a = NewArray();
    for (size_t i = 0; i < kN; i++) a->Push(Value::Number(static_cast<double>(i)));
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kN));
}
BENCHMARK(BM_ArrayPush)->Unit(benchmark::kMicrosecond);

void BM_ArrayIndexRead(benchmark::State& state) {
  Array* a = Shuffled();
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < kN; i++) sum += a->At(i).AsNumber();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kN));
}
BENCHMARK(BM_ArrayIndexRead)->Unit(benchmark::kMicrosecond);

// What a script's a["123"] costs: index-name parse plus the read.
void BM_ArrayIndexReadByName(benchmark::State& state) {
  Array* a = Shuffled();
  String* names[1000];
  // The step of 97 spreads the reads over the array, and the largest index, 999 * 97 = 96,903,
  // stays below kN. Raising the step or lowering kN can break that. Interning is done here so that
  // the loop times only the read.
  for (int i = 0; i < 1000; i++) names[i] = Intern(std::to_string(i * 97));
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < 1000; i++) sum += a->GetUserProperty(names[i], nullptr).AsNumber();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_ArrayIndexReadByName);

void BM_ArrayJoin(benchmark::State& state) {
  Array* a = Shuffled();
  for (auto _ : state) benchmark::DoNotOptimize(CallMethod(a, "join", {}));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kN));
}
BENCHMARK(BM_ArrayJoin)->Unit(benchmark::kMillisecond);

void BM_ArraySortDefault(benchmark::State& state) {
  Array* src = Shuffled();
  for (auto _ : state) {
    // The sort works in place, so without a new copy each later iteration would get input that is
    // already in order. The copying is kept out of the measured time.
    state.PauseTiming();
    // The temporary snapshot lives until the end of this statement, so its data is still valid
    // during the NewArray call.
    Array* a = NewArray(Args(src->Snapshot().data(), kN));
    state.ResumeTiming();
    CallMethod(a, "sort", {});
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kN));
}
BENCHMARK(BM_ArraySortDefault)->Unit(benchmark::kMillisecond);

// The comparator path with a native stand-in for the script function, so the figure shows
// the sort's own cost per comparison.
class NumericLess final : public Cell {
 public:
  // Marked as a function by kind and capability but holding no code: what it does when called is
  // decided by the runFunction hook set below.
  NumericLess() : Cell(Kind::Function, CapFunction) {}
  std::string_view GetName() const override { return "function"; }
};

void BM_ArraySortComparator(benchmark::State& state) {
  // The callee is ignored, so whatever function value is run through this hook subtracts its
  // arguments: 3 and 8 give -5, which puts 3 first. The hook belongs to the engine, not to this
  // benchmark, and stays in place after it ends.
  Engine().runFunction = [](Context*, Value, Args args) {
    return Value::Number(args[0].AsNumber() - args[1].AsNumber());
  };
  Value cmp = GcNew<NumericLess>();
  Array* src = Shuffled();
  for (auto _ : state) {
    state.PauseTiming();
    GcVector<Value> items = src->Snapshot();
    Array* a = NewArray(Args(items.data(), kN));
    state.ResumeTiming();
    // The argument list is a view of the local `cmp`, which has to outlive the call.
    CallMethod(a, "sort", Args(&cmp, 1));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kN));
}
BENCHMARK(BM_ArraySortComparator)->Unit(benchmark::kMillisecond);

void BM_BufferAppend(benchmark::State& state) {
  const std::string chunk(64, 'x');
  for (auto _ : state) {
    // Starts empty on each iteration, so growth up to 640,000 bytes is part of the cost.
    Buffer* b = NewBuffer();
    for (int i = 0; i < 10000; i++) b->Append(chunk);
    benchmark::DoNotOptimize(b);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 10000 * 64));
}
BENCHMARK(BM_BufferAppend)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zarn
