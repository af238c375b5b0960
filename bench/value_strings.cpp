// Text methods on a 1 MB text: split, replace (plain and regexp) and indexOf.
#include <benchmark/benchmark.h>

#include <string>

#include "util/gc.h"
#include "util/startup.h"
#include "value/native.h"
#include "value/regexp.h"
#include "value/string.h"

namespace zarn {
namespace {

// About 1 MB of words, commas and line breaks; ASCII or mixed with Chinese.
String* Text(bool ascii) {
  // The loop stops once the size reaches 1 << 20, so the text ends slightly past the reserved
  // megabyte.
  std::string s;
  s.reserve(1 << 20);
  // Only the fourth word depends on the flag, so one word in five is multibyte in the mixed text.
  const char* words[] = {"alpha", "beta", "gamma", ascii ? "delta" : "德尔塔", "epsilon"};
  for (int i = 0; s.size() < (1 << 20); i++) {
    s += words[i % 5];
    // Every sixteenth word is followed by a line break instead of a comma, so splitting on ","
    // leaves some pieces that span two lines.
    s += (i % 16 == 15) ? "\n" : ",";
  }
  // None of the repeated words contains "needle", so a search for it has to run to the very end of
  // the text.
  s += "needle";
  return String::New(s);
}

// The name must be one that StringProperties() holds, as the result of Find is used unchecked.
// Interning and lookup happen on each call, so they are part of the time measured by the
// benchmarks that go through here.
Value CallMethod(Value self, const char* name, std::initializer_list<Value> args) {
  const Property* p = StringProperties()->Find(Intern(name));
  return p->method(self, Args(args.begin(), args.size()), nullptr);
}

void BM_Split(benchmark::State& st) {
  Value text = Text(st.range(0) != 0);
  Value sep = String::New(",");
  for (auto _ : st) benchmark::DoNotOptimize(CallMethod(text, "split", {sep}));
  st.SetBytesProcessed(st.iterations() * text.AsString()->size());
}
BENCHMARK(BM_Split)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_Replace(benchmark::State& st) {
  Value text = Text(st.range(0) != 0);
  Value from = String::New("gamma"), to = String::New("G");
  for (auto _ : st) benchmark::DoNotOptimize(CallMethod(text, "replace", {from, to}));
  st.SetBytesProcessed(st.iterations() * text.AsString()->size());
}
BENCHMARK(BM_Replace)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_RegExpReplace(benchmark::State& st) {
  String* text = Text(st.range(0) != 0);
  // The expression is created once outside the timed loop, and Replace is called on it directly,
  // without the property lookup of CallMethod.
  RegExp* re = NativeToRegExp("/(g)amma/");
  for (auto _ : st) benchmark::DoNotOptimize(re->Replace(text->view(), "<$1>", -1, -1, nullptr));
  st.SetBytesProcessed(st.iterations() * text->size());
}
BENCHMARK(BM_RegExpReplace)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_IndexOf(benchmark::State& st) {
  Value text = Text(st.range(0) != 0);
  Value needle = String::New("needle");
  for (auto _ : st) benchmark::DoNotOptimize(CallMethod(text, "indexOf", {needle}));
  st.SetBytesProcessed(st.iterations() * text.AsString()->size());
}
BENCHMARK(BM_IndexOf)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_Length(benchmark::State& st) {
  Value text = Text(st.range(0) != 0);
  // The lookup is done before the loop, so only the getter itself is timed.
  const Property* p = StringProperties()->Find(Intern("length"));
  for (auto _ : st) benchmark::DoNotOptimize(p->get(text, nullptr));
}
BENCHMARK(BM_Length)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zarn
