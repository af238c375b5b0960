// The value kernel's hot paths: boxing numbers, property reads through method tables (the
// allocating read and the engine's direct-method path), ordered-map lookups and stores.
#include "util/gc.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/array_map.h"
#include "util/startup.h"
#include "value/native.h"
#include "value/protocol.h"
#include "value/string.h"

namespace zarn {
namespace {

void BM_BoxUnboxNumber(benchmark::State& state) {
  double acc = 0;
  double x = 1.5;
  for (auto _ : state) {
    Value v = Value::Number(x);
    // Forces the boxed value to exist; without it the compiler could cancel the boxing against the
    // unboxing on the next line. The changing x likewise stops the result from being computed
    // ahead.
    benchmark::DoNotOptimize(v);
    acc += v.AsNumber();
    x += 1;
  }
  benchmark::DoNotOptimize(acc);
}
BENCHMARK(BM_BoxUnboxNumber);

// The two shapes a property entry can have here: a method receives the receiver, its arguments and
// a context, while a getter has no arguments. Both return a constant, so the benchmarks measure
// the lookup and call rather than the work done.
Value Answer(Value, Args, Context*) { return Value::Number(42); }
Value Level(Value, Context*) { return Value::Number(1); }

// One object shared by the getter, method and direct-call benchmarks, built on first use. Its
// table has just two entries, so these figures are for a very small table.
DefaultObject* Sample() {
  static DefaultObject* o = [] {
    DefaultObject* d = NewDefaultObject("bench");
    d->AddGetter("level", Level);
    d->AddMethod("answer", Answer);
    return d;
  }();
  return o;
}

// A getter entry: no allocation.
void BM_GetUserPropertyGetter(benchmark::State& state) {
  DefaultObject* o = Sample();
  // Interned before the loop, so the cost of turning text into a name is not measured.
  String* name = Intern("level");
  for (auto _ : state) benchmark::DoNotOptimize(jsGetUserProperty(o, name, nullptr));
}
BENCHMARK(BM_GetUserPropertyGetter);

// A method entry read as a value: one bound function per read.
void BM_GetUserPropertyMethod(benchmark::State& state) {
  DefaultObject* o = Sample();
  String* name = Intern("answer");
  for (auto _ : state) benchmark::DoNotOptimize(jsGetUserProperty(o, name, nullptr));
}
BENCHMARK(BM_GetUserPropertyMethod);

// The engine's call path: find the method and call it, no allocation.
void BM_GetMethodAndCall(benchmark::State& state) {
  DefaultObject* o = Sample();
  String* name = Intern("answer");
  for (auto _ : state) {
    // Filled in by jsGetMethod and called only when that reports success. The receiver is passed
    // by hand, since no bound function is made to carry it.
    NativeMethod m;
    if (jsGetMethod(o, name, m)) benchmark::DoNotOptimize(m(o, {}, nullptr));
  }
}
BENCHMARK(BM_GetMethodAndCall);

// The receiver is a plain number, so toFixed has to be found without an object holding it. The
// method is read as a value but not called.
void BM_NumberMethodRead(benchmark::State& state) {
  String* name = Intern("toFixed");
  Value n = Value::Number(3.25);
  for (auto _ : state) benchmark::DoNotOptimize(jsGetUserProperty(n, name, nullptr));
}
BENCHMARK(BM_NumberMethodRead);

// The counterpart of BM_NumberMethodRead: the same name on the same number, but fetched as a bare
// method. Both the success flag and the method are consumed so that neither can be optimised away.
void BM_NumberMethodFastPath(benchmark::State& state) {
  String* name = Intern("toFixed");
  Value n = Value::Number(3.25);
  for (auto _ : state) {
    NativeMethod m;
    benchmark::DoNotOptimize(jsGetMethod(n, name, m));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_NumberMethodFastPath);

using Table = ArrayMap<String*, Value, StringHash, StringEq>;

// The names are interned, and the tables are filled and probed with the same pointers, so a lookup
// never meets an equal text at another address.
std::vector<String*> Names(int n) {
  std::vector<String*> out;
  for (int i = 0; i < n; i++) out.push_back(Intern("name" + std::to_string(i)));
  return out;
}

void BM_ArrayMapGet(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto names = Names(n);
  Table* t = GcNew<Table>();
  // Filled before timing, so every lookup below is a hit. The sizes from 4 to 4096 show how the
  // cost of finding a key changes with the table.
  for (int i = 0; i < n; i++) t->Set(names[i], Value::Number(i));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->Find(names[i]));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_ArrayMapGet)->Arg(4)->Arg(8)->Arg(64)->Arg(4096);

// Replacing present keys (the common store).
void BM_ArrayMapSet(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto names = Names(n);
  Table* t = GcNew<Table>();
  // All keys are present before the loop starts, so no Set in it can add an entry or make the
  // table grow.
  for (int i = 0; i < n; i++) t->Set(names[i], Value::Number(i));
  size_t i = 0;
  double x = 0;
  for (auto _ : state) {
    // The value differs on each store: 1, then 2, and so on, whichever key it goes to.
    t->Set(names[i], Value::Number(x += 1));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_ArrayMapSet)->Arg(4)->Arg(8)->Arg(64)->Arg(4096);

// Building a table from empty (appends, index creation).
void BM_ArrayMapBuild(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto names = Names(n);
  for (auto _ : state) {
    // A new local table per iteration, where the other benchmarks keep one for the whole run. The
    // reported time covers all n stores, so divide it by n for the cost of one.
    Table t;
    for (int i = 0; i < n; i++) t.Set(names[i], Value::Number(i));
    benchmark::DoNotOptimize(t.Size());
  }
}
BENCHMARK(BM_ArrayMapBuild)->Arg(4)->Arg(64);

// Runs on a single thread, so it shows what the concurrent map costs without contention, to be set
// against BM_ArrayMapGet at sizes 4 and 64.
void BM_ConcurrentArrayMapGet(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto names = Names(n);
  auto* t = GcNew<ConcurrentArrayMap<String*, Value, StringHash, StringEq>>();
  for (int i = 0; i < n; i++) t->Set(names[i], Value::Number(i));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t->Get(names[i]));
    if (++i == names.size()) i = 0;
  }
}
BENCHMARK(BM_ConcurrentArrayMapGet)->Arg(4)->Arg(64);

}  // namespace
}  // namespace zarn
