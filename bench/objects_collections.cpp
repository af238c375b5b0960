// Map and Set: lookups and stores by text and number keys at several sizes, membership,
// iteration and the JSON form.
#include "util/gc.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "objects/map/map.h"
#include "objects/set/set.h"
#include "util/startup.h"
#include "value/cell.h"
#include "value/protocol.h"
#include "value/string.h"

namespace zarn {
namespace {

// Keep the allocator: in a vector with the default one the elements would lie in malloc memory,
// which the collector does not scan by default, and the strings could be reclaimed while still in
// use.
std::vector<Value, GcAllocator<Value>> textKeys(int n) {
  std::vector<Value, GcAllocator<Value>> keys;
  for (int i = 0; i < n; i++) {
    std::string k = "key-";
    k += std::to_string(i);
    keys.push_back(String::New(k));
  }
  return keys;
}

void BM_MapGetText(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  auto keys = textKeys(n);
  Map* m = NewMap();
  for (int i = 0; i < n; i++) m->Set(keys[i], Value::Number(i));
  // Probe with separately built texts, as scripts do.
  auto probes = textKeys(n);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(m->Get(probes[i]));
    // Wrapping keeps every probe a hit, and the compare and reset is cheaper than a division in so
    // short a loop.
    if (++i == probes.size()) i = 0;
  }
}
BENCHMARK(BM_MapGetText)->Arg(8)->Arg(1000)->Arg(100000);

// The map starts empty, so the first n iterations insert and the later ones overwrite. With n = 8,
// iteration 8 stores key 0 again and the size stays at 8.
void BM_MapSetNumber(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Map* m = NewMap();
  int i = 0;
  for (auto _ : state) {
    m->Set(Value::Number(i), Value::Number(i));
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_MapSetNumber)->Arg(8)->Arg(1000)->Arg(100000);

// All numbers from 0 to n-1 are added first, so each lookup finds its key. Building the number
// value is part of the measured time.
void BM_SetHasNumber(benchmark::State& state) {
  int n = static_cast<int>(state.range(0));
  Set* s = NewSet();
  for (int i = 0; i < n; i++) s->Add(Value::Number(i));
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s->Has(Value::Number(i)));
    if (++i == n) i = 0;
  }
}
BENCHMARK(BM_SetHasNumber)->Arg(8)->Arg(1000)->Arg(100000);

void BM_MapIterate1000(benchmark::State& state) {
  auto keys = textKeys(1000);
  Map* m = NewMap();
  for (int i = 0; i < 1000; i++) m->Set(keys[i], Value::Number(i));
  // One buffer serves all steps; Next refills it and sets the count each time.
  Value items[Iterator::kMaxItems];
  int count;
  for (auto _ : state) {
    // An iterator is spent after one walk, so each iteration asks for a new one. The reported time
    // is for the walk over all 1,000 entries, not for one step.
    Iterator* it = m->GetIterator();
    while (it->Next(items, count)) benchmark::DoNotOptimize(items[1]);
  }
}
BENCHMARK(BM_MapIterate1000);

void BM_MapJson1000(benchmark::State& state) {
  auto keys = textKeys(1000);
  Map* m = NewMap();
  for (int i = 0; i < 1000; i++) m->Set(keys[i], Value::Number(i));
  for (auto _ : state) benchmark::DoNotOptimize(JsToJson(m));
}
BENCHMARK(BM_MapJson1000);

}  // namespace
}  // namespace zarn
