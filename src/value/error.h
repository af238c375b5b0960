#pragma once
// Error values and the one C++ exception type that carries a raised script value to the
// nearest script `try`.
#include <initializer_list>
#include <string>
#include <string_view>

#include "util/gc.h"
#include "value/cell.h"
#include "value/src_record.h"
#include "value/string.h"

namespace zarn {

class Error final : public Cell {
 public:
  Error(String* name, String* message) : Cell(Kind::Error, kCaps), name_(name), message_(message) {}
  std::string_view GetName() const override { return name_->view(); }
  String* Name() const { return name_; }
  String* Message() const { return message_; }
  String* ToString(Context* ctx) override;
  std::string Print(Context* ctx) override;
  const PropertyTable* GetLocalProperties() const override;

  // Innermost first; files[i] is the path of the file of stack[i].
  GcVector<const Src*> stack;
  GcVector<String*> files;

  static constexpr uint32_t kCaps = CapString | CapPrint | CapLocalProps;

 private:
  String* name_;
  String* message_;
};

Error* NewError(std::string_view name, std::string_view message, std::initializer_list<Context*> ctxs = {});
Error* NewError(std::string_view name, std::string_view message, Context* ctx);
Error* NewTypeError(std::string_view message, Context* ctx = nullptr);
Error* NewSyntaxError(std::string_view message, Context* ctx = nullptr);
Error* NewRangeError(std::string_view message, Context* ctx = nullptr);

// The stack lines "file:line:column text" (column counted from 1), innermost first.
GcVector<String*> errorGetStack(const Error* e);

// Logs an error at the error level through Engine().logError: with a stack, caller
// "file:line:column" of the first entry and the message "Name:Message" followed by one
// "\n\tfile:line:column text" per entry; without one, no caller and the console form.
// Before a logger is installed the same event is written to standard output.
void PrintLog(const Error* e);

// The method table of errors: name, message, stack, printStack.
const PropertyTable* ErrorProperties();

// The names of the global error classes, in the order they are registered.
inline constexpr std::string_view kErrorClassNames[] = {"TypeError", "Error", "SyntaxError", "ReferenceError",
                                                        "RangeError"};

// A raised script value on its way to a script `try`. The value is rooted: exception
// objects live in memory the collector does not scan.
class ScriptException {
 public:
  explicit ScriptException(Value v) : value_(v) {}
  Value value() const { return value_.get(); }

 private:
  Root<Value> value_;
};

[[noreturn]] void Throw(Value v);
[[noreturn]] void ThrowError(std::string_view name, std::string_view message, Context* ctx = nullptr);
[[noreturn]] void ThrowTypeError(std::string_view message, Context* ctx = nullptr);
[[noreturn]] void ThrowRangeError(std::string_view message, Context* ctx = nullptr);
[[noreturn]] void ThrowSyntaxError(std::string_view message, Context* ctx = nullptr);

// Generic argument failures shared by all native code.
inline constexpr std::string_view kArgTypeError = "参数类型错误";
inline constexpr std::string_view kArgError = "参数错误";

// Raised (as a plain text, not a script value) when start-up cannot go on, e.g. a global
// name registered twice; nothing recovers it and the process ends.
struct StartupFailure {
  std::string message;
};

}  // namespace zarn
