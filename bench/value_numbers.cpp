// Hot operators and the JSON forms of containers.
#include <benchmark/benchmark.h>

#include "util/gc.h"
#include "util/startup.h"
#include "value/array.h"
#include "value/bigint.h"
#include "value/calculate.h"
#include "value/convert.h"
#include "value/json.h"
#include "value/number.h"
#include "value/object.h"
#include "value/protocol.h"

using namespace zarn;

static void BM_NumberPlus(benchmark::State& state) {
  Value a = Value::Number(1.5), b = Value::Number(2.25);
  for (auto _ : state) {
    Value r = jsToCalculate(a, b, OpPlus, nullptr);
    benchmark::DoNotOptimize(r);
    // The result becomes the next left operand, so each addition must wait for the one before:
    // 1.5, 3.75, 6 and so on.
    a = r;
  }
}
BENCHMARK(BM_NumberPlus);

static void BM_NumberLess(benchmark::State& state) {
  // The operands stay the same, so this is always the case where the comparison holds.
  Value a = Value::Number(1.5), b = Value::Number(2.25);
  for (auto _ : state) {
    Value r = jsToCalculate(a, b, OpLessThan, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NumberLess);

static void BM_NumberEquals(benchmark::State& state) {
  // Equal numbers made by two separate calls, so the comparison comes out true.
  Value a = Value::Number(1.5), b = Value::Number(1.5);
  for (auto _ : state) {
    Value r = jsToCalculate(a, b, OpEquals, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NumberEquals);

static void BM_StringEqualsNumber(benchmark::State& state) {
  // Operands of different kinds: unlike BM_NumberEquals, this takes the path that has to reconcile
  // a text with a number.
  Value a = String::New("12"), b = Value::Number(12);
  for (auto _ : state) {
    Value r = jsToCalculate(a, b, OpEquals, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StringEqualsNumber);

static void BM_StringConcat(benchmark::State& state) {
  Value a = String::New("hello, "), b = String::New("world");
  for (auto _ : state) {
    Value r = jsToCalculate(a, b, OpPlus, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StringConcat);

static void BM_StringPlusNumber(benchmark::State& state) {
  // The number has to be turned into text on each iteration before the two can be joined, which is
  // the extra work compared with BM_StringConcat.
  Value a = String::New("item-"), b = Value::Number(42);
  for (auto _ : state) {
    Value r = jsToCalculate(a, b, OpPlus, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StringPlusNumber);

static void BM_BigIntPlus(benchmark::State& state) {
  // Thirty digits do not fit in 64 bits, so the value is given as text and the addition works on
  // more than one machine word. The result is not fed back, so the operands keep their size.
  Value a = NativeToBigInt("123456789012345678901234567890"), b = NativeToBigInt(7);
  for (auto _ : state) {
    Value r = jsToCalculate(a, b, OpPlus, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BigIntPlus);

static void BM_ObjectGetSet(benchmark::State& state) {
  Object* o = NewObject();
  String* names[6];
  // All six fields exist before timing, so the stores in the loop replace values and never add a
  // field.
  for (int i = 0; i < 6; i++) {
    names[i] = Intern("field" + std::to_string(i));
    o->Set(names[i], Value::Number(i));
  }
  int i = 0;
  for (auto _ : state) {
    Value v = o->Get(names[i % 6]);
    // Writes to the field after the one just read, wrapping at the end: i = 5 reads field5 and
    // writes field0. Reads and writes therefore touch every field in turn.
    o->Set(names[(i + 1) % 6], v);
    benchmark::DoNotOptimize(v);
    i++;
  }
}
BENCHMARK(BM_ObjectGetSet);

static void BM_NumberToString(benchmark::State& state) {
  // Starting at 0.1 and adding 1.25 gives 0.1, 1.35, 2.6 and so on, so the loop formats a new
  // number each time, most of them with a fraction.
  double d = 0.1;
  for (auto _ : state) {
    std::string s = NumberToString(d);
    benchmark::DoNotOptimize(s);
    d += 1.25;
  }
}
BENCHMARK(BM_NumberToString);

// 1,000 small records: {"id":i,"name":"user-i","score":i*1.5,"active":true}.
static Value Records() {
  // Holds the objects in collected memory while the list is being built.
  GcVector<Value> items;
  for (int i = 0; i < 1000; i++) {
    Object* o = NewObject();
    o->Set(Intern("id"), Value::Number(i));
    o->Set(Intern("name"), String::New("user-" + std::to_string(i)));
    // Gives whole numbers for even i and fractions for odd ones, 3 for i = 2 and 4.5 for i = 3, so
    // the JSON benchmarks meet both forms.
    o->Set(Intern("score"), Value::Number(i * 1.5));
    o->Set(Intern("active"), Value::Bool(true));
    items.push_back(o);
  }
  return NativeListToJs(items);
}

static void BM_JsToJsonRecords(benchmark::State& state) {
  Value v = Records();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string s = JsToJson(v);
    // Overwritten, not summed: the records do not change, so each text has the same length and the
    // total is that length times the iteration count.
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsToJsonRecords);

static void BM_JsonToJsRecords(benchmark::State& state) {
  // The input is what JsToJson writes for the same records, so the byte rates of the two
  // directions refer to the same text and can be compared.
  std::string text = JsToJson(Records());
  for (auto _ : state) {
    Value v = JsonToJs(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonToJsRecords);
