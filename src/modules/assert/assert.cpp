// The native module "assert": counted assertions whose failures are recorded with the
// caller's file and line, logged, and raised as plain text while `panic` is set.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "engine/context.h"
#include "log/log.h"
#include "modules/assert/text_table.h"
#include "util/assert_failures.h"
#include "util/startup.h"
#include "value/array.h"
#include "value/bigint.h"
#include "value/calculate.h"
#include "value/convert.h"
#include "value/error.h"
#include "value/hooks.h"
#include "value/native.h"
#include "value/number.h"
#include "value/object.h"
#include "value/protocol.h"
#include "value/registry.h"

namespace zarn {

namespace {

constexpr std::string_view kOkArgs = "assert.ok()函数需要一个参数";
constexpr std::string_view kOkArgsLog = "assert.ok() requires one argument";
constexpr std::string_view kEqualArgs = "assert.equal() 需要2个参数";
constexpr std::string_view kEqualArgsLog = "assert.equal() requires two argument";
constexpr std::string_view kDeepEqualArgs = "assert.deepEqual()函数需要2个参数";
constexpr std::string_view kDeepEqualArgsLog = "assert.deepEqual() requires two argument";
constexpr std::string_view kThrowsArgs = "assert.throws() 需要2个参数";
constexpr std::string_view kThrowsArgsLog = "assert.throws() requires two argument";

struct AssertFail {
  String* file;
  int64_t line;
  String* error;
};

// The one assertion object. Counters are atomic and the failure list has a lock of its
// own: assertions run from worker threads and request handlers at the same time.
class Assert final : public Cell {
 public:
  Assert() : Cell(Kind::Native, CapLocalProps | CapSetProp) {}
  std::string_view GetName() const override { return "assert"; }
  const PropertyTable* GetLocalProperties() const override;
  // "panic" is the only name that can be set; an assignment to another name is ignored without an
  // error.
  void SetUserProperty(String* name, Value v, Context* ctx) override {
    if (name->view() == "panic") panic.store(zarn::ToBool(v, ctx), std::memory_order_relaxed);
  }

  std::atomic<bool> panic{false};
  // Each assertion adds to count on entry and to fail or success once it is decided, so while
  // assertions are running count can be ahead of the sum of the other two.
  std::atomic<int64_t> count{0}, fail{0}, success{0};

  void AddFail(AssertFail* f) {
    std::lock_guard<std::mutex> g(lock_);
    fails_.push_back(f);
  }
  // Returns a copy made under the lock, so callers can walk the list while other threads add
  // failures.
  GcVector<AssertFail*> Fails() {
    std::lock_guard<std::mutex> g(lock_);
    return fails_;
  }

 private:
  std::mutex lock_;
  GcVector<AssertFail*> fails_;
};

Assert* TheAssert(Value self) { return static_cast<Assert*>(self.AsCell()); }

// Records, logs and (under `panic`) raises one failure. `logText` is what goes to the log
// and what is raised.
void Failure(Assert* a, std::string_view message, std::string_view logText, Context* ctx) {
  // The message goes into the failure list and logText goes to the log and the exception. They may
  // differ in language, as with the texts for missing arguments.
  a->fail.fetch_add(1, std::memory_order_relaxed);
  AssertFail* f = GcNew<AssertFail>();
  // These defaults stay when there is no context or its source map lacks the position, so readers
  // of the list can use file without a null test.
  f->file = String::Empty();
  f->line = 0;
  if (ctx) {
    SrcMap m = GetSrcMap(ctx);
    if (m.src) f->line = m.src->StartLine;
    if (m.file) f->file = m.file;
  }
  f->error = String::New(message);
  // The failure is stored and logged before the throw below; raising earlier would lose the record
  // under panic.
  a->AddFail(f);
  ProcessAssertFailures().Note(logText);
  JsError(logText, ctx);
  // What is raised is a plain string and not an Error, so a script that catches it gets the text
  // itself. RaisedText has a branch for such values, which lets assert.throws check an assertion
  // that fails under panic.
  if (a->panic.load(std::memory_order_relaxed)) Throw(String::New(logText));
}

void Pass(Assert* a) { a->success.fetch_add(1, std::memory_order_relaxed); }

std::string Text(Value v, Context* ctx) { return std::string(ToString(v, ctx)->view()); }

Value AssertOk(Value self, Args args, Context* ctx) {
  Assert* a = TheAssert(self);
  // Counted before the arguments are looked at, so a call without arguments still shows up as one
  // assertion that failed. The other assertions do the same.
  a->count.fetch_add(1, std::memory_order_relaxed);
  if (args.empty()) {
    Failure(a, kOkArgs, kOkArgsLog, ctx);
    return Value::Undefined();
  }
  if (ToBool(args[0], ctx)) {
    Pass(a);
  } else {
    // The suffix belongs to the default text only: ok(0) records "0!=true", while ok(0, "empty
    // list") records "empty list".
    std::string msg = args.size() > 1 ? Text(args[1], ctx) : Text(args[0], ctx) + "!=true";
    Failure(a, msg, "AssertionError: " + msg, ctx);
  }
  return Value::Undefined();
}

// Equality for assert.equal, with two cases taken ahead of the engine's own comparison: NaN equals
// NaN, and two BigInts are equal when their digits are, even if they are separate cells.
bool LooseEqual(Value x, Value y) {
  if (IsNaN(x) && IsNaN(y)) return true;
  if (IsKind(x, Kind::BigInt) && IsKind(y, Kind::BigInt)) {
    return x.As<BigInt>()->ToDigits() == y.As<BigInt>()->ToDigits();
  }
  return CalculateEquals(x, y);
}

// Takes no custom message: a third argument is ignored, unlike in deepEqual and throws.
Value AssertEqual(Value self, Args args, Context* ctx) {
  Assert* a = TheAssert(self);
  a->count.fetch_add(1, std::memory_order_relaxed);
  if (args.size() < 2) {
    Failure(a, kEqualArgs, kEqualArgsLog, ctx);
    return Value::Undefined();
  }
  if (LooseEqual(args[0], args[1])) {
    Pass(a);
  } else {
    std::string msg = JsToPrint(args[0], "", ctx) + " not equal " + JsToPrint(args[1], "", ctx);
    Failure(a, msg, "AssertionError" + msg, ctx);
  }
  return Value::Undefined();
}

Value AssertDeepEqual(Value self, Args args, Context* ctx) {
  Assert* a = TheAssert(self);
  a->count.fetch_add(1, std::memory_order_relaxed);
  if (args.size() < 2) {
    Failure(a, kDeepEqualArgs, kDeepEqualArgsLog, ctx);
    return Value::Undefined();
  }
  // Depth comes from comparing the JSON texts, not from walking the values. A difference that does
  // not reach the text is therefore not seen, and a different order in the text counts as one.
  if (JsToJson(args[0]) == JsToJson(args[1])) {
    Pass(a);
  } else {
    std::string msg = args.size() > 2 ? Text(args[2], ctx)
                                      : JsToPrint(args[0], "", ctx) + " not deepEqual " + JsToPrint(args[1], "", ctx);
    Failure(a, msg, "AssertionError" + msg, ctx);
  }
  return Value::Undefined();
}

// The text that identifies a raised value: a raised text itself, an Error's message,
// otherwise the value's text form.
std::string RaisedText(Value v, Context* ctx) {
  if (v.IsString()) return std::string(v.AsString()->view());
  if (IsKind(v, Kind::Error)) return std::string(v.As<Error>()->Message()->view());
  return std::string(jsToString(v, ctx)->view());
}

// Runs the given function with no arguments and passes only if it raises a value whose text equals
// the expected one in full: an Error with message "bad" matches "bad" but not "ba".
Value AssertThrows(Value self, Args args, Context* ctx) {
  Assert* a = TheAssert(self);
  a->count.fetch_add(1, std::memory_order_relaxed);
  if (args.size() < 2) {
    Failure(a, kThrowsArgs, kThrowsArgsLog, ctx);
    return Value::Undefined();
  }
  if (!IsKind(args[0], Kind::Function)) {
    Failure(a, kArgTypeError, kArgTypeError, ctx);
    return Value::Undefined();
  }
  // Converted before the function runs and outside the try block, so an exception from this
  // conversion is not mistaken for one raised by the function.
  std::string expected = Text(args[1], ctx);
  // Kept apart from the text, because a function that raises nothing must fail even when the
  // expected text is empty.
  bool raised = false;
  std::string got;
  try {
    RunFunction(ctx, args[0], {});
  } catch (const ScriptException& e) {
    raised = true;
    got = RaisedText(e.value(), ctx);
  }
  if (raised && got == expected) {
    Pass(a);
    return Value::Undefined();
  }
  // The default text is the same whether nothing was raised or the wrong thing was; the text
  // actually raised is not part of it.
  std::string msg = args.size() > 2 ? Text(args[2], ctx) : Text(args[0], ctx) + " not throws " + expected;
  Failure(a, msg, "AssertionError" + msg, ctx);
  return Value::Undefined();
}

// Builds a new object on each call. The counters and the list are read one after another without a
// common lock, so assertions running meanwhile may show in one and not yet in another.
Value AssertGetResult(Value self, Args, Context*) {
  Assert* a = TheAssert(self);
  Object* o = NewObject();
  o->Set("Count", Value::Number(static_cast<double>(a->count.load())));
  o->Set("Fail", Value::Number(static_cast<double>(a->fail.load())));
  o->Set("Success", Value::Number(static_cast<double>(a->success.load())));
  Array* list = GcNew<Array>();
  for (AssertFail* f : a->Fails()) {
    Object* e = NewObject();
    e->Set("line", Value::Number(static_cast<double>(f->line)));
    e->Set("file", f->file);
    e->Set("error", f->error);
    list->Push(e);
  }
  o->Set("Fails", list);
  return o;
}

// JSON string escaping that also keeps "<", ">" and "&" out of the text.
void AppendSafeJsonString(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Prints the totals table, then a table of failures if there are any, then the same data as JSON
// on a line of its own, since line feeds inside messages are escaped.
Value AssertPrintResult(Value self, Args, Context*) {
  Assert* a = TheAssert(self);
  // Read once into locals so that the table and the JSON show the same numbers even if assertions
  // go on in other threads.
  int64_t count = a->count.load(), fail = a->fail.load(), success = a->success.load();
  GcVector<AssertFail*> fails = a->Fails();
  // Whole percent, rounded down: 2 of 3 gives 66. With nothing counted the rate is 0, which also
  // avoids dividing by zero.
  int64_t rate = count <= 0 ? 0 : success * 100 / count;
  std::string out = RenderTextTable({"用例总数", "成功", "失败", "通过率"},
                                    {{std::to_string(count), std::to_string(success), std::to_string(fail),
                                      std::to_string(rate) + "%"}});
  out += '\n';
  if (!fails.empty()) {
    std::vector<std::vector<std::string>> rows;
    for (AssertFail* f : fails) {
      rows.push_back({std::string(f->file->view()), std::to_string(f->line), std::string(f->error->view())});
    }
    out += RenderTextTable({"失败用例文件", "用例行号", "错误信息"}, rows);
    out += '\n';
  }
  out += "{\"count\":" + std::to_string(count) + ",\"fail\":" + std::to_string(fail) +
         ",\"success\":" + std::to_string(success) + ",\"fails\":[";
  for (size_t i = 0; i < fails.size(); i++) {
    if (i) out += ',';
    out += "{\"file\":";
    AppendSafeJsonString(out, fails[i]->file->view());
    out += ",\"line\":" + std::to_string(fails[i]->line) + ",\"error\":";
    AppendSafeJsonString(out, fails[i]->error->view());
    out += '}';
  }
  out += "]}\n";
  // The whole report goes out in one write, so that other output to stdout does not land in the
  // middle of it.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return Value::Undefined();
}

PropertyTable* assertProp() {
  // Built on first use; initialization of a function-local static is thread-safe, so concurrent
  // first calls still get one table.
  static PropertyTable* t = [] {
    PropertyTable* p = GcNew<PropertyTable>();
    p->AddMethod("ok", AssertOk);
    p->AddMethod("deepEqual", AssertDeepEqual);
    p->AddMethod("equal", AssertEqual);
    p->AddMethod("throws", AssertThrows);
    p->AddMethod("getResult", AssertGetResult);
    p->AddMethod("printResult", AssertPrintResult);
    return p;
  }();
  return t;
}

const PropertyTable* Assert::GetLocalProperties() const { return assertProp(); }

}  // namespace

ZARN_STARTUP(Modules, 10) {
  RegisterModule("assert", [] {
    // Builds the method table ahead of the module object, so it exists before the first property
    // lookup on that object.
    assertProp();
    return NewDefaultModule(GcNew<Assert>());
  });
}

}  // namespace zarn
