// Error values: text and console forms, stacks taken from the engine's contexts, the method
// table and the log line of an uncaught error.
#include "value/error.h"

#include <cstdio>
#include <ctime>

#include "util/startup.h"
#include "value/array.h"
#include "value/hooks.h"
#include "value/native.h"

namespace zarn {

namespace {

// A null file leaves the path empty, giving ":3:5". StartColumn counts from 0, so 4 is written as
// 5; it is widened before the addition.
void appendStackEntry(std::string& out, const String* file, const Src* src) {
  if (file) out += file->view();
  out += ':';
  out += std::to_string(src->StartLine);
  out += ':';
  out += std::to_string(static_cast<int64_t>(src->StartColumn) + 1);
}

Value errorName(Value self, Context*) { return self.As<Error>()->Name(); }
Value errorMessage(Value self, Context*) { return self.As<Error>()->Message(); }
// Builds a new Array on each read, so script changes to it do not reach the error's own stack.
Value errorStack(Value self, Context*) {
  GcVector<String*> lines = errorGetStack(self.As<Error>());
  Array* a = NewArray(lines.size());
  for (String* s : lines) a->Push(s);
  return a;
}
Value errorPrintStack(Value self, Args, Context* ctx) {
  std::string s = self.As<Error>()->Print(ctx);
  s += '\n';
  // Text and line feed go out in one write, and the flush makes them visible at once.
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
  return Value::Undefined();
}

PropertyTable* buildErrorProperties() {
  auto* t = GcNew<PropertyTable>();
  t->AddGetter("name", errorName);
  t->AddGetter("message", errorMessage);
  t->AddGetter("stack", errorStack);
  t->AddMethod("printStack", errorPrintStack);
  return t;
}

// Stands in for the logger until it installs Engine().logError.
void logToStdout(std::string_view caller, std::string_view message) {
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = when;
  line += " \x1b[31mERROR\x1b[0m ";
  line += message;
  if (!caller.empty()) {
    line += " caller=";
    line += caller;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Puts spaces around the colon, as in "TypeError : x"; Print and PrintLog write "TypeError:x".
String* Error::ToString(Context*) {
  std::string s = name_->str();
  s += " : ";
  s += message_->view();
  return String::New(s);
}

std::string Error::Print(Context*) {
  std::string s = "\x1b[31m";
  s += name_->view();
  s += ':';
  s += message_->view();
  // The colour is reset before the stack, so only the name and message are red.
  s += "\x1b[0m";
  for (String* line : errorGetStack(this)) {
    s += "\n\t";
    s += line->view();
  }
  return s;
}

// One table serves all errors. The startup entry below calls this so that the table is built
// before scripts need it.
const PropertyTable* ErrorProperties() {
  static PropertyTable* table = buildErrorProperties();
  return table;
}

const PropertyTable* Error::GetLocalProperties() const { return ErrorProperties(); }

ZARN_STARTUP(Values, 5) { ErrorProperties(); }

// The stack is taken when the error is created, not when it is thrown. Contexts are captured in
// list order, and null ones are skipped, so an error made without a context has an empty stack.
Error* NewError(std::string_view name, std::string_view message, std::initializer_list<Context*> ctxs) {
  Error* e = GcNew<Error>(String::New(name), String::New(message));
  auto capture = Engine().captureStack;
  // The hook may not be installed yet; the error is then still usable, just without a stack.
  if (capture) {
    for (Context* c : ctxs) {
      if (c) capture(c, e->stack, e->files);
    }
    // Keep the pairing even if a capture appended unevenly.
    if (e->files.size() < e->stack.size()) e->files.resize(e->stack.size(), nullptr);
  }
  return e;
}

// The braces select the initializer_list overload; passing plain ctx would call this function
// again without end.
Error* NewError(std::string_view name, std::string_view message, Context* ctx) { return NewError(name, message, {ctx}); }
Error* NewTypeError(std::string_view m, Context* c) { return NewError("TypeError", m, c); }
Error* NewSyntaxError(std::string_view m, Context* c) { return NewError("SyntaxError", m, c); }
Error* NewRangeError(std::string_view m, Context* c) { return NewError("RangeError", m, c); }

// Null entries are skipped, so the result can be shorter than the stack: three entries with a null
// in the middle give two lines. The index into files stays that of the stack entry, which keeps
// paths matched.
GcVector<String*> errorGetStack(const Error* e) {
  GcVector<String*> out;
  out.reserve(e->stack.size());
  for (size_t i = 0; i < e->stack.size(); i++) {
    const Src* src = e->stack[i];
    if (!src) continue;
    std::string line;
    appendStackEntry(line, i < e->files.size() ? e->files[i] : nullptr, src);
    line += ' ';
    line += src->Token();
    out.push_back(String::New(line));
  }
  return out;
}

void PrintLog(const Error* e) {
  auto sink = Engine().logError ? Engine().logError : logToStdout;
  // The caller is the first entry that is not null. Its index is kept because the path must come
  // from the same position in files.
  const Src* first = nullptr;
  size_t firstIndex = 0;
  for (size_t i = 0; i < e->stack.size(); i++) {
    if (e->stack[i]) {
      first = e->stack[i];
      firstIndex = i;
      break;
    }
  }
  if (!first) {
    // Print is not const, hence the cast, but it changes nothing in the error and ignores its
    // context, so null will do.
    sink("", const_cast<Error*>(e)->Print(nullptr));
    return;
  }
  std::string caller;
  appendStackEntry(caller, firstIndex < e->files.size() ? e->files[firstIndex] : nullptr, first);
  std::string msg = e->Name()->str();
  msg += ':';
  msg += e->Message()->view();
  // Starts again from 0, so the entry used as caller also appears in the message.
  for (size_t i = 0; i < e->stack.size(); i++) {
    const Src* src = e->stack[i];
    if (!src) continue;
    msg += "\n\t";
    appendStackEntry(msg, i < e->files.size() ? e->files[i] : nullptr, src);
    msg += ' ';
    msg += src->Token();
  }
  sink(caller, msg);
}

// Wraps the value so that it stays rooted while the C++ stack unwinds. The helpers below create
// their error first, which captures the stack from the given context, and then end here.
void Throw(Value v) { throw ScriptException(v); }
void ThrowError(std::string_view n, std::string_view m, Context* c) { Throw(NewError(n, m, c)); }
void ThrowTypeError(std::string_view m, Context* c) { Throw(NewTypeError(m, c)); }
void ThrowRangeError(std::string_view m, Context* c) { Throw(NewRangeError(m, c)); }
void ThrowSyntaxError(std::string_view m, Context* c) { Throw(NewSyntaxError(m, c)); }

}  // namespace zarn
