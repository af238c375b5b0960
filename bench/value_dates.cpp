// Dates, date patterns and the global store.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "util/date_pattern.h"
#include "util/gc.h"
#include "util/startup.h"
#include "util/tz.h"
#include "value/date.h"
#include "value/global.h"
#include "value/native.h"
#include "value/string.h"

using namespace zarn;

namespace {

const TimeZone* Shanghai() { return TimeZone::Load("Asia/Shanghai", nullptr); }

void BM_DateText(benchmark::State& state) {
  Date* d = NewDate(ZonedTime::At(1714523400, 500000000, Shanghai()));
  for (auto _ : state) benchmark::DoNotOptimize(d->ToString(nullptr));
}
BENCHMARK(BM_DateText);

void BM_DateFormatPattern(benchmark::State& state) {
  // The time is built once outside the loop, leaving only the formatting to be measured.
  ZonedTime t = ZonedTime::At(1714523400, 500000000, Shanghai());
  for (auto _ : state) benchmark::DoNotOptimize(dateTool::Format("yyyy-MM-dd HH:mm:ss.SSS EEE", t));
}
BENCHMARK(BM_DateFormatPattern);

void BM_DateFromText(benchmark::State& state) {
  // The text names no zone, so the local one is fixed here; otherwise the result would depend on
  // the machine. The setting is global and outlasts this benchmark.
  TimeZone::SetLocal(Shanghai());
  Value text = String::New("2024-05-01 08:30:00");
  for (auto _ : state) benchmark::DoNotOptimize(DateConstructor(Args(&text, 1), nullptr));
}
BENCHMARK(BM_DateFromText);

void BM_DateFromNumber(benchmark::State& state) {
  TimeZone::SetLocal(Shanghai());
  Value n = Value::Number(1714523400500);
  for (auto _ : state) benchmark::DoNotOptimize(DateConstructor(Args(&n, 1), nullptr));
}
BENCHMARK(BM_DateFromNumber);

void BM_ParseInLocation(benchmark::State& state) {
  ZonedTime t;
  std::string err;
  for (auto _ : state) {
    // The pattern puts the day first, so 01/05/2024 is the first of May, not the fifth of January.
    // "Local" means the zone that is set as local when this runs.
    benchmark::DoNotOptimize(dateTool::ParseInLocation("dd/MM/yyyy HH:mm", "01/05/2024 13:04", "Local", &t, &err));
  }
}
BENCHMARK(BM_ParseInLocation);

void BM_DateAddMonth(benchmark::State& state) {
  Date* d = NewDate(ZonedTime::At(1714523400, 0, Shanghai()));
  // The method is read once as a value that already carries its date, which is why Invoke below
  // gets only the arguments, 1 and "month". The property lookup is not part of the timing.
  Value add = d->GetUserProperty(Intern("add"), nullptr);
  Value args[2] = {Value::Number(1), String::New("month")};
  for (auto _ : state) benchmark::DoNotOptimize(add.As<DefaultFunction>()->Invoke(Args(args, 2), nullptr));
}
BENCHMARK(BM_DateAddMonth);

// One store for all threads, filled once with key0 to key999. The initialisation of a local static
// runs in one thread while others wait, and main triggers it before any benchmark starts.
Global* Store() {
  static Global* g = [] {
    Global* s = GcNew<Global>();
    for (int i = 0; i < 1000; i++) s->Set(String::New("key" + std::to_string(i)), Value::Number(i));
    return s;
  }();
  return g;
}

void BM_GlobalGet(benchmark::State& state) {
  // Has to come first: worker threads are started by the benchmark library, and the collector must
  // know a thread before it touches collected memory, as Store and String::New do.
  GcThreadScope scope;
  Global* g = Store();
  // All threads read the same key, so the eight-thread run shows what sharing a single entry
  // costs.
  Value key = String::New("key500");
  for (auto _ : state) benchmark::DoNotOptimize(g->Get(key));
}
BENCHMARK(BM_GlobalGet)->Threads(1)->Threads(8);

void BM_GlobalSet(benchmark::State& state) {
  GcThreadScope scope;
  Global* g = Store();
  // Each thread writes its own key, thread 3 using key3. These keys already exist, so the store
  // keeps its 1,000 entries and the loop measures replacement only.
  Value key = String::New("key" + std::to_string(state.thread_index()));
  for (auto _ : state) g->Set(key, Value::Number(1));
}
BENCHMARK(BM_GlobalSet)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  GcPreInit();
  GC_INIT();
  GcSetup();
  RunStartup();
  // Needs the collector and start-up steps above it, and comes before the benchmarks so that
  // filling the store falls into no measurement.
  Store();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
